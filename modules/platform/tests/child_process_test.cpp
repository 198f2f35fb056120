/*
 * Starts real programs and checks what a child receives, how its exit or failed start is reported,
 * and that nothing of it is left behind. The helpers bridge plain test bodies and coroutines: they
 * spawn a child, drain its standard output to the end and then wait for its exit status. Tests
 * about signals and cleanup use long sleeps that would not end by themselves in time, and look at
 * the processes by pid. Where a process ends or is reaped on its own schedule, they poll instead
 * of checking once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/process_probe.hpp"
#include "testing/temp_dir.hpp"

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using platform::ChildProcess;
using platform::ChildProcessSpec;
using platform::ExitStatus;
using zelvo_testing::eventually;
using zelvo_testing::process_state;

namespace {

// Children get no variables but those in their spec, so a script that runs `sleep` by its bare
// name, or a lookup of a bare program name, needs this.
const std::map<std::string, std::string> kPathOnly{{"PATH", "/usr/bin:/bin"}};

// Everything the descriptor gives until its end, or what came within `limit`.
awaitable<std::string> read_all(platform::UniqueFd fd, std::chrono::milliseconds limit = 10s) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await boost::asio::this_coro::executor;
  // release() gives the descriptor to the stream, which closes it when the coroutine ends.
  boost::asio::posix::stream_descriptor stream(ex, fd.release());
  std::string out;
  boost::asio::steady_timer timer(ex, limit);
  auto reading = [&]() -> awaitable<void> {
    boost::system::error_code ec;
    // The end of input arrives as an error code. Thrown, it would count as a failed branch, and
    // the `||` below would go on waiting for the timer.
    co_await boost::asio::async_read(stream, boost::asio::dynamic_buffer(out),
                                     boost::asio::redirect_error(use_awaitable, ec));
  };
  // The branch that finishes first cancels the other. When the timer wins, `out` keeps the bytes
  // that came before the limit.
  co_await (reading() || timer.async_wait(use_awaitable));
  co_return out;
}

// The first line the descriptor gives (without its LF); the stream stays open in `keep`.
awaitable<std::string> read_line(boost::asio::posix::stream_descriptor& stream) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::string out;
  boost::asio::steady_timer timer(stream.get_executor(), 10s);
  auto reading = [&]() -> awaitable<void> {
    boost::system::error_code ec;
    co_await boost::asio::async_read_until(stream, boost::asio::dynamic_buffer(out), '\n',
                                           boost::asio::redirect_error(use_awaitable, ec));
  };
  co_await (reading() || timer.async_wait(use_awaitable));
  // async_read_until may take in bytes past the LF, and these are cut off too: "12\nab" becomes
  // "12". Without an LF, after the time limit or at the end of input, the partial text is
  // returned.
  if (auto lf = out.find('\n'); lf != std::string::npos) out.resize(lf);
  co_return out;
}

// Turns a failed start into an exception, so that callers can use the child without a check.
awaitable<ChildProcess> spawn_ok(ChildProcessSpec spec) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto started = co_await ChildProcess::spawn(ex, std::move(spec));
  if (!started) throw std::runtime_error("spawn failed: " + started.error().message());
  co_return std::move(*started);
}

// Runs the program and gives its standard output and its exit.
struct Ran {
  std::string out;
  ExitStatus status;
};
Ran run(ChildProcessSpec spec) {
  // The spec is a parameter and not a capture, so it is moved into the coroutine's frame and lives
  // as long as the coroutine does.
  return zelvo_testing::run_async([](ChildProcessSpec s) -> awaitable<Ran> {
    auto child = co_await spawn_ok(std::move(s));
    // Drained before the wait: a child whose output is not read can block on a write and then
    // never exits.
    auto out = co_await read_all(child.take_stdout());
    auto status = co_await child.wait();
    co_return Ran{std::move(out), status};
  }(std::move(spec)));
}

// An empty code means that the program did start; it equals none of the expected errors, so the
// calling test fails.
std::error_code spawn_error(ChildProcessSpec spec) {
  return zelvo_testing::run_async([](ChildProcessSpec s) -> awaitable<std::error_code> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto started = co_await ChildProcess::spawn(ex, std::move(s));
    if (started) co_return std::error_code();
    co_return started.error();
  }(std::move(spec)));
}

}  // namespace

TEST(ChildProcess, EnvironmentIsExactlyWhatWasPassed) {
  // Set in the test process alone. Since the output is compared as a whole, this or any other
  // inherited variable would show up.
  platform::ScopedEnv marker("ZELVO_PARENT_ONLY", "leaks");
  auto ran = run({.program = "/usr/bin/env", .environment = {{"ZELVO_A", "1"}, {"ZELVO_B", "two words = x"}}});
  EXPECT_EQ(ran.out, "ZELVO_A=1\nZELVO_B=two words = x\n");
  EXPECT_EQ(ran.status, (ExitStatus{.code = 0}));
  // An empty environment is passed on as empty and does not fall back to the parent's.
  EXPECT_EQ(run({.program = "/usr/bin/env"}).out, "");
}

TEST(ChildProcess, ArgumentsReachTheProgramAsWordsWithoutShell) {
  // With `sh -c`, the word after the script becomes $0, so "$@" starts at "a b". Each argument is
  // printed with a bar behind it, and the empty one shows as the two bars in a row.
  auto ran = run({.program = "/bin/sh",
                  .args = {"-c", R"(printf '%s|' "$@")", "sh", "a b", "$HOME", "*", "", "x;y"},
                  .environment = kPathOnly});
  EXPECT_EQ(ran.out, "a b|$HOME|*||x;y|");
}

TEST(ChildProcess, RunsInTheWorkingDirectory) {
  zelvo_testing::TempDir dir;
  auto ran = run({.program = "/bin/pwd", .args = {"-P"}, .working_dir = dir.path()});
  // `pwd -P` prints the path with links resolved, so the expected path is resolved as well.
  EXPECT_EQ(ran.out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ChildProcess, StartFailuresCarryTheSystemError) {
  zelvo_testing::TempDir dir;
  // Serves two cases: as the program it exists but may not be executed, and as the working
  // directory it is not a directory.
  auto plain = dir.write("plain.txt", "not a program");
  struct Case {
    ChildProcessSpec spec;
    std::errc expected;
  } cases[] = {
      {{.program = "zelvo-no-such-program", .environment = kPathOnly}, std::errc::no_such_file_or_directory},
      {{.program = "/nonexistent/zelvo-program"}, std::errc::no_such_file_or_directory},
      {{.program = plain.string()}, std::errc::permission_denied},
      {{.program = dir.path().string()}, std::errc::permission_denied},
      {{.program = "/bin/true", .working_dir = dir.path() / "missing"}, std::errc::no_such_file_or_directory},
      {{.program = "/bin/true", .working_dir = plain}, std::errc::not_a_directory},
      {{.program = ""}, std::errc::no_such_file_or_directory},
  };
  for (auto& c : cases) {
    auto error = spawn_error(c.spec);
    // Comparing with an errc also accepts codes of the generic category; the second check demands
    // the system category itself.
    EXPECT_TRUE(error == c.expected && error.category() == std::system_category()) << c.spec.program << ": " << error.message();
  }
}

TEST(ChildProcess, BareNamesAreLookedUpInTheChildsPathOnly) {
  zelvo_testing::TempDir dir;
  auto tool = dir.write("bin/zelvo-hello", "#!/bin/sh\necho hello from tool\n");
  ::chmod(tool.c_str(), 0755);
  const std::string bin = (dir.path() / "bin").string();
  // The search goes on past a directory that lacks the program: /nonexistent comes first, and the
  // tool is still found in the second entry.
  EXPECT_EQ(run({.program = "zelvo-hello", .environment = {{"PATH", "/nonexistent:" + bin}}}).out, "hello from tool\n");
  // A relative entry would search the current directory: skipped.
  EXPECT_TRUE(spawn_error({.program = "zelvo-hello", .environment = {{"PATH", "bin"}}, .working_dir = dir.path()}) ==
              std::errc::no_such_file_or_directory);
  EXPECT_TRUE(spawn_error({.program = "zelvo-hello", .environment = {{"PATH", "/usr/bin"}}}) ==
              std::errc::no_such_file_or_directory);
}

TEST(ChildProcess, ChildHasItsOwnSessionAndGroup) {
  zelvo_testing::run_async([]() -> awaitable<void> {
    ChildProcessSpec spec{.program = "/bin/sleep", .args = {"1000"}};
    auto child = co_await spawn_ok(std::move(spec));
    // A session leader's session id is its own pid, and the same holds for a group leader and its
    // group id. A signal to the child's group therefore cannot reach the test process, whose group
    // is another one.
    EXPECT_EQ(::getsid(child.pid()), child.pid());
    EXPECT_EQ(::getpgid(child.pid()), child.pid());
    EXPECT_NE(::getpgid(child.pid()), ::getpgrp());
    auto status = co_await child.terminate_group(5s);
    EXPECT_EQ(status, (ExitStatus{.signal = SIGTERM}));
  }());
}

TEST(ChildProcess, OnlyTheStandardDescriptorsAndDefaultSignalsReachTheChild) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Numbers 0 to 2 are open in the child in any case, so only a higher one can prove that a
  // descriptor was closed.
  ASSERT_GE(leaked, 3);
  struct sigaction ignore {}, previous {};
  // An ignored signal stays ignored across exec, unlike a handler, so the child shows this setting
  // unless it is reset before the program starts.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);

  // The descriptor's number is written into the script, and the shell looks for it among its own
  // open descriptors.
  auto fds = run({.program = "/bin/sh",
                  .args = {"-c", "if [ -e /proc/self/fd/" + std::to_string(leaked) + " ]; then echo open; else echo closed; fi"},
                  .environment = kPathOnly});
  EXPECT_EQ(fds.out, "closed\n");
  auto status = run({.program = "/bin/cat", .args = {"/proc/self/status"}});
  // The masks are hexadecimal with one bit for each signal. A SIGPIPE (13) still ignored would set
  // bit 12 and read 0000000000001000.
  EXPECT_THAT(status.out, ::testing::HasSubstr("SigIgn:\t0000000000000000\n"));
  EXPECT_THAT(status.out, ::testing::HasSubstr("SigBlk:\t0000000000000000\n"));

  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaked);
}

TEST(ChildProcess, ChildrenStartedSideBySideEachGetTheirOwnStreams) {
  constexpr int kChildren = 12;
  std::vector<std::string> outputs(kChildren);
  zelvo_testing::run_async([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    int finished = 0;
    for (int i = 0; i < kChildren; ++i) {
      // No captures, because this lambda object is gone at the end of the loop pass while its
      // coroutine is still running. The index is copied into the coroutine's frame; the references
      // lead to variables declared outside the loop.
      auto one = [](int i, std::string& into, int& finished) -> awaitable<void> {
        // The number arrives as $0, so child 3 prints "child 3" and a mix-up of streams shows in
        // the comparison at the end.
        ChildProcessSpec spec{.program = "/bin/sh", .args = {"-c", "echo child $0", std::to_string(i)}};
        auto child = co_await spawn_ok(std::move(spec));
        into = co_await read_all(child.take_stdout());
        auto status = co_await child.wait();
        // A bad exit is added to the text, so the output comparison reports it as well.
        if (status != ExitStatus{.code = 0}) into += " " + status.display();
        ++finished;
      };
      boost::asio::co_spawn(ex, one(i, outputs[static_cast<std::size_t>(i)], finished), boost::asio::detached);
    }
    boost::asio::steady_timer tick(ex);
    // The detached coroutines have no result to await, so a counter is polled: 1000 ticks of 10
    // ms, about ten seconds at most. Each tick suspends and lets them run.
    for (int waited = 0; finished < kChildren && waited < 1000; ++waited) {
      tick.expires_after(10ms);
      co_await tick.async_wait(use_awaitable);
    }
  }());
  for (int i = 0; i < kChildren; ++i) EXPECT_EQ(outputs[static_cast<std::size_t>(i)], "child " + std::to_string(i) + "\n");
}

TEST(ChildProcess, AFailedStartLeavesNoChildBehind) {
  zelvo_testing::TempDir dir;
  auto error = spawn_error({.program = "/bin/true", .working_dir = dir.path() / "missing"});
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  // Looked at without reaping: no child of this process is left, running or a zombie.
  EXPECT_TRUE(eventually([] {
    siginfo_t info{};
    // P_ALL covers every child of the test process, so children of earlier tests must be gone as
    // well. ECHILD is the answer when there are none.
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
  }));
}

TEST(ChildProcess, ExitIsObservedWithCodeOrSignal) {
  EXPECT_EQ(run({.program = "/bin/sh", .args = {"-c", "exit 3"}}).status, (ExitStatus{.code = 3}));
  // `$$` is the shell's own pid, so it dies by the signal, which is reported as a signal and not
  // as an exit code.
  EXPECT_EQ(run({.program = "/bin/sh", .args = {"-c", "kill -9 $$"}}).status, (ExitStatus{.signal = 9}));
  EXPECT_EQ((ExitStatus{.code = 3}).display(), "exit code 3");
  EXPECT_EQ((ExitStatus{.signal = 9}).display(), "signal 9");
}

TEST(ChildProcess, WaitingDoesNotHoldUpTheIoContext) {
  zelvo_testing::run_async([]() -> awaitable<void> {
    ChildProcessSpec spec{.program = "/bin/sleep", .args = {"1000"}};
    auto child = co_await spawn_ok(std::move(spec));
    EXPECT_FALSE(child.try_wait().has_value());
    // Running out of time gives an empty result and leaves the child alone; the same handle is
    // waited on again below.
    auto early = co_await child.wait_for(50ms);
    EXPECT_FALSE(early.has_value());
    // The io_context still serves other work while the child runs.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
    co_await timer.async_wait(use_awaitable);
    EXPECT_TRUE(child.signal_group(SIGKILL));
    auto status = co_await child.wait_for(5s);
    EXPECT_EQ(status, (ExitStatus{.signal = SIGKILL}));
    // The status alone does not prove this: a pid with no state left shows that the process table
    // entry is gone too.
    EXPECT_EQ(process_state(child.pid()), 0) << "reaped, no zombie";
  }());
}

TEST(ChildProcess, TerminateGroupEndsGrandchildrenAndReaps) {
  // `echo $!` prints the grandchild's pid. In the first script `exec` puts sleep in the shell's
  // place, so SIGTERM ends the child itself. In the second, the ignored SIGTERM is inherited by
  // each sleep, so the group lasts until the SIGKILL 200 ms later.
  struct Case {
    const char* script;
    std::chrono::milliseconds grace;
    ExitStatus expected;
  } cases[] = {
      // Everything goes on SIGTERM.
      {"sleep 1000 & echo $!; exec sleep 1000", 5s, {.signal = SIGTERM}},
      // Nothing listens to SIGTERM: the SIGKILL after the grace period ends the whole group.
      {"trap '' TERM; sleep 1000 & echo $!; while :; do sleep 1; done", 200ms, {.signal = SIGKILL}},
  };
  for (auto& c : cases) {
    zelvo_testing::run_async([](Case c) -> awaitable<void> {
      ChildProcessSpec spec{.program = "/bin/sh", .args = {"-c", c.script}, .environment = kPathOnly};
      auto child = co_await spawn_ok(std::move(spec));
      boost::asio::posix::stream_descriptor out(co_await boost::asio::this_coro::executor, child.take_stdout().release());
      // Only one line is read, as the sleeps hold the output open and reading to its end would use
      // up the time limit. Having the pid also proves that the script is past its trap, so the
      // signal cannot come too early.
      const pid_t grandchild = std::stoi(co_await read_line(out));
      EXPECT_FALSE(zelvo_testing::process_dead(grandchild));
      auto status = co_await child.terminate_group(c.grace);
      EXPECT_EQ(status, c.expected) << c.script;
      EXPECT_EQ(process_state(child.pid()), 0) << "reaped, no zombie";
      // The grandchild is not a child of this process and cannot be waited for, so its end is
      // polled.
      EXPECT_TRUE(eventually([&] { return zelvo_testing::process_dead(grandchild); })) << c.script;
      // Again, once it is gone: nothing to do, same status.
      auto again = co_await child.terminate_group(c.grace);
      EXPECT_EQ(again, c.expected);
    }(c));
  }
}

TEST(ChildProcess, DroppingTheHandleKillsAndReapsInTheBackground) {
  pid_t pid = zelvo_testing::run_async([]() -> awaitable<pid_t> {
    ChildProcessSpec spec{.program = "/bin/sleep", .args = {"1000"}};
    auto child = co_await spawn_ok(std::move(spec));
    // Only the pid leaves the coroutine. The handle is destroyed with the frame while the sleep
    // still runs, and that is the drop being tested.
    co_return child.pid();
  }());
  EXPECT_TRUE(eventually([&] { return process_state(pid) == 0; })) << "state " << process_state(pid);
}

TEST(ChildProcess, ChildDiesWhenItsParentIsKilled) {
  zelvo_testing::run_async([]() -> awaitable<void> {
    ChildProcessSpec spec{.program = ZELVO_CHILD_PROCESS_TEST_HELPER};
    auto helper = co_await spawn_ok(std::move(spec));
    boost::asio::posix::stream_descriptor out(co_await boost::asio::this_coro::executor, helper.take_stdout().release());
    auto line = co_await read_line(out);
    // atoi gives 0 for the helper's "error ..." line where stoi would throw, so the check below
    // can print that line.
    const pid_t grandchild = std::atoi(line.c_str());
    EXPECT_GT(grandchild, 0) << line;
    // EXPECT_GT does not end the test, and a pid of 0 or less must not be used as a process to
    // look at.
    if (grandchild <= 0) co_return;
    // Alive before the kill: the sleep lasts 1000 seconds, so an end within the two seconds
    // allowed below follows from the helper's death.
    EXPECT_FALSE(zelvo_testing::process_dead(grandchild));
    // The helper alone: its child sits in a session of its own, out of reach of a group kill.
    ::kill(helper.pid(), SIGKILL);
    auto status = co_await helper.wait_for(5s);
    EXPECT_EQ(status, (ExitStatus{.signal = SIGKILL}));
    EXPECT_TRUE(eventually([&] { return zelvo_testing::process_dead(grandchild); }, 2s)) << "the helper's child outlived it";
  }());
}
