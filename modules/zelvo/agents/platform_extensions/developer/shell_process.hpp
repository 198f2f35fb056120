#pragma once

// The running shell of one shell-tool call: a child process in a process group of its own, so that
// the shell and everything it starts can be killed at once. While the run still owns the group
// (`armed`), dropping the process kills the whole group; once the shell has exited normally, what
// the command left running in the background is left alone.

#include <chrono>
#include <expected>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/child_process.hpp"
#include "zelvo-common/cancellation.hpp"

namespace zelvo::developer {

class ShellProcess {
 public:
  // Starts the command (standard input closed at once, the two outputs as pipes).
  static boost::asio::awaitable<std::expected<ShellProcess, std::error_code>> spawn(
      boost::asio::any_io_executor executor, platform::ChildProcessSpec spec);

  ShellProcess(ShellProcess&& other) noexcept
      : child_(std::exchange(other.child_, std::nullopt)), armed_(std::exchange(other.armed_, false)) {}
  ShellProcess& operator=(ShellProcess&&) = delete;
  ~ShellProcess() { release(); }

  platform::UniqueFd take_stdout() { return child_->take_stdout(); }
  platform::UniqueFd take_stderr() { return child_->take_stderr(); }
  pid_t process_group() const { return child_ ? child_->process_group() : -1; }
  bool armed() const { return armed_; }

  struct Exited {
    int code;
  };
  struct Failed {
    std::error_code error;
  };
  struct DeadlineReached {};
  struct Cancelled {};
  using Outcome = std::variant<Exited, Failed, DeadlineReached, Cancelled>;

  // Races the shell's exit against the deadline (none: never) and the cancellation. An exit
  // disarms: the process group is no longer killed when the process is released.
  boost::asio::awaitable<Outcome> wait_or_kill(std::optional<std::chrono::steady_clock::time_point> deadline,
                                               zelvo_common::CancellationToken cancel);

  // SIGKILL to the whole group at once, then the shell is reaped.
  boost::asio::awaitable<std::expected<void, std::error_code>> terminate_and_wait();

  // Kills the group when still armed, and lets the child go.
  void release();

 private:
  explicit ShellProcess(platform::ChildProcess child) : child_(std::move(child)) {}

  std::optional<platform::ChildProcess> child_;
  bool armed_ = true;
};

// An exit status as the exit code the tool reports: a shell ended by a signal counts as 128 plus
// the signal's number, as shells report it.
int exit_code_of(const platform::ExitStatus& status);

}  // namespace zelvo::developer
