#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zelvo-provider-types/conversation_fixup.hpp"
#include "zelvo-provider-types/message_json.hpp"

#include "testing/conversations/sample_conversation.hpp"

namespace {

using namespace zelvo_provider_types;
using zelvo_testing::conversation_text;
using zelvo_testing::sample_conversation;

void BM_WriteConversationJson(benchmark::State& state) {
  auto messages = sample_conversation(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = conversation_text(messages);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteConversationJson)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ReadConversationJson(benchmark::State& state) {
  auto text = conversation_text(sample_conversation(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto parsed = zelvo_common::read_from_text(text, [](const zelvo_common::JsonNode& n) {
      return zelvo_common::read_list<Message>(n, read_message);
    });
    if (!parsed) state.SkipWithError(parsed.error().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadConversationJson)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_FixConversation(benchmark::State& state) {
  auto messages = sample_conversation(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = messages;
    state.ResumeTiming();
    auto fixed = fix_conversation(std::move(copy));
    benchmark::DoNotOptimize(fixed);
    // Freeing the messages is not the repair's work, and at 40,000 messages it is most of it.
    state.PauseTiming();
    fixed = {};
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
  // Per message: flat when the repair is linear.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FixConversation)->Arg(625)->Arg(5'000)->Arg(40'000)->Unit(benchmark::kMillisecond)->Complexity();

// The same repair with the messages out of every cache, as they are when a model call comes
// after a network round trip, tools and other sessions' work. A warm run of a small conversation
// reads what the copy just wrote, a large one cannot: cold at every size, the figure per message
// shows what the repair itself costs as the conversation grows.
void BM_FixConversationCold(benchmark::State& state) {
  auto messages = sample_conversation(static_cast<int>(state.range(0)));
  // Twice the last-level cache of the machines we measure on, written over between runs.
  std::vector<char> evict(64 << 20);
  char round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = messages;
    std::fill(evict.begin(), evict.end(), ++round);
    benchmark::ClobberMemory();
    state.ResumeTiming();
    auto fixed = fix_conversation(std::move(copy));
    benchmark::DoNotOptimize(fixed);
    state.PauseTiming();
    fixed = {};
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(evict.data());
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FixConversationCold)->Arg(625)->Arg(5'000)->Arg(40'000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

namespace {
void BM_BuildConversationValue(benchmark::State& state) {
  auto messages = sample_conversation(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    zelvo_common::ValueJsonWriter w;
    w.begin_array();
    for (const auto& m : messages) write_json(w, m);
    w.end_array();
    auto value = w.take();
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_BuildConversationValue)->Arg(10000)->Unit(benchmark::kMillisecond);
}  // namespace
