#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "zelvo/providers/builtin_constructor.hpp"
#include "zelvo/providers/init.hpp"

namespace {

using namespace zelvo::providers;
namespace pt = zelvo_provider_types;

// A provider that only has a name: what creation costs apart from the kind's own set-up.
class NamedProvider final : public pt::Provider {
 public:
  explicit NamedProvider(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  pt::ProviderResult<pt::MessageStreamPtr> stream(const pt::ModelConfig&, std::string_view, std::span<const pt::Message>,
                                                  std::span<const pt::mcp::Tool>) const override {
    co_return std::unexpected(pt::ProviderError::request_failed("not a model"));
  }

 private:
  std::string name_;
};

ProviderConstructor named_constructor(std::string name) {
  BuiltinRoutine<std::unique_ptr<NamedProvider>> routine =
      [name](std::vector<zelvo::config::ExtensionConfig>,
             std::optional<ProviderTlsConfig>) -> BuiltinRoutineResult<std::unique_ptr<NamedProvider>> {
    co_return std::make_unique<NamedProvider>(name);
  };
  return builtin_constructor_body(builtin_routines_one(routine));
}

ProviderRegistryEntry entry_named(std::string name) {
  ProviderRegistryEntry entry;
  entry.metadata.name = name;
  entry.metadata.display_name = name;
  entry.metadata.description = "A provider kind of the benchmark";
  entry.constructor = named_constructor(name);
  return entry;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) { out.emplace(std::move(value)); });
  io.run();
  return std::move(*out);
}

// The first start-up of the process, the one a program pays: the bundled model catalogue is
// loaded and the kinds' model lists are worked out here. Runs once, before the others.
void BM_RegistryFirstStartupInProcess(benchmark::State& state) {
  for (auto _ : state) {
    auto registry = start_provider_registry(default_registry_startup_steps());
    if (!registry) state.SkipWithError(registry.error().c_str());
    benchmark::DoNotOptimize(registry);
  }
}
BENCHMARK(BM_RegistryFirstStartupInProcess)->Iterations(1)->Unit(benchmark::kMicrosecond);

// Start-up with the registration steps this build has (TLS settings of the process
// configuration included), through a fresh cell each time.
void BM_RegistryStartupDefaultSteps(benchmark::State& state) {
  for (auto _ : state) {
    ProviderRegistryCell cell(default_registry_startup_steps());
    auto registry = run(cell.get());
    if (!registry) state.SkipWithError(registry.error().c_str());
    benchmark::DoNotOptimize(registry);
  }
}
BENCHMARK(BM_RegistryStartupDefaultSteps)->Unit(benchmark::kMicrosecond);

// The same steps run in place, without the hand-over to the blocking threads: the work itself.
void BM_RegistryStartupStepsInPlace(benchmark::State& state) {
  const auto steps = default_registry_startup_steps();
  for (auto _ : state) {
    auto registry = start_provider_registry(steps);
    if (!registry) state.SkipWithError(registry.error().c_str());
    benchmark::DoNotOptimize(registry);
  }
}
BENCHMARK(BM_RegistryStartupStepsInPlace)->Unit(benchmark::kMicrosecond);

// Start-up registering as many kinds as the program has (36 built-in, 53 declared), with nine
// cleanup hooks.
void BM_RegistryStartupWithEightyNineKinds(benchmark::State& state) {
  RegistryStartupSteps steps;
  steps.register_builtins = [](ProviderRegistry& registry) {
    for (int i = 0; i < 36; ++i) registry.insert_entry(entry_named("builtin_" + std::to_string(i)));
  };
  steps.cleanup_hooks = [] {
    std::vector<std::pair<std::string, ProviderCleanupHook>> hooks;
    for (int i = 0; i < 9; ++i) {
      hooks.emplace_back("builtin_" + std::to_string(i),
                         std::make_shared<const std::function<boost::asio::awaitable<std::expected<void, std::string>>()>>(
                             []() -> boost::asio::awaitable<std::expected<void, std::string>> { co_return std::expected<void, std::string>{}; }));
    }
    return hooks;
  };
  steps.register_declarative = [](ProviderRegistry& registry) -> RegistryResult<void> {
    for (int i = 0; i < 53; ++i) registry.insert_entry(entry_named("declared_" + std::to_string(i)));
    return {};
  };
  for (auto _ : state) {
    ProviderRegistryCell cell(steps);
    auto registry = run(cell.get());
    if (!registry) state.SkipWithError(registry.error().c_str());
    benchmark::DoNotOptimize(registry);
  }
}
BENCHMARK(BM_RegistryStartupWithEightyNineKinds)->Unit(benchmark::kMicrosecond);

// Every request after start-up: a check of the cell's flag.
void BM_RegistryGetAfterStartup(benchmark::State& state) {
  ProviderRegistryCell cell(RegistryStartupSteps{});
  run(cell.get());
  boost::asio::io_context io;
  for (auto _ : state) {
    boost::asio::co_spawn(io, cell.get(), [](std::exception_ptr, RegistryResult<SharedProviderRegistry> r) {
      benchmark::DoNotOptimize(r);
    });
    io.run();
    io.restart();
  }
}
BENCHMARK(BM_RegistryGetAfterStartup);

// One provider made through registry_entry_create of a built-in kind's constructor.
void BM_RegistryEntryCreate(benchmark::State& state) {
  auto entry = entry_named("ollama");
  boost::asio::io_context io;
  for (auto _ : state) {
    boost::asio::co_spawn(io, registry_entry_create(entry, {}), [](std::exception_ptr, auto made) {
      benchmark::DoNotOptimize(made);
    });
    io.run();
    io.restart();
  }
}
BENCHMARK(BM_RegistryEntryCreate);

}  // namespace
