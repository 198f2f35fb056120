/*
 * Measures JSON parsing on two inputs: an array of small generated objects and a stored
 * conversation of several megabytes. Both texts are made before the timed loops, so their
 * construction is not counted. The conversation is built once per process and shared by two
 * benchmarks, one stopping at the tree and the other going on to typed messages, which lets the
 * cost of reading the records be judged by comparison. Throughput is given in bytes of input text.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-provider-types/message_json.hpp"

#include "testing/conversations/sample_conversation.hpp"

namespace {

// Gives one JSON array with as many objects as asked for. The comma goes before each object but
// the first, so 0 yields [] and no count leaves a trailing comma.
std::string sample_document(int members) {
  std::string s = "[";
  for (int i = 0; i < members; ++i) {
    if (i) s += ',';
    s += R"({"type":"text","text":"The quick brown fox jumps over the lazy dog )" + std::to_string(i) +
         R"(","n":12345,"f":1.5,"ok":true})";
  }
  s += "]";
  return s;
}

void BM_ParseJsonTree(benchmark::State& state) {
  auto doc = sample_document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto t = zelvo_common::parse_json_tree(doc);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseJsonTree)->Arg(10000);

// About 4.65 MB of stored conversation. When ZELVO_BENCH_CONVERSATION names a file, the text is
// also written there, for the peer script (bench/json_parse_peer.mjs) to read the same bytes.
const std::string& session_text() {
  static const std::string text = [] {
    auto t = zelvo_testing::conversation_text(zelvo_testing::working_session(1350));
    // An empty variable counts as unset. The stream is a temporary, so the file is closed at the
    // end of that statement, before any benchmark gets the text.
    if (const char* path = std::getenv("ZELVO_BENCH_CONVERSATION"); path != nullptr && *path != '\0') {
      std::ofstream(path, std::ios::binary) << t;
    }
    return t;
  }();
  return text;
}

void BM_ParseSessionTree(benchmark::State& state) {
  const auto& text = session_text();
  std::size_t tree_bytes = 0;
  for (auto _ : state) {
    auto t = zelvo_common::parse_json_tree(text);
    if (!t) {
      state.SkipWithError(t.error().message.c_str());
      // SkipWithError does not leave the loop body by itself; without the break, the next line
      // would dereference a failed result.
      break;
    }
    tree_bytes = t->arena().capacity();
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["tree_bytes"] = static_cast<double>(tree_bytes);
}
BENCHMARK(BM_ParseSessionTree)->Unit(benchmark::kMillisecond);

// The tree and the message records read from it.
void BM_ReadSessionMessages(benchmark::State& state) {
  const auto& text = session_text();
  for (auto _ : state) {
    auto messages = zelvo_common::read_from_text(text, [](const zelvo_common::JsonNode& n) {
      return zelvo_common::read_list<zelvo_provider_types::Message>(n, zelvo_provider_types::read_message);
    });
    if (!messages) state.SkipWithError(messages.error().c_str());
    benchmark::DoNotOptimize(messages);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadSessionMessages)->Unit(benchmark::kMillisecond);

}  // namespace
