/*
 * Runs small coroutine commands through run_program and checks the exit status, the error text and
 * the thread they run on. Success gives 0 and no text, while a returned error and an escaped
 * exception both give 1 with different text.
 */
#include "zelvo-cli/program_entry.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvo_cli {
namespace {

std::string thread_name() {
  // Linux limits thread names to 15 characters and a null, so this has room to spare.
  char buffer[32] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
}

boost::asio::awaitable<CliResult> succeed() {
  // Suspends once, so the command really runs on the runtime's workers.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return CliResult{};
}

boost::asio::awaitable<CliResult> fail_with_cause() {
  // The context becomes the headline and the original error is listed below it as the cause.
  co_return std::unexpected(with_context(CliError("No such file or directory"), "Failed to read recipe"));
}

boost::asio::awaitable<CliResult> throw_on_the_runtime() {
  throw std::runtime_error("index out of range");
  // Not reached, but it makes the function a coroutine. The exception is therefore raised when the
  // command runs, not when it is called.
  co_return CliResult{};
}

TEST(ProgramEntry, ExitStatusAndWhatIsPrinted) {
  struct Case {
    const char* name;
    CliMain main;
    int status;
    const char* printed;
  };
  const Case cases[] = {
      {"success prints nothing", succeed, 0, ""},
      {"an error with its cause", fail_with_cause, 1,
       "Error: Failed to read recipe\n\nCaused by:\n    No such file or directory\n"},
      {"an escaped failure", throw_on_the_runtime, 1,
       "thread 'zelvo-cli-main' panicked: index out of range\nError: zelvo-cli main thread panicked\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    EXPECT_EQ(run_program(c.main, err), c.status) << c.name;
    EXPECT_EQ(err.str(), c.printed) << c.name;
  }
}

TEST(ProgramEntry, TheCommandRunsOnTheRuntimeNotOnTheMainThread) {
  std::string ran_on;
  // The closure holds the reference that the coroutine uses, so it is kept in a variable that
  // outlives the run.
  CliMain main = [&ran_on]() -> boost::asio::awaitable<CliResult> {
    ran_on = thread_name();
    co_return CliResult{};
  };
  std::ostringstream err;
  EXPECT_EQ(run_program(main, err), 0);
  EXPECT_EQ(ran_on, kRuntimeWorkerName);
}

}  // namespace
}  // namespace zelvo_cli
