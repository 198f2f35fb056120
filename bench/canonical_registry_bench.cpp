#include <benchmark/benchmark.h>

#include "zelvo-provider-types/bundled_model_data.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo-provider-types/model_name_normalizer.hpp"

namespace {

using namespace zelvo_provider_types;

// What the first use of the registry costs: decompress, parse and index the bundled catalogue.
void BM_LoadBundledCanonicalRegistry(benchmark::State& state) {
  for (auto _ : state) {
    auto registry = load_bundled_canonical_registry();
    if (!registry) state.SkipWithError(registry.error().full_text().c_str());
    benchmark::DoNotOptimize(registry);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bundled_canonical_models_zstd().size()));
}
BENCHMARK(BM_LoadBundledCanonicalRegistry)->Unit(benchmark::kMillisecond);

// A lookup on the loaded process-wide registry, for a direct hit, a hosting provider that walks
// most of the name forms, and a miss that walks all of them.
void BM_CanonicalModelLookup(benchmark::State& state, const char* provider, const char* model) {
  if (!canonical_registry()) state.SkipWithError("registry did not load");
  for (auto _ : state) {
    auto record = canonical_model_lookup(provider, model);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK_CAPTURE(BM_CanonicalModelLookup, direct, "anthropic", "claude-opus-4-1-20250805")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CanonicalModelLookup, hosting, "databricks", "databricks-claude-opus-4-1")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CanonicalModelLookup, miss, "openrouter", "vendor/unknown-model:free")
    ->Unit(benchmark::kMicrosecond);

void BM_NormalizeModelName(benchmark::State& state) {
  for (auto _ : state) {
    auto name = normalize_model_name("claude-haiku-4-5-20251001");
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_NormalizeModelName);

}  // namespace
