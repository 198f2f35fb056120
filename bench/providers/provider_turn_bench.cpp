// A whole model call through a provider against the loopback model service: the time from the
// call to the first streamed item with a long conversation, which is what the provider itself
// adds to the service's own time to first token (the double answers at once).

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/conversations/sample_conversation.hpp"
#include "testing/model_service_double.hpp"
#include "zelvo-providers/api_client.hpp"
#include "zelvo-providers/openai_family/openai_compatible.hpp"

namespace {

namespace asio = boost::asio;
namespace pt = zelvo_provider_types;
using namespace std::chrono_literals;

void BM_CompatibleTurnFirstItem(benchmark::State& state) {
  zelvo_testing::ModelServiceDouble service;
  zelvo_testing::chat::StreamScript script;
  script.text = {"The answer", " is short."};
  script.usage = zelvo_testing::TokenUsage{.input = 1000, .output = 4};
  service.route("POST", "/chat/completions", script.reply());
  auto client = zelvo_providers::api_client_with_timeout(service.base_url(), zelvo_providers::ApiAuth::bearer_token("k"), 60s);
  zelvo_providers::OpenAiCompatibleProvider provider(std::move(*client), "bench", "", true);
  const auto messages = zelvo_testing::sample_conversation(static_cast<int>(state.range(0)));
  const pt::ModelConfig model = pt::bare_model_config("bench-model");

  asio::io_context io;
  for (auto _ : state) {
    std::chrono::steady_clock::duration to_first{};
    auto run = [&]() -> asio::awaitable<std::size_t> {
      const auto start = std::chrono::steady_clock::now();
      auto stream = co_await provider.stream(model, "You are a helpful assistant.", messages, {});
      if (!stream) co_return 0;
      auto first = co_await (*stream)->next();
      to_first = std::chrono::steady_clock::now() - start;
      std::size_t n = first && *first ? 1 : 0;
      // Drain, so the connection goes back to the pool as a real turn leaves it.
      while (auto item = co_await (*stream)->next()) ++n;
      co_return n;
    };
    // The HTTP client answers from its own thread: keep the context running until the turn ends.
    auto done = asio::co_spawn(io, run(), asio::use_future);
    auto guard = asio::make_work_guard(io);
    io.restart();
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(50));
    benchmark::DoNotOptimize(done.get());
    state.SetIterationTime(std::chrono::duration<double>(to_first).count());
  }
  state.counters["messages"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_CompatibleTurnFirstItem)->Arg(100)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
