// Token counting: a 100 KB mixed text uncached and cached, a 100 KB run of one letter, a short
// cached text, and building the o200k_base encoder from the linked-in vocabulary.

#include <benchmark/benchmark.h>

#include <string>

#include "zelvo-context-management/bpe_encoder.hpp"
#include "zelvo-context-management/token_counter.hpp"

namespace {

using namespace zelvo_context_management;

std::string mixed_text(std::size_t size) {
  static const char* const parts[] = {
      "The quick brown fox jumps over the lazy dog. It's what they'd've said, isn't it? ",
      "fn main() {\n    let xs: Vec<u32> = (0..10).map(|i| i * 2).collect();\n    println!(\"{:?}\", xs);\n}\n",
      "中文文本，包括标点符号。日本語のテキストです。한국어 텍스트입니다. ",
      "{\"key\": \"value\", \"n\": 12345, \"arr\": [true, false, null]}\n",
      "    indented line with trailing spaces   \n\n",
      "Numbers 3.14159 2024-01-31 10:45:00 and emoji 🙂🎉👍🏽 ",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) out += parts[(i * 7) % std::size(parts)];
  out.resize(size);
  // Keep the text valid UTF-8 after the cut.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

void BM_CountTokens100KbUncached(benchmark::State& state) {
  auto text = mixed_text(100 * 1024);
  auto encoder = shared_o200k_encoder();
  std::size_t tokens = 0;
  for (auto _ : state) {
    TokenCounter counter(encoder);
    tokens = counter.count_tokens(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_CountTokens100KbUncached)->Unit(benchmark::kMillisecond);

void BM_CountTokens100KbCached(benchmark::State& state) {
  auto text = mixed_text(100 * 1024);
  TokenCounter counter(shared_o200k_encoder());
  counter.count_tokens(text);
  for (auto _ : state) benchmark::DoNotOptimize(counter.count_tokens(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountTokens100KbCached)->Unit(benchmark::kMicrosecond);

void BM_CountTokensShortCached(benchmark::State& state) {
  std::string text = "The quick brown fox jumps over the lazy dog.";
  TokenCounter counter(shared_o200k_encoder());
  counter.count_tokens(text);
  for (auto _ : state) benchmark::DoNotOptimize(counter.count_tokens(text));
}
BENCHMARK(BM_CountTokensShortCached);

void BM_CountTokens100KbOneLetterUncached(benchmark::State& state) {
  std::string text(100 * 1024, 'a');
  auto encoder = shared_o200k_encoder();
  for (auto _ : state) {
    TokenCounter counter(encoder);
    benchmark::DoNotOptimize(counter.count_tokens(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountTokens100KbOneLetterUncached)->Unit(benchmark::kMillisecond);

void BM_BuildEncoder(benchmark::State& state) {
  for (auto _ : state) {
    auto encoder = BpeEncoder::from_compressed(bundled_o200k_vocabulary());
    benchmark::DoNotOptimize(encoder);
  }
}
BENCHMARK(BM_BuildEncoder)->Unit(benchmark::kMillisecond);

}  // namespace
