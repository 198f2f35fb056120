// The agent's own cost around a model call: a whole turn through `start_turn` with an instant
// scripted provider (stored in a real sessions.db, and over an in-memory session for the reply
// machine alone), and the memory an idle session keeps in the runtime.

#include <malloc.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "testing/core/machine_test_support.hpp"
#include "testing/core/scripted_provider.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo/agents/machine/machine.hpp"
#include "zelvo/agents/model_call/inference_preparation.hpp"
#include "zelvo/agents/model_call/ops_llm.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/agents/services/turn_start.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/security/security_inspectors.hpp"
#include "testing/conversations/sample_conversation.hpp"
#include "zelvo/session/conversation_rewrite.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_update.hpp"
#include "zelvo/session/store_counters.hpp"

namespace {

namespace pt = zelvo_provider_types;
using namespace zelvo::agents;
using zelvo::agents::test_support::MemorySession;
using zelvo::test_support::ScriptedProvider;

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.restart();
  io.run();
  return std::move(*out);
}

// Services over a sessions.db in a fresh directory, with one provider kind "scripted".
struct Bench {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zelvo-turn-bench-" + std::to_string(::getpid()));
  boost::asio::io_context io;
  std::shared_ptr<zelvo::session::SessionStore> store;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>("scripted");
  std::shared_ptr<AgentServices> services = std::make_shared<AgentServices>();

  explicit Bench(std::size_t capacity = 100) {
    std::filesystem::create_directories(dir);
    store = std::make_shared<zelvo::session::SessionStore>(dir / "data");
    auto registry = std::make_shared<zelvo::providers::ProviderRegistry>();
    zelvo::providers::ProviderRegistryEntry entry;
    entry.metadata.name = "scripted";
    entry.constructor = [p = provider](std::vector<zelvo::config::ExtensionConfig>,
                                       std::optional<std::filesystem::path>,
                                       std::optional<zelvo::providers::ProviderTlsConfig>,
                                       bool) -> zelvo::providers::ProviderCreation {
      co_return p;
    };
    registry->insert_entry(std::move(entry));
    services->store = store;
    services->runtime = std::make_shared<SessionRuntime>(capacity);
    services->provider_manager = std::make_shared<ProviderManager>(store, zelvo::config::Config::global(), registry);
    services->inspection_chain = new_tool_inspection_chain(zelvo::security::security_inspectors(), nullptr);
    services->turn_settings = TurnSettings{};
    services->disable_session_naming = true;
    services->extension_starter = zelvo::agents::starter_from_client_factory(
        [](const zelvo::config::ExtensionConfig& c)
            -> boost::asio::awaitable<std::expected<std::shared_ptr<zelvo_mcp::ExtensionClient>, std::string>> {
          co_return std::unexpected("no extension " + c.name());
        });
    services->executor = io.get_executor();
  }
  ~Bench() {
    services.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string new_session() {
    auto created = run(io, zelvo::session::create_session(*store, dir, "bench", zelvo::session::SessionType::User,
                                                          zelvo::config::ZelvoMode::Auto));
    auto update = zelvo::session::session_update_provider_name(zelvo::session::new_session_update(store, created->id),
                                                               "scripted");
    pt::ModelConfig model;
    model.model_name = "scripted-model";
    update = zelvo::session::session_update_model_config(std::move(update), model);
    (void)run(io, zelvo::session::apply_session_update(std::move(update)));
    return created->id;
  }

  boost::asio::awaitable<bool> turn(std::string session_id) {
    auto message = pt::with_text(pt::new_user_message(), "hi");
    // Named locals: braced temporaries in a co_await expression are miscompiled by g++ 12.
    SessionConfig config{session_id, {}, {}};
    zelvo_common::CancellationToken cancel;
    auto started = co_await start_turn(services, std::move(message), std::move(config), std::move(cancel));
    if (!started) co_return false;
    bool ok = true;
    while (auto item = co_await (*started)->next()) ok = ok && item->has_value();
    co_return ok;
  }
};

// One turn on a new session each time, so that the figure does not grow with the conversation
// earlier iterations left behind.
void BM_StartTurnStored(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    state.PauseTiming();
    const auto id = bench.new_session();
    bench.provider->push_text("hello");
    state.ResumeTiming();
    if (!run(bench.io, zelvo_common::session_context_scope(id, bench.turn(id)))) state.SkipWithError("turn failed");
  }
}
BENCHMARK(BM_StartTurnStored)->Unit(benchmark::kMicrosecond);

