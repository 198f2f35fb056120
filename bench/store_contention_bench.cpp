// Reading a session while this process's writes wait for a lock that another connection holds
// (another process in a long transaction): ten appends queue up behind the lock, then each
// iteration reads the session, with its conversation (state.range(0) = 1) or without (0). The
// lock is released and the appends land at the end. `worst_ms` is the slowest read.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "testing/async_run.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/sql/sqlite.hpp"

namespace {

namespace pt = zelvo_provider_types;
using namespace zelvo::session;
using zelvo_testing::run_async;

void BM_ReadWhileWritesWait(benchmark::State& state) {
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("zelvo-contention-{:08x}", rd());
  {
    SessionStore store(dir);
    auto created = run_async(create_session(store, dir, "busy", SessionType::User, zelvo::config::ZelvoMode::Auto));
    if (!created) return state.SkipWithError("no session");
    const auto id = created->id;
    for (int i = 0; i < 100; ++i) {
      if (!run_async(add_message(store, id, pt::with_text(pt::new_user_message(), fmt::format("message {}", i)))))
        return state.SkipWithError("filling failed");
    }
    sql::ConnectionOptions options = store_connection_options(store.database_path());
    auto other = sql::Connection::open(options);
    if (!other || !(*other)->execute_script("BEGIN IMMEDIATE")) return state.SkipWithError("no lock");

    boost::asio::io_context writes;
    for (int i = 0; i < 10; ++i) {
      boost::asio::co_spawn(
          writes,
          [&, i]() -> boost::asio::awaitable<void> {
            (void)co_await add_message(store, id, pt::with_text(pt::new_user_message(), fmt::format("write {}", i)));
          },
          boost::asio::detached);
    }
    std::thread writing([&] { writes.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    double worst = 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      auto read = run_async(get_session(store, id, state.range(0) != 0));
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      worst = std::max(worst, took.count());
      if (!read) state.SkipWithError(read.error().display().c_str());
      benchmark::DoNotOptimize(read);
    }
    (void)(*other)->execute_script("COMMIT");
    writing.join();
    state.counters["worst_ms"] = worst;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ReadWhileWritesWait)->Arg(0)->Arg(1)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
