#pragma once

// Reading a running shell command's two output streams: every line goes into the run's texts in
// arrival order, and, when the call has a notification sender, out to the client as
// "zelvo/developer_shell_output" notifications, batched (the first line at once, then every
// 16 KiB or 150 ms) and capped at 256 KiB per run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/child_process.hpp"
#include "zelvo-mcp/extension_client.hpp"
#include "zelvo/agents/platform_extensions/developer/shell_output.hpp"

namespace zelvo::developer {

inline constexpr std::string_view kShellOutputMethod = "zelvo/developer_shell_output";
inline constexpr std::size_t kLiveOutputBudget = 256 * 1024;
inline constexpr std::size_t kLiveFlushBytes = 16 * 1024;
inline constexpr std::chrono::milliseconds kLiveFlushInterval{150};
inline constexpr std::size_t kPipeReadSize = 8192;

struct ShellOutputNotificationChunk {
  ShellOutputStream stream;
  std::string output;
  bool operator==(const ShellOutputNotificationChunk&) const = default;
};

struct ShellOutputNotificationParams {
  std::uint64_t sequence = 0;
  std::vector<ShellOutputNotificationChunk> chunks;
  bool truncated = false;
  bool operator==(const ShellOutputNotificationParams&) const = default;
};

nlohmann::ordered_json to_json(const ShellOutputNotificationParams& params);
// Keys in any order, unknown keys skipped, every key required; the reason on failure.
std::expected<ShellOutputNotificationParams, std::string> read_shell_output_notification(
    const nlohmann::ordered_json& params);

struct LiveOutputBatcher {
  explicit LiveOutputBatcher(zelvo_mcp::NotificationSender sender) : sender(std::move(sender)) {}

  std::vector<ShellOutputNotificationChunk> pending;
  zelvo_mcp::NotificationSender sender;
  std::uint64_t sequence = 0;
  std::size_t pending_bytes = 0;
  std::size_t total_bytes = 0;
  bool flushed_once = false;
  bool stopped = false;

  // What is left of the budget for the next line (its length plus one line feed).
  std::size_t budget_left() const { return kLiveOutputBudget - total_bytes; }
};

// Adds one line (a trailing carriage return dropped); whether that sent a notification.
bool push_live_line(LiveOutputBatcher& batcher, ShellOutputStream stream, std::string_view line);
// Ends live output for the run because the budget is spent: what is pending goes out, then one
// empty notification marked truncated.
void stop_live_output(LiveOutputBatcher& batcher);
// Sends one notification with the next sequence number, never waiting: dropped when the channel
// is full or closed (the number is used either way).
void send_live_output(LiveOutputBatcher& batcher, std::vector<ShellOutputNotificationChunk> chunks, bool truncated);
// Sends what is pending, if anything.
void flush_live_output(LiveOutputBatcher& batcher);

// The three texts of one run, as collect_shell_output builds them.
struct ShellTexts {
  explicit ShellTexts(const std::filesystem::path& dir)
      : spill_dir(dir), stdout_text(dir), stderr_text(dir), combined(dir) {}
  std::filesystem::path spill_dir;
  ShellText stdout_text;
  ShellText stderr_text;
  ShellText combined;
};

// Asks a running collection to stop, from any thread; a collection that has not started yet
// stops as soon as it does. A stopped collection sends nothing more.
class CollectionStop {
 public:
  void request();
  bool requested() const;

  // Used by the collection: `action` runs once on request (at once when already requested).
  void on_request(std::function<void()> action);
  void clear();

 private:
  mutable std::mutex mutex_;
  bool requested_ = false;
  std::function<void()> action_;
};

struct CollectionEnd {
  bool stopped = false;
  std::optional<std::string> error;  // the failed read
};

// Reads both pipes to their end, feeding `texts` and live output, on the calling coroutine's
// executor (which must run one handler at a time: a strand, or a one-thread context). Ends when
// both pipes ended, a read failed, or `stop` was requested; the texts then hold what was read.
boost::asio::awaitable<CollectionEnd> collect_shell_output(platform::UniqueFd stdout_pipe,
                                                           platform::UniqueFd stderr_pipe,
                                                           std::shared_ptr<ShellTexts> texts,
                                                           std::optional<zelvo_mcp::NotificationSender> live_output,
                                                           std::shared_ptr<CollectionStop> stop = nullptr);

}  // namespace zelvo::developer