// A whole turn on a session that already holds state.range(0) stored messages, as a session in
// use sees it: the same session turn after turn. Between turns (outside the timing) the turn's
// own messages are cut off again through the store, so every turn meets the same history. The
// counters are the store's work per turn.
void BM_StartTurnWithHistory(benchmark::State& state) {
  Bench bench;
  bench.provider->record_messages = false;
  const auto id = bench.new_session();
  auto history = zelvo_testing::sample_conversation(static_cast<int>(state.range(0)));
  constexpr std::int64_t kHistoryStart = 1'600'000'000;
  for (std::size_t i = 0; i < history.size(); ++i) history[i].created = kHistoryStart + static_cast<std::int64_t>(i);
  const std::int64_t turn_start = kHistoryStart + static_cast<std::int64_t>(history.size());
  if (!run(bench.io, zelvo::session::replace_conversation(*bench.store, id, history)))
    return state.SkipWithError("filling failed");
  zelvo::session::StoreCounters work;
  for (auto _ : state) {
    state.PauseTiming();
    if (!run(bench.io, zelvo::session::truncate_conversation(*bench.store, id, turn_start)))
      return state.SkipWithError("cutting back failed");
    bench.provider->push_text("hello");
    const auto before = zelvo::session::store_counters();
    state.ResumeTiming();
    if (!run(bench.io, zelvo_common::session_context_scope(id, bench.turn(id)))) state.SkipWithError("turn failed");
    state.PauseTiming();
    const auto spent = zelvo::session::store_counters() - before;
    work.statements += spent.statements;
    work.commits += spent.commits;
    work.handoffs += spent.handoffs;
    work.decoded_messages += spent.decoded_messages;
    state.ResumeTiming();
  }
  const auto per_turn = [&](std::uint64_t n) {
    return benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
  };
  state.counters["statements"] = per_turn(work.statements);
  state.counters["commits"] = per_turn(work.commits);
  state.counters["handoffs"] = per_turn(work.handoffs);
  state.counters["decoded_messages"] = per_turn(work.decoded_messages);
}
BENCHMARK(BM_StartTurnWithHistory)->Arg(10)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The reply machine alone over an in-memory session: the model-call operation with the default
// preparation and an instant provider, so the figure is the machine's own cost per turn.
void BM_ReplyMachineTurnInMemory(benchmark::State& state) {
  boost::asio::io_context io;
  auto provider = std::make_shared<ScriptedProvider>("scripted");
  pt::ModelConfig model;
  model.model_name = "scripted-model";
  for (auto _ : state) {
    provider->push_text("hello");
    zelvo_common::CancellationToken cancel;
    ReplyMachine machine({OperationEntry::model(std::make_shared<InferenceOperation>(
                             model, provider, std::make_shared<DefaultInferencePreparation>()))},
                         cancel);
    MemorySession session({pt::with_text(pt::new_user_message(), "hi")});
    const bool ok = run(io, [&]() -> boost::asio::awaitable<bool> {
      auto executor = co_await boost::asio::this_coro::executor;
      auto [tx, rx] = zelvo_common::make_unbounded_channel<AgentEvent>(executor);
      StepContext ctx{tx, cancel, std::make_shared<zelvo::tracing::Span>("turn", std::initializer_list<std::string_view>{})};
      auto result = co_await machine.run_steps(session, ctx);
      co_return result.has_value() && session.conversation().size() == 2;
    }());
    if (!ok) state.SkipWithError("turn failed");
  }
}
BENCHMARK(BM_ReplyMachineTurnInMemory)->Unit(benchmark::kMicrosecond);

// The heap an idle session keeps once its turn has ended: runtime entry, confirmation entry,
// provider slot, extension manager.
void BM_IdleSessionMemory(benchmark::State& state) {
  const auto sessions = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Bench bench(sessions + 1);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < sessions; ++i) ids.push_back(bench.new_session());
    // Warm every path once so that one-time allocations are not counted.
    bench.provider->push_text("warm");
    (void)run(bench.io, zelvo_common::session_context_scope(ids[0], bench.turn(ids[0])));
    ::malloc_trim(0);
    const auto before = ::mallinfo2().uordblks;
    for (std::size_t i = 1; i < sessions; ++i) {
      bench.provider->push_text("hello");
      (void)run(bench.io, zelvo_common::session_context_scope(ids[i], bench.turn(ids[i])));
    }
    const auto after = ::mallinfo2().uordblks;
    state.counters["bytes_per_idle_session"] =
        static_cast<double>(after > before ? after - before : 0) / static_cast<double>(sessions - 1);
  }
}
BENCHMARK(BM_IdleSessionMemory)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
