#pragma once

// The spine of the agent program's process: all work runs on one thread, "zelvo-cli-main", with
// a stack of 8 MiB, which builds the asynchronous runtime, sets up logging and runs the command.
// The process's first thread only waits, then turns the outcome into the exit status.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli_error.hpp"

namespace zelvo_cli {

inline constexpr std::string_view kMainThreadName = "zelvo-cli-main";
inline constexpr std::size_t kMainThreadStackSize = std::size_t{8} << 20;
// The runtime's worker threads, where every command runs.
inline constexpr std::string_view kRuntimeWorkerName = "zelvo-worker";

// The command to run, on the runtime.
using CliMain = std::function<boost::asio::awaitable<CliResult>()>;

// "Failed to spawn zelvo-cli main thread: " and the system's text.
CliError err_spawn_main_thread(std::string_view system_text);
// "zelvo-cli main thread panicked".
CliError err_main_thread_panicked();

// Builds the runtime (one worker thread, see the .cpp), runs `main` on it to completion and
// shuts it down. An exception that escapes `main` is thrown again here.
CliResult block_on_main(const CliMain& main);

// The logging set-up of the program; a failure is a warning on `err` and the program goes on
// without a log. The command line calls it once it knows that a command body will run, so that
// help, version and usage errors touch no file.
void set_up_logging_or_warn(std::ostream& err);

// The whole process: `main` through `block_on_main` on the main thread; an exception that escapes
// it is reported on `err` with the thread's name and ends as "zelvo-cli main thread panicked".
// Returns the exit status: 0, or 1 after "Error: " and the error report on `err`.
int run_program(const CliMain& main, std::ostream& err);

}  // namespace zelvo_cli
