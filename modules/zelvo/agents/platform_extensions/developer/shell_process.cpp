#include "zelvo/agents/platform_extensions/developer/shell_process.hpp"

#include <signal.h>

#include <cerrno>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvo::developer {

namespace {

// Completes at the deadline; never without one (until the race abandons it).
boost::asio::awaitable<void> deadline_sleep(std::optional<std::chrono::steady_clock::time_point> deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  if (deadline) {
    timer.expires_at(*deadline);
  } else {
    timer.expires_at(std::chrono::steady_clock::time_point::max());
  }
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The exit of the shell, or the failure of waiting for it.
boost::asio::awaitable<std::expected<platform::ExitStatus, std::error_code>> shell_exit(platform::ChildProcess& child) {
  try {
    platform::ExitStatus status = co_await child.wait();
    co_return status;
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return std::unexpected(std::error_code(e.code().value(), std::system_category()));
  }
}

}  // namespace

int exit_code_of(const platform::ExitStatus& status) {
  if (status.code) return *status.code;
  if (status.signal) return 128 + *status.signal;
  return -1;
}

boost::asio::awaitable<std::expected<ShellProcess, std::error_code>> ShellProcess::spawn(
    boost::asio::any_io_executor executor, platform::ChildProcessSpec spec) {
  auto child = co_await platform::ChildProcess::spawn(executor, std::move(spec));
  if (!child) co_return std::unexpected(child.error());
  // Nothing is ever written to the command: it reads end-of-file at once.
  child->take_stdin().reset();
  co_return ShellProcess(std::move(*child));
}

boost::asio::awaitable<ShellProcess::Outcome> ShellProcess::wait_or_kill(
    std::optional<std::chrono::steady_clock::time_point> deadline, zelvo_common::CancellationToken cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (cancel.is_cancelled()) co_return Cancelled{};
  auto outcome = co_await (shell_exit(*child_) || deadline_sleep(deadline) || cancel.cancelled_or_abandoned());
  switch (outcome.index()) {
    case 0: {
      auto& exit = std::get<0>(outcome);
      if (!exit) co_return Failed{exit.error()};
      armed_ = false;
      co_return Exited{exit_code_of(*exit)};
    }
    case 1: co_return DeadlineReached{};
    default: co_return Cancelled{};
  }
}

boost::asio::awaitable<std::expected<void, std::error_code>> ShellProcess::terminate_and_wait() {
  // The shell is not reaped yet, so the group id cannot have been reused. ESRCH only means the
  // whole group is gone already.
  if (::kill(-child_->process_group(), SIGKILL) != 0 && errno != ESRCH) {
    co_return std::unexpected(std::error_code(errno, std::system_category()));
  }
  armed_ = false;
  auto exit = co_await shell_exit(*child_);
  if (!exit) co_return std::unexpected(exit.error());
  co_return std::expected<void, std::error_code>();
}

void ShellProcess::release() {
  if (!child_) return;
  if (armed_) child_->signal_group(SIGKILL);
  armed_ = false;
  child_.reset();
}

}  // namespace zelvo::developer
