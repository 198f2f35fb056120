#pragma once

// What runs around one started tool call: the completion step wrapped around the extension's
// answer (oversized text moved to files, the response recorded at once, telemetry, the hooks
// after the call), the per-call event stream the tool batch reads, and the "execute_tool" span.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-common/unbounded_channel.hpp"
#include "zelvo-mcp/extension_client.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/agents/tool_call_channel.hpp"
#include "zelvo/agents/tool_hooks.hpp"
#include "zelvo/hooks/plugin_hooks.hpp"
#include "zelvo/tracing/span.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo::agents {

using zelvo_mcp::CallToolOutcome;
using zelvo_mcp::ServerNotification;

// What a tool batch has produced so far, shared by the batch, each call's completion step and
// the clean-up after a cancelled turn; always used under `mutex`.
struct PendingToolOutput {
  std::mutex mutex;
  // Messages the tools produced while running, in arrival order.
  std::vector<zelvo_provider_types::Message> messages;
  // The user message collecting the batch's tool responses; none until the first one.
  std::optional<zelvo_provider_types::Message> response;
};

// Records one response in `pending.response`; the first response for an id wins.
void record_tool_response(PendingToolOutput& pending, std::string_view request_id, CallToolOutcome result,
                          const std::optional<nlohmann::ordered_json>& metadata);

// Moves both fields out, leaving the output empty.
std::pair<std::vector<zelvo_provider_types::Message>, std::optional<zelvo_provider_types::Message>>
take_pending_output(PendingToolOutput& pending);

// Appends one tool response item to `message`.
zelvo_provider_types::Message push_tool_response(zelvo_provider_types::Message message, std::string request_id,
                                                 CallToolOutcome result,
                                                 std::optional<nlohmann::ordered_json> metadata);

// The notifications of one call as one stream. A stream fed by a forwarding task stops that
// task when it goes away.
class CallNotifications {
 public:
  explicit CallNotifications(zelvo_mcp::NotificationReceiver receiver,
                             std::optional<zelvo_common::CancellationToken> stop = std::nullopt)
      : receiver_(std::move(receiver)), stop_(std::move(stop)) {}
  CallNotifications(CallNotifications&& other) noexcept
      : receiver_(std::move(other.receiver_)), stop_(std::exchange(other.stop_, std::nullopt)) {}
  CallNotifications& operator=(CallNotifications&& other) noexcept {
    if (this != &other) {
      stop_forwarding();
      receiver_ = std::move(other.receiver_);
      stop_ = std::exchange(other.stop_, std::nullopt);
    }
    return *this;
  }
  ~CallNotifications() { stop_forwarding(); }

  // The next notification; none once every source has ended.
  boost::asio::awaitable<std::optional<ServerNotification>> receive() { return receiver_.receive(); }
  std::optional<ServerNotification> try_receive() { return receiver_.try_receive(); }

 private:
  void stop_forwarding() {
    if (stop_) stop_->cancel();
    stop_.reset();
  }
  zelvo_mcp::NotificationReceiver receiver_;
  std::optional<zelvo_common::CancellationToken> stop_;
};

// A started call: its result, and what it sends while it runs: the server's notifications, the
// messages an in-process extension produces, and the action-required messages routed to the call
// (its registration lives as long as `action_required`). A missing stream counts as empty; a
// result decided before any extension was called comes without streams.
struct ToolCallHandle {
  boost::asio::awaitable<CallToolOutcome> result;
  std::optional<CallNotifications> notifications;
  std::optional<zelvo_common::UnboundedReceiver<zelvo_provider_types::Message>> messages;
  std::optional<ToolCallChannelGuard> action_required;
};

// What a dispatch yields.
using ToolCallResult = ToolCallHandle;

// A result that is already there.
boost::asio::awaitable<CallToolOutcome> completed_result(CallToolOutcome outcome);

// One item of a call's event stream, tagged with the request id.
struct ToolCallEvent {
  std::string request_id;
  std::variant<ServerNotification, zelvo_provider_types::Message, CallToolOutcome> item;
};

// The span of one tool call, a child of `parent`.
tracing::SpanPtr execute_tool_span(std::string_view tool_name, std::string_view request_id,
                                   std::string_view session_id, tracing::SpanPtr parent);
// "gen_ai.tool.call.arguments" (an empty object without arguments), when message content is captured.
void record_tool_span_arguments(const tracing::SpanPtr& span, const std::optional<nlohmann::ordered_json>& arguments);
// "gen_ai.tool.call.result" for a result not flagged as error, when message content is captured.
void record_tool_span_result(const tracing::SpanPtr& span, const CallToolOutcome& result);

inline constexpr std::size_t kDefaultMaxToolResponseSize = 200000;
// ZELVO_MAX_TOOL_RESPONSE_SIZE of `config` (the process-wide store by default) read as an unsigned
// count, so that a quoted number in a file counts as that number; the default when it is unset or
// unreadable.
std::size_t max_tool_response_size();
std::size_t max_tool_response_size(const config::Config& config);

// Text items longer than `limit` characters move to new owner-only files
// "zelvo_mcp_response_XXXXXX.txt" in `dir`, each replaced by a text naming its file; a file that
// cannot be written leaves a warning followed by the whole text. Errors pass unchanged.
CallToolOutcome spill_large_tool_response(CallToolOutcome result, std::size_t limit, const std::filesystem::path& dir);
// The same with the configured limit and the system's temporary directory.
CallToolOutcome spill_large_tool_response(CallToolOutcome result);

// What the completion step of one call needs besides the extension's answer.
struct ToolCallCompletion {
  std::string request_id;
  std::optional<nlohmann::ordered_json> metadata;
  std::shared_ptr<PendingToolOutput> pending_output;
  hooks::PluginHooksPtr hooks;
  ToolHookSession session;
  std::string tool_name;
  std::optional<nlohmann::ordered_json> arguments;
  tracing::SpanPtr span;
};

// Awaits the extension's answer, spills it, records it as the call's response, records the
// telemetry and runs the hooks after the call; the final result.
boost::asio::awaitable<CallToolOutcome> complete_tool_call(boost::asio::awaitable<CallToolOutcome> call,
                                                           ToolCallCompletion completion);

// Sends the call's notifications and messages to `out` until its result, then the result;
// nothing after the result. Once `cancel` fires the call, which sees the same token, has
// `kCancelledCallGrace` to wind down (an extension's call tells its server that it was
// cancelled); a call still running then is abandoned. A result that comes after the cancel is
// not sent.
inline constexpr std::chrono::milliseconds kCancelledCallGrace{500};
boost::asio::awaitable<void> tool_call_event_stream(std::string request_id, ToolCallHandle handle,
                                                    zelvo_common::UnboundedSender<ToolCallEvent> out,
                                                    zelvo_common::CancellationToken cancel);

}  // namespace zelvo::agents
