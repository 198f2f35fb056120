#include "zelvo/providers/builtin_constructors.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo-providers/azure_foundry/azure_foundry_provider.hpp"
#include "zelvo-providers/openai/openai_provider.hpp"
#include "zelvo-providers/openrouter/openrouter_provider.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/providers/builtin_constructor.hpp"
#include "zelvo/providers/defs/def_support.hpp"

namespace zelvo::providers {

namespace {

using AnyProvider = std::shared_ptr<zelvo_provider_types::Provider>;

// The text is the coroutine's own copy: nothing refers back to the constructor.
BuiltinRoutineResult<AnyProvider> fail_with(std::string text) { co_return std::unexpected(std::move(text)); }

// The providers read their settings (and secrets), so they are built on the blocking threads.
BuiltinRoutineResult<std::shared_ptr<zelvo_providers::OpenAiProvider>> create_openai(
    std::vector<config::ExtensionConfig>, std::optional<ProviderTlsConfig> tls) {
  auto build = [tls = std::move(tls)]()
      -> std::expected<std::shared_ptr<zelvo_providers::OpenAiProvider>, std::string> {
    auto made = zelvo_providers::openai_provider_create(config::Config::global(), tls);
    if (!made) return std::unexpected(std::move(made.error().message));
    return std::move(*made);
  };
  auto made = co_await zelvo_common::run_blocking(std::move(build));
  co_return made;
}

BuiltinRoutineResult<std::shared_ptr<zelvo_providers::OpenRouterProvider>> create_openrouter(
    std::vector<config::ExtensionConfig>, std::optional<ProviderTlsConfig> tls) {
  auto build = [tls = std::move(tls)] {
    return zelvo_providers::openrouter_provider_from_config(config::Config::global(), tls);
  };
  auto made = co_await zelvo_common::run_blocking(std::move(build));
  co_return made;
}

BuiltinRoutineResult<std::shared_ptr<zelvo_providers::AzureFoundryProvider>> create_azure_foundry(
    std::vector<config::ExtensionConfig>, std::optional<ProviderTlsConfig> tls) {
  auto build = [tls = std::move(tls)] {
    return zelvo_providers::azure_foundry_provider_new(config::Config::global(), tls);
  };
  auto made = co_await zelvo_common::run_blocking(std::move(build));
  co_return made;
}

template <class R>
ProviderConstructor one_routine(BuiltinRoutineResult<R> (*routine)(std::vector<config::ExtensionConfig>,
                                                                     std::optional<ProviderTlsConfig>)) {
  return builtin_constructor_body(builtin_routines_one<R>(routine));
}

using Factory = ProviderConstructor (*)();

// The kinds whose provider this build contains.
const std::map<std::string, Factory, std::less<>>& available_constructors() {
  static const std::map<std::string, Factory, std::less<>> table = {
      {"openai", [] { return one_routine(create_openai); }},
      {"openrouter", [] { return one_routine(create_openrouter); }},
      {"azure_foundry", [] { return one_routine(create_azure_foundry); }},
  };
  return table;
}

}  // namespace

ProviderConstructor unavailable_provider_constructor(std::string_view display_name) {
  return builtin_constructor_body(builtin_routines_one<AnyProvider>(
      [text = provider_not_available_text(display_name)](std::vector<config::ExtensionConfig>,
                                                         std::optional<ProviderTlsConfig>) { return fail_with(text); }));
}

ProviderConstructor builtin_constructor_for(const ProviderMetadata& metadata) {
  const auto& table = available_constructors();
  if (auto found = table.find(metadata.name); found != table.end()) return found->second();
  return unavailable_provider_constructor(metadata.display_name);
}

}  // namespace zelvo::providers
