/*
 * Tests how a shell process is started in a process group of its own, waited for and ended. Each
 * test spawns a script, waits with an optional deadline and a cancellation token, and then looks
 * at the outcome and at who is left in the group. While a process is armed, dropping it ends the
 * whole group; after a normal exit it is no longer armed, and background work goes on. The group
 * id is copied out of the coroutine because it is checked after the process object is gone.
 */
#include "zelvo/agents/platform_extensions/developer/shell_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/this_coro.hpp>

#include "platform/environment.hpp"
#include "testing/process_probe.hpp"
#include "testing/run_io.hpp"
#include "zelvo/tests/developer/shell_test_support.hpp"

namespace zelvo::developer {
namespace {

using namespace std::chrono_literals;
using zelvo_testing::eventually;
using zelvo_testing::members_of_group;
using zelvo::developer::testing::group_ended;
using zelvo_testing::run_io;

// Runs the script through "sh -c" with a snapshot of the current environment, so that commands
// such as sleep are found on the usual path.
platform::ChildProcessSpec sh(std::string script) {
  platform::ChildProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.environment = platform::environment_snapshot();
  return spec;
}

// Kills what a test left running in a group on purpose.
struct GroupCleanup {
  pid_t group = -1;
  // A negative id signals the whole group. The check keeps an unset id out: -1 would become
  // process 1, and 0 would mean the test's own group.
  ~GroupCleanup() {
    if (group > 0) ::kill(-group, SIGKILL);
  }
};

TEST(ShellProcess, ExitCodesAndSignalsAsTheShellReportsThem) {
  struct Case {
    const char* script;
    int code;
  };
  // A shell killed by a signal is reported as 128 plus its number, so signal 9 gives 137.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 128 + SIGKILL}};
  for (const auto& c : cases) {
    run_io([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
      auto process = co_await ShellProcess::spawn(ex, sh(c.script));
      EXPECT_TRUE(process.has_value());
      // Leaves the coroutine after a failed spawn, since the lines below use the process.
      if (!process) co_return;
      auto outcome = co_await process->wait_or_kill(std::nullopt, zelvo_common::CancellationToken());
      auto* exited = std::get_if<ShellProcess::Exited>(&outcome);
      EXPECT_NE(exited, nullptr) << c.script;
      if (exited) {
        EXPECT_EQ(exited->code, c.code) << c.script;
      }
      // After a normal exit, dropping the process must not end the group.
      EXPECT_FALSE(process->armed());
    });
  }
}

TEST(ShellProcess, ADeadlineOrACancellationEndsTheWholeGroup) {
  for (bool by_deadline : {true, false}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancellation");
    pid_t group = -1;
    run_io([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
      // One sleep in the background and one in the foreground, so that ending the shell alone
      // would leave a process behind.
      auto process = co_await ShellProcess::spawn(ex, sh("sleep 30 & sleep 30"));
      EXPECT_TRUE(process.has_value());
      if (!process) co_return;
      group = process->process_group();
      // The guard and both sleeps (the shell may become the second one).
      EXPECT_TRUE(eventually([&] { return members_of_group(group).size() >= 3; }));
      zelvo_common::CancellationToken cancel;
      std::optional<std::chrono::steady_clock::time_point> deadline;
      if (by_deadline) {
        deadline = std::chrono::steady_clock::now() + 100ms;
      } else {
        // Cancelled before the wait starts: the wait must notice a token that is already set.
        cancel.cancel();
      }
      auto outcome = co_await process->wait_or_kill(deadline, cancel);
      if (by_deadline) {
        EXPECT_TRUE(std::holds_alternative<ShellProcess::DeadlineReached>(outcome));
      } else {
        EXPECT_TRUE(std::holds_alternative<ShellProcess::Cancelled>(outcome));
      }
      // The outcome says why the wait ended; the test then asks for the group to be terminated and
      // waits for that.
      auto stopped = co_await process->terminate_and_wait();
      EXPECT_TRUE(stopped.has_value());
    });
    // Polled, because members of a group can take a moment to disappear after they are killed.
    EXPECT_TRUE(eventually([&] { return group_ended(group); }));
  }
}

TEST(ShellProcess, ANormalExitLeavesBackgroundWorkRunning) {
  // Declared outside the coroutine, so the sleep is killed when the test ends, also after a failed
  // check.
  GroupCleanup cleanup;
  run_io([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    // The sleep has its output sent elsewhere, so it does not hold the shell's own output open.
    auto process = co_await ShellProcess::spawn(ex, sh("sleep 30 >/dev/null 2>&1 & exit 0"));
    EXPECT_TRUE(process.has_value());
    if (!process) co_return;
    cleanup.group = process->process_group();
    auto outcome = co_await process->wait_or_kill(std::nullopt, zelvo_common::CancellationToken());
    EXPECT_TRUE(std::holds_alternative<ShellProcess::Exited>(outcome));
    // Gives up the hold on the group, so dropping the process at the end of the coroutine leaves
    // the sleep alone.
    process->release();
  });
  ASSERT_GT(cleanup.group, 0);
  // Just the sleep is left: the shell has exited, and the guard is gone too.
  EXPECT_EQ(members_of_group(cleanup.group).size(), 1U);
  EXPECT_FALSE(group_ended(cleanup.group));
}

TEST(ShellProcess, DroppingAnArmedProcessEndsTheWholeGroup) {
  pid_t group = -1;
  run_io([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    auto process = co_await ShellProcess::spawn(ex, sh("sleep 30 & sleep 30"));
    EXPECT_TRUE(process.has_value());
    if (!process) co_return;
    group = process->process_group();
    EXPECT_TRUE(eventually([&] { return members_of_group(group).size() >= 3; }));
    // Neither waited for nor released, so the process is still armed when the coroutine ends and
    // its destructor has to end the group.
    EXPECT_TRUE(process->armed());
  });
  ASSERT_GT(group, 0);
  EXPECT_TRUE(eventually([&] { return group_ended(group); }));
}

TEST(ShellProcess, AProgramThatCannotStartIsAnError) {
  run_io([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    platform::ChildProcessSpec spec = sh("true");
    spec.program = "/nonexistent/zelvo-shell";
    auto process = co_await ShellProcess::spawn(ex, std::move(spec));
    EXPECT_FALSE(process.has_value());
    if (!process) {
      // The reason for the failed start comes back from spawn itself, not as an exit code of a
      // child.
      EXPECT_EQ(process.error().value(), ENOENT);
    }
  });
}

}  // namespace
}  // namespace zelvo::developer
