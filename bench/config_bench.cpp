// get_param re-reads and parses every configuration file on each call (values are never cached),
// so its cost is that of a small config.yaml read, parsed and merged.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "platform/environment.hpp"
#include "zelvo/config/config.hpp"

namespace {

// The file benchmark looks up ZELVO_RECIPE_GITHUB_REPO, so that key has to stay in this text.
constexpr const char* kConfigYaml = R"(ZELVO_PROVIDER: anthropic
ZELVO_MODEL: claude-sonnet-4-5
ZELVO_MODE: smart_approve
ZELVO_TEMPERATURE: 0.7
ZELVO_MAX_TOKENS: 8192
ZELVO_CACHE_TTL: 1h
ZELVO_RECIPE_GITHUB_REPO: team/recipes
OLLAMA_HOST: localhost
extensions:
  developer:
    enabled: true
    type: builtin
    name: developer
    description: Code editing and shell access
    display_name: Developer
    timeout: 300
    bundled: true
  memory:
    enabled: false
    type: builtin
    name: memory
    description: Remembers facts across sessions
    timeout: 300
providers:
  anthropic:
    enabled: true
    model: claude-sonnet-4-5
    configured: true
plugins:
  review: {enabled: true}
)";

struct BenchDir {
  std::filesystem::path dir;
  BenchDir() {
    std::random_device rd;
    // The random suffix, padded to eight hex digits, keeps concurrent runs out of each other's
    // directory.
    dir = std::filesystem::temp_directory_path() / fmt::format("zelvo-bench-{:08x}", rd());
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the whole text is written
    // before a Config reads it.
    std::ofstream(dir / "config.yaml") << kConfigYaml;
  }
  ~BenchDir() {
    // With an error_code, a failed removal is ignored instead of throwing from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_GetParamFromFile(benchmark::State& state) {
  BenchDir d;
  // Keeps a variable of this name in the caller's environment from answering in place of the file.
  platform::ScopedEnv unset("ZELVO_RECIPE_GITHUB_REPO", std::nullopt);
  // BenchDir never creates the first path, so the lookup also covers a configuration file that is
  // absent.
  zelvo::config::Config config({d.dir / "machine-missing.yaml", d.dir / "config.yaml"});
  for (auto _ : state) {
    auto v = config.get_param<std::string>("ZELVO_RECIPE_GITHUB_REPO");
    if (!v) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_GetParamFromFile);

void BM_GetParamFromEnvironment(benchmark::State& state) {
  BenchDir d;
  // Same text as in the file, so both benchmarks yield an equal string and differ in its source.
  platform::ScopedEnv set("ZELVO_RECIPE_GITHUB_REPO", "team/recipes");
  zelvo::config::Config config({d.dir / "config.yaml"});
  for (auto _ : state) {
    auto v = config.get_param<std::string>("ZELVO_RECIPE_GITHUB_REPO");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_GetParamFromEnvironment);

}  // namespace
