// What the shell tool costs beyond the command itself: `true` through run_shell_tool against the
// same shell started with posix_spawn and reaped with waitpid, and a command that prints 100 MB
// (time, and the process's peak resident size, which must not grow with the output).

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "zelvo/agents/platform_extensions/developer/shell.hpp"

extern char** environ;

namespace {

using zelvo::developer::run_shell_tool;
using zelvo::developer::ShellParams;
using zelvo::developer::ShellToolState;

zelvo_provider_types::mcp::CallToolResult run_once(boost::asio::io_context& io, const std::shared_ptr<ShellToolState>& state,
                                                   std::string command,
                                                   std::optional<std::uint64_t> timeout_secs = std::nullopt) {
  zelvo_provider_types::mcp::CallToolResult result;
  // run() leaves the context stopped when its work is done. Without the restart, the second call
  // on the same io would return at once with an untouched result.
  io.restart();
  // The coroutine refers to this function's locals, which works because io.run() below does not
  // return before the coroutine has finished.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        ShellParams params;
        params.command = command;
        params.timeout_secs = timeout_secs;
        result = co_await run_shell_tool(state, {}, std::move(params), std::nullopt, std::nullopt, std::nullopt);
      },
      boost::asio::detached);
  io.run();
  return result;
}

double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in kilobytes. It is a high-water mark for the whole process, so it
  // never falls and includes benchmarks that ran earlier.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ShellToolTrue(benchmark::State& bench) {
  auto state = *ShellToolState::create();
  boost::asio::io_context io;
  for (auto _ : bench) {
    auto result = run_once(io, state, "true");
    // A result without the flag counts as failed, so a run that never filled it in is not taken
    // for a success.
    if (result.is_error.value_or(true)) bench.SkipWithError("the command failed");
  }
}
BENCHMARK(BM_ShellToolTrue)->Unit(benchmark::kMillisecond);

// The same with the time limit given by the call: without the configuration read.
void BM_ShellToolTrueWithLimit(benchmark::State& bench) {
  auto state = *ShellToolState::create();
  boost::asio::io_context io;
  for (auto _ : bench) {
    auto result = run_once(io, state, "true", 60);
    if (result.is_error.value_or(true)) bench.SkipWithError("the command failed");
  }
}
BENCHMARK(BM_ShellToolTrueWithLimit)->Unit(benchmark::kMillisecond);

void BM_PosixSpawnTrue(benchmark::State& bench) {
  const char* program = "/bin/bash";
  char* argv[] = {const_cast<char*>(program), const_cast<char*>("-c"), const_cast<char*>("true"), nullptr};
  for (auto _ : bench) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      bench.SkipWithError("posix_spawn failed");
      // Skips waitpid, which with a pid of -1 would wait for any child.
      break;
    }
    // The wait belongs to the measured time and reaps the child, so no zombies pile up over the
    // iterations.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_PosixSpawnTrue)->Unit(benchmark::kMillisecond);

void BM_ShellToolHundredMegabytes(benchmark::State& bench, const char* command) {
  auto state = *ShellToolState::create();
  boost::asio::io_context io;
  for (auto _ : bench) {
    auto result = run_once(io, state, command);
    if (result.is_error.value_or(true)) bench.SkipWithError("the command failed");
  }
  // 100 * 1024 * 1024 bytes, the same number that both commands pass to head -c.
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) * 104857600);
  bench.counters["peak_rss_mb"] = peak_rss_mb();
}
// The shell sees '\0', so tr turns every zero byte into an "a": one line of 100 MB without a
// newline.
BENCHMARK_CAPTURE(BM_ShellToolHundredMegabytes, one_line, "head -c 104857600 /dev/zero | tr '\\0' a")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
// Each line is 40 digits and a newline, so 104857600 / 41 gives about 2.56 million lines, the last
// one cut off by head.
BENCHMARK_CAPTURE(BM_ShellToolHundredMegabytes, short_lines, "yes 0123456789012345678901234567890123456789 | head -c 104857600")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
