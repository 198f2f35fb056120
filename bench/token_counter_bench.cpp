// Token counting: a 100 KB mixed text uncached and cached, a 100 KB run of one letter, a short
// cached text, and building the o200k_base encoder from the linked-in vocabulary; 1 MiB of
// English and code counted and encoded (the text bench/o200k_peer.mjs measures the peer on), and
// runs of one character many megabytes long.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zelvo-context-management/bpe_encoder.hpp"
#include "zelvo-context-management/token_counter.hpp"

namespace {

using namespace zelvo_context_management;

// Builds a fixed text of about `size` bytes by cycling through the parts, cutting the result to
// length and trimming it back to a character boundary. Nothing in it is random, so every run
// measures the same bytes.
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
  // There are six parts and 7 % 6 is 1, so the index simply steps 0, 1, 2, 3, 4, 5, 0 and so on. A
  // part count that shares the factor 7 would leave some parts out.
  for (std::size_t i = 0; out.size() < size; ++i) out += parts[(i * 7) % std::size(parts)];
  out.resize(size);
  // Keep the text valid UTF-8 after the cut.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  // With the continuation bytes gone, a lead byte at the end has lost its character and goes too.
  // This also removes a character that was complete: E4 B8 AD loses AD and B8 above, then E4 here.
  // The result is therefore up to four bytes shorter than `size`.
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

void BM_CountTokens100KbUncached(benchmark::State& state) {
  auto text = mixed_text(100 * 1024);
  auto encoder = shared_o200k_encoder();
  std::size_t tokens = 0;
  // Each iteration makes its own counter, so no count from the iteration before can be reused. The
  // encoder is fetched before the loop, which keeps its construction out of the timing.
  for (auto _ : state) {
    TokenCounter counter(encoder);
    tokens = counter.count_tokens(text);
    benchmark::DoNotOptimize(tokens);
  }
  // Uses the real length, since the trimmed text may fall short of 100 KB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_CountTokens100KbUncached)->Unit(benchmark::kMillisecond);

void BM_CountTokens100KbCached(benchmark::State& state) {
  auto text = mixed_text(100 * 1024);
  TokenCounter counter(shared_o200k_encoder());
  // Counts once before timing starts, so that even the first timed iteration meets a text this
  // counter has already seen.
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
  // 102400 equal letters give a text without a single word boundary.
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
    // The encoder lives inside the loop body, so the time covers its destruction as well as its
    // construction.
    auto encoder = BpeEncoder::from_compressed(bundled_o200k_vocabulary());
    benchmark::DoNotOptimize(encoder);
  }
}
BENCHMARK(BM_BuildEncoder)->Unit(benchmark::kMillisecond);

// Reads the raw bytes, with no newline translation. A path that cannot be opened gives an empty
// string, not an error.
std::string file_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file named by ZELVO_TOKEN_TEXT (see bench/o200k_peer.mjs), else 1 MiB of the mixed text.
const std::string& english_and_code() {
  // Initialized on the first call and kept, so the counting and the encoding benchmark work on the
  // same bytes, and the file is read before either timed loop starts.
  static const std::string text = [] {
    const char* path = std::getenv("ZELVO_TOKEN_TEXT");
    return path != nullptr ? file_text(path) : mixed_text(1 << 20);
  }();
  return text;
}

void BM_CountTokensEnglishAndCode(benchmark::State& state) {
  const auto& text = english_and_code();
  auto encoder = shared_o200k_encoder();
  std::size_t tokens = 0;
  for (auto _ : state) {
    TokenCounter counter(encoder);
    tokens = counter.count_tokens(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // Items are tokens here, so the reported item rate is tokens per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tokens));
}
BENCHMARK(BM_CountTokensEnglishAndCode)->Unit(benchmark::kMillisecond);

void BM_EncodeEnglishAndCode(benchmark::State& state) {
  const auto& text = english_and_code();
  auto encoder = shared_o200k_encoder();
  // Encoded once outside the timing, both for the comparison below and for the token total at the
  // end.
  auto ids = encoder->encode(text);
  // ZELVO_TOKEN_IDS names the peer's ids of the same text, little-endian 32-bit.
  if (const char* path = std::getenv("ZELVO_TOKEN_IDS")) {
    auto bytes = file_text(path);
    // The division drops an incomplete last id: 10 bytes give 2 ids. The elements start at zero,
    // which the |= below relies on.
    std::vector<std::uint32_t> expected(bytes.size() / 4);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The cast to unsigned char stops a byte of 0x80 or more from being sign-extended over the
      // higher bits. The bytes 01 02 00 00 give 1 + (2 << 8) = 513.
      for (int b = 0; b < 4; ++b) expected[i] |= std::uint32_t{static_cast<unsigned char>(bytes[i * 4 + b])} << (8 * b);
    }
    if (ids != expected) {
      // Marks the run as failed and leaves before the loop, so no speed is reported for wrong ids.
      state.SkipWithError("the ids differ from ZELVO_TOKEN_IDS");
      return;
    }
  }
  for (auto _ : state) {
    auto out = encoder->encode(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ids.size()));
}
BENCHMARK(BM_EncodeEnglishAndCode)->Unit(benchmark::kMillisecond);

// A run of one character as one text: args are the character and the size in MiB.
void BM_CountTokensOneCharacterRun(benchmark::State& state) {
  // Shifting by 20 turns MiB into bytes: 10 becomes 10485760.
  std::string text(static_cast<std::size_t>(state.range(1)) << 20, static_cast<char>(state.range(0)));
  auto encoder = shared_o200k_encoder();
  // Asks the encoder directly, without a TokenCounter, so each iteration counts the whole run.
  for (auto _ : state) benchmark::DoNotOptimize(encoder->count(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// The benchmark library prints arguments as numbers, so on an ASCII platform these runs appear as
// /61/10 and /120/50.
BENCHMARK(BM_CountTokensOneCharacterRun)->Args({'=', 10})->Args({'x', 50})->Unit(benchmark::kMillisecond);

}  // namespace
