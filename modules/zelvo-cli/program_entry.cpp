#include "zelvo-cli/program_entry.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/thread.hpp"
#include "zelvo-common/blocking_work.hpp"
#include "zelvo/session/database_threads.hpp"
#include "zelvo/otel/logging_setup.hpp"

namespace zelvo_cli {

CliError err_spawn_main_thread(std::string_view system_text) {
  return CliError("Failed to spawn zelvo-cli main thread: " + std::string(system_text));
}

CliError err_main_thread_panicked() { return CliError("zelvo-cli main thread panicked"); }

CliResult block_on_main(const CliMain& main) {
  boost::asio::io_context runtime;
  auto work = boost::asio::make_work_guard(runtime);
  // One worker: the command's tasks take turns on it, while work that blocks goes to the blocking
  // threads and network waits to the HTTP client's own thread. The library's parallel groups
  // (`a || b`, used by the time-outs of requests and tool calls) read their state after starting
  // their operations, which races with an operation that completes at once on a second worker.
  const unsigned workers = 1;
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads.emplace_back([&runtime] {
      platform::set_current_thread_name(std::string(kRuntimeWorkerName));
      runtime.run();
    });
  }

  std::optional<CliResult> result;
  std::exception_ptr escaped;
  std::promise<void> done;
  auto finished = done.get_future();
  boost::asio::co_spawn(runtime, main(), [&](std::exception_ptr e, CliResult r) {
    escaped = std::move(e);
    result = std::move(r);
    done.set_value();
  });
  finished.wait();

  // The command is over: the workers stop once their running handlers return.
  work.reset();
  runtime.stop();
  for (auto& t : threads) t.join();
  // Work the command left queued on the store's threads or the blocking threads holds the
  // runtime's executor: it has to run while the runtime still exists. A blocking wait that never
  // ends (a prompt read from a terminal) is not waited for long.
  zelvo::session::wait_for_database_threads(std::chrono::seconds(10));
  zelvo_common::wait_for_blocking_threads(std::chrono::milliseconds(200));
  if (escaped) std::rethrow_exception(escaped);
  return std::move(*result);
}

void set_up_logging_or_warn(std::ostream& err) {
  if (auto logging = zelvo::otel::init_cli_logging(std::nullopt); !logging) {
    err << "Warning: Failed to initialize logging: " << logging.error() << '\n';
  }
}

namespace {

std::string failure_text(const std::exception_ptr& escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

int run_program(const CliMain& main, std::ostream& err) {
  std::optional<CliResult> result;
  auto ended = platform::run_thread_and_join(std::string(kMainThreadName), kMainThreadStackSize,
                                             [&] { result = block_on_main(main); });
  CliResult outcome;
  if (!ended) {
    outcome = std::unexpected(err_spawn_main_thread(ended.error()));
  } else if (ended->escaped) {
    err << "thread '" << kMainThreadName << "' panicked: " << failure_text(ended->escaped) << '\n';
    outcome = std::unexpected(err_main_thread_panicked());
  } else {
    outcome = std::move(*result);
  }
  if (outcome) return 0;
  if (outcome.error().exit_status) return *outcome.error().exit_status;
  err << "Error: " << error_report(outcome.error()) << '\n';
  err.flush();
  return 1;
}

}  // namespace zelvo_cli
