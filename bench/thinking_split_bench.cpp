// Thinking-tag splitting: 100 KB of hostile '<' runs split whole, and a reply with thinking tags
// streamed in small chunks.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "zelvo-provider-types/thinking_split.hpp"

namespace {

using namespace zelvo_provider_types;

std::string repeated(std::string_view unit, std::size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  return out;
}

void split_whole(benchmark::State& state, std::string_view unit) {
  const std::string text = repeated(unit, 100 * 1024);
  for (auto _ : state) {
    auto out = split_thinking_text(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_SplitThinkingLessThanRun(benchmark::State& state) { split_whole(state, "<"); }
void BM_SplitThinkingOpenNameRun(benchmark::State& state) { split_whole(state, "<thin"); }
void BM_SplitThinkingShortNameRun(benchmark::State& state) { split_whole(state, "<t"); }
BENCHMARK(BM_SplitThinkingLessThanRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitThinkingOpenNameRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitThinkingShortNameRun)->Unit(benchmark::kMillisecond);

// About 1 MB of reply with a thinking section every few hundred bytes, pushed in chunks of
// state.range(0) bytes, as a stream delivers it.
void BM_ThinkingSplitterStream(benchmark::State& state) {
  const std::string text = repeated(
      "<think>Weigh 1 < 2 and the <b>bold</b> case.</think>The answer is 42, says the model, "
      "which writes a longer paragraph after its reasoning so that visible text dominates. ",
      1024 * 1024);
  const auto chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    ThinkingTagSplitter splitter;
    std::size_t emitted = 0;
    for (std::size_t at = 0; at < text.size(); at += chunk) {
      auto out = splitter.push(std::string_view(text).substr(at, chunk));
      emitted += out.visible.size() + out.thinking.size();
    }
    emitted += splitter.finish().visible.size();
    benchmark::DoNotOptimize(emitted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ThinkingSplitterStream)->Arg(16)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
