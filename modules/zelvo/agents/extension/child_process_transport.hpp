#pragma once

// The transport of a stdio extension: an MCP server running as a child process, one JSON-RPC
// message per line on its standard input and output. Its standard error never reaches the
// protocol stream: a reader task logs it line by line and keeps the end of it for the message of
// a failed start.
//
// The child runs in a process group of its own, with the agent's environment plus the command's
// additions. When the child exits, whatever is left of its group is ended too, so its pipes close
// and a pending receive sees the end. close() ends the whole group (SIGTERM, then SIGKILL after a
// grace period) and reaps the child; dropping the transport kills the group at once and leaves
// the reaping to the platform layer. Every wait here is bounded.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-jsonrpc/transport.hpp"

namespace zelvo::agents::extension {

// A process to start: the program (a path, or a name looked up in the PATH the child gets), its
// arguments (each one word, never through a shell), variables set on top of the agent program's
// own environment, and the working directory (unset: the agent program's).
struct ProcessCommand {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::filesystem::path> working_dir;
  bool operator==(const ProcessCommand&) const = default;
};

struct ChildProcessTransportOptions {
  // Longest line accepted from the child's standard output.
  std::size_t max_line_bytes = 16 * 1024 * 1024;
  // How long close() gives the group after SIGTERM before it sends SIGKILL.
  std::chrono::milliseconds terminate_grace{2000};
  // How much of the end of the error output is kept for the message of a failed start.
  std::size_t error_output_kept_bytes = 64 * 1024;
  // Longest error output line that is logged whole; longer ones are cut.
  std::size_t error_line_log_bytes = 4096;
};

// The reading of the child's standard error, shared by the transport and whoever waits for the
// text after a failed start.
class ErrorOutput {
 public:
  // How the reading ended when it did not reach the end of the stream.
  struct Failure {
    enum class Kind {
      Read,  // reading the pipe failed: `error`
      Task,  // the reading task itself failed: `task`
    };
    Kind kind = Kind::Read;
    std::error_code error;
    std::string task;
  };

  virtual ~ErrorOutput() = default;

  // The error output as text (invalid UTF-8 shown as U+FFFD), once the pipe has reached its end;
  // after `limit`, what was read so far (the reading stops then). At most the last
  // `error_output_kept_bytes` bytes are kept.
  virtual boost::asio::awaitable<std::expected<std::string, Failure>> text(std::chrono::milliseconds limit) = 0;

  // From now on the output is only logged, not kept (after a successful start).
  virtual void stop_keeping() = 0;
};

class ChildProcessTransport final : public zelvo_jsonrpc::Transport {
 public:
  // Starts the command on the current executor. The system's error when it cannot be started
  // (program not found, not executable, working directory unusable).
  static boost::asio::awaitable<std::expected<std::unique_ptr<ChildProcessTransport>, std::error_code>> start(
      ProcessCommand command, ChildProcessTransportOptions options = {});

  ~ChildProcessTransport() override;

  boost::asio::awaitable<std::expected<void, zelvo_jsonrpc::TransportError>> send(std::string message) override;
  boost::asio::awaitable<std::expected<std::optional<std::string>, zelvo_jsonrpc::TransportError>> receive() override;
  // Closes the pipes, ends the process group and reaps the child, then gives the error output up
  // to a second to reach its end.
  boost::asio::awaitable<void> close() override;

  int pid() const;
  std::shared_ptr<ErrorOutput> error_output() const;

  struct Parts;

 private:
  explicit ChildProcessTransport(std::shared_ptr<Parts> parts);
  // Shared with the operations in flight, which may outlast the transport object.
  std::shared_ptr<Parts> parts_;
};

}  // namespace zelvo::agents::extension
