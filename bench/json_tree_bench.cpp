#include <benchmark/benchmark.h>

#include <string>

#include "zelvo-common/json_tree.hpp"

namespace {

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

}  // namespace
