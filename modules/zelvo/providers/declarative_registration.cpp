/*
 * Turns provider definitions held as data into registry entries, and later reloads them or runs
 * their clean-up. A definition is matched to a profile, which picks the template, builder and
 * configured check; its metadata is then derived and the entry inserted. The entry's constructor
 * and identity resolver share one unresolved copy of the definition and fill in configuration
 * values on a fresh copy at each use. The catalogue has to go in before the custom files, because
 * a later insert replaces an earlier entry of the same id. The refresh and clean-up overloads
 * without a registry await the process-wide one and pass it on.
 */
#include "zelvo/providers/declarative_registration.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-providers/catalogue/embedded_definitions.hpp"
#include "zelvo-providers/declarative/custom_providers.hpp"
#include "zelvo/providers/init.hpp"

namespace zelvo::providers {

using zelvo_providers::ProviderEngine;

namespace {

constexpr std::string_view kCustomPrefix = "custom_";

// The logger is made at the first call, so it does not depend on the order in which static objects
// of other files are initialised.
const auto& init_log() {
  static const auto logger = zelvo_common::log_target("zelvo::providers::init");
  return logger;
}

// Either match is enough: a definition named "my_hf" with the catalogue id "huggingface" counts as
// "huggingface".
bool named_or_catalogued(const DeclarativeProviderConfig& definition, std::string_view id) {
  return definition.name == id || definition.catalog_provider_id == id;
}

// The arguments after the name are required, secret, default value and primary: an API key is
// always a primary secret without a default, and only `required` varies.
ProviderConfigKey api_key(std::string_view name, bool required) {
  return zelvo_providers::config_key_new(name, required, true, std::nullopt, true);
}

// The callables of one entry. Each holds its own copy of the definition and of the engine code
// it calls, so the entry outlives the registration that made it.
struct DefinitionCallables {
  // Kept as registered, with its placeholders unresolved; resolved() works on a copy and never
  // changes it.
  DeclarativeProviderConfig definition;
  DeclarativeEngineProfile profile;
  DeclarativeEngines engines;

  // Resolves anew at each call, so a configuration value changed after registration is picked up
  // by the next provider built or identity asked for, without registering again.
  std::expected<DeclarativeProviderConfig, std::string> resolved() const {
    DeclarativeProviderConfig copy = definition;
    if (auto ok = engines.resolve(copy); !ok) return std::unexpected(std::move(ok.error()));
    return copy;
  }
};

// The engines read the configuration and its secrets while they build: off the io_context
// threads. A free function, so that nothing it needs lives in the caller's callable.
ProviderCreation construct_provider(std::shared_ptr<const DefinitionCallables> callables,
                                    std::optional<ProviderTlsConfig> tls) {
  // The closure owns the callables and the TLS settings, because it runs on another thread.
  // Resolution comes first, as construct takes a resolved definition, and its error ends the work
  // before any engine code runs.
  auto work = [callables = std::move(callables), tls = std::move(tls)]() -> std::expected<ProviderHandle, std::string> {
    auto definition = callables->resolved();
    if (!definition) return std::unexpected(std::move(definition.error()));
    return callables->engines.construct(callables->profile, *definition, tls);
  };
  auto made = co_await zelvo_common::run_blocking(std::move(work));
  co_return made;
}

// The call's extensions, working directory and probe flag mean nothing to a definition's engine.
ProviderConstructor definition_constructor(std::shared_ptr<const DefinitionCallables> callables) {
  return [callables = std::move(callables)](std::vector<config::ExtensionConfig>, std::optional<std::filesystem::path>,
                                            std::optional<ProviderTlsConfig> tls, bool) {
    // The pointer is copied, not moved, because the entry's constructor can be called again for
    // another provider.
    return construct_provider(callables, std::move(tls));
  };
}

}  // namespace

// Name and catalogue id count only for the OpenAI engine: an Ollama definition named "huggingface"
// still gets the Ollama profile. "huggingface" is tested first, so a definition named
// "ollama_cloud" with the catalogue id "huggingface" becomes HuggingFace.
DeclarativeEngineProfile declarative_engine_profile(const DeclarativeProviderConfig& definition) {
  switch (definition.engine) {
    case ProviderEngine::OpenAi:
      if (named_or_catalogued(definition, "huggingface")) return DeclarativeEngineProfile::HuggingFace;
      if (named_or_catalogued(definition, "ollama_cloud")) return DeclarativeEngineProfile::OllamaCloud;
      return DeclarativeEngineProfile::OpenAiCompatible;
    case ProviderEngine::Ollama:
      return DeclarativeEngineProfile::Ollama;
    case ProviderEngine::Anthropic:
      return DeclarativeEngineProfile::Anthropic;
  }
  return DeclarativeEngineProfile::OpenAiCompatible;
}

// Template keys matter only to custom definitions. Take a template of [HOST, secret A, secret B]:
// with requires_auth, no auth and the variable "MY_KEY" the result is [HOST, MY_KEY, B]; with
// requires_auth false it is [HOST, B]. Declared variables are then appended in their own order,
// without a check for names already in the list.
std::vector<ProviderConfigKey> declarative_config_keys(const DeclarativeProviderConfig& definition, ProviderType type,
                                                       std::vector<ProviderConfigKey> template_keys) {
  std::vector<ProviderConfigKey> keys;
  if (type == ProviderType::Custom) {
    keys = std::move(template_keys);
    auto secret = std::find_if(keys.begin(), keys.end(), [](const ProviderConfigKey& k) { return k.secret; });
    if (secret != keys.end()) {
      if (definition.requires_auth && !definition.auth) {
        // Replaced in place, so the key keeps its position in the list. It is optional here, while
        // a catalogue definition's key follows requires_auth.
        if (!definition.api_key_env.empty()) *secret = api_key(definition.api_key_env, false);
      } else {
        keys.erase(secret);
      }
    }
  } else if (!definition.api_key_env.empty()) {
    keys.push_back(api_key(definition.api_key_env, definition.requires_auth));
  }
  if (definition.env_vars) {
    for (const auto& variable : *definition.env_vars) {
      keys.push_back(zelvo_providers::config_key_new(variable.name, variable.required, variable.secret,
                                                     variable.default_value,
                                                     variable.primary.value_or(variable.required)));
    }
  }
  return keys;
}

ProviderMetadata declarative_provider_metadata(const DeclarativeProviderConfig& definition, ProviderType type,
                                               const ProviderMetadata& metadata_template) {
  ProviderMetadata metadata;
  metadata.name = definition.name;
  metadata.display_name = definition.display_name;
  // The fallback applies to both provider types: a display name "Acme" without a description gives
  // "Custom Acme provider".
  metadata.description = definition.description.value_or("Custom " + definition.display_name + " provider");
  metadata.known_models = definition.models;
  // The first listed model is the default, so the order in the definition matters. The test for an
  // empty list must stay, since front() on an empty vector is undefined.
  metadata.default_model = definition.models.empty() ? std::string() : definition.models.front().name;
  metadata.model_doc_link = definition.model_doc_link.value_or(metadata_template.model_doc_link);
  metadata.config_keys = declarative_config_keys(definition, type, metadata_template.config_keys);
  metadata.setup_steps = definition.setup_steps;
  metadata.setup = definition.setup;
  return metadata;
}

void register_declarative_provider(ProviderRegistry& registry, const DeclarativeProviderConfig& definition,
                                   ProviderType type, const DeclarativeEngines& engines) {
  const DeclarativeEngineProfile profile = declarative_engine_profile(definition);
  auto callables = std::make_shared<const DefinitionCallables>(DefinitionCallables{definition, profile, engines});

  ProviderRegistryEntry entry;
  // The metadata must be set before the configured check below, which copies its finished key
  // list.
  entry.metadata = declarative_provider_metadata(definition, type, engines.metadata_template(profile));
  entry.catalog_provider_id = definition.catalog_provider_id;
  entry.tls = registry.tls();
  entry.constructor = definition_constructor(callables);
  entry.identity_resolver =
      std::make_shared<const IdentityResolverFn>([callables]() -> std::expected<InventoryIdentityInputs, std::string> {
        auto definition = callables->resolved();
        if (!definition) return std::unexpected(std::move(definition.error()));
        return callables->engines.identity_inputs(*definition);
      });
  // Either check captures copies of the callable and its data, so it stays valid after `engines`
  // and `definition` are gone. The Hugging Face one looks at the unresolved definition, the other
  // only at the entry's keys.
  if (profile == DeclarativeEngineProfile::HuggingFace) {
    entry.configured_check = std::make_shared<const std::function<bool()>>(
        [check = engines.huggingface_configured, definition] { return check(definition); });
  } else {
    entry.configured_check = std::make_shared<const std::function<bool()>>(
        [check = engines.keys_configured, keys = entry.metadata.config_keys] { return check(keys); });
  }
  // A definition that says nothing about dynamic models counts as supporting refresh.
  entry.supports_refresh = definition.dynamic_models.value_or(true);
  entry.toolshim = definition.toolshim;
  entry.uses_working_dir = false;
  entry.manages_own_context = false;
  entry.provider_type = type;
  registry.insert_entry(std::move(entry));
}

std::expected<void, std::string> register_declarative_providers(ProviderRegistry& registry,
                                                                const DeclarativeEngines& engines,
                                                                const std::filesystem::path& custom_dir) {
  // Both reads come before the first insert. The custom files are read first, so their error is
  // the one returned when both would fail.
  auto custom = zelvo_providers::load_custom_provider_files(custom_dir);
  if (!custom) return std::unexpected(std::move(custom.error()));
  auto catalogue = zelvo_providers::load_embedded_definitions();
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));
  for (const auto& definition : *catalogue) {
    register_declarative_provider(registry, definition, ProviderType::Declarative, engines);
  }
  for (const auto& definition : *custom) {
    register_declarative_provider(registry, definition, ProviderType::Custom, engines);
  }
  return {};
}

// The registry is only referenced and must outlive the whole await; the engines and the folder
// come by value so that the coroutine owns them.
boost::asio::awaitable<void> refresh_custom_providers(ProviderRegistry& registry, DeclarativeEngines engines,
                                                      std::filesystem::path custom_dir) {
  // The removal and the reload are two separate changes of the table: a reader in between sees
  // it without the custom entries. Both run off the io_context threads, as the reload reads files.
  auto work = [&registry, engines = std::move(engines), custom_dir = std::move(custom_dir)] {
    // Registering only adds or replaces entries, so without this step the entry "custom_acme"
    // would remain after its file was deleted.
    registry.remove_entries([](std::string_view id) { return id.starts_with(kCustomPrefix); });
    return register_declarative_providers(registry, engines, custom_dir);
  };
  const std::expected<void, std::string> refreshed = co_await zelvo_common::run_blocking(std::move(work));
  if (refreshed) {
    init_log()->info("Custom providers refreshed");
  } else {
    init_log()->warn("Failed to refresh custom providers: {}", refreshed.error());
  }
}

boost::asio::awaitable<void> refresh_custom_providers() {
  auto registry = co_await provider_registry_get();
  if (!registry) {
    init_log()->warn("Failed to refresh custom providers: {}", registry.error());
    co_return;
  }
  auto dir = zelvo_providers::custom_providers_dir();
  if (!dir) {
    init_log()->warn("Failed to refresh custom providers: {}", dir.error());
    co_return;
  }
  // The registry lives until the process ends; the handle keeps it for this call anyway.
  SharedProviderRegistry held = std::move(*registry);
  // The engines are copied into the callee's parameter, so the shared static set stays untouched.
  co_await refresh_custom_providers(*held, default_declarative_engines(), std::move(*dir));
}

boost::asio::awaitable<std::expected<void, std::string>> cleanup_provider_state(std::string id) {
  auto registry = co_await provider_registry_get();
  if (!registry) co_return std::unexpected(std::move(registry.error()));
  // The overload below takes a reference, so this handle has to stay in the coroutine frame until
  // the hook has finished.
  SharedProviderRegistry held = std::move(*registry);
  auto cleaned = co_await cleanup_provider_state(*held, std::move(id));
  co_return cleaned;
}

boost::asio::awaitable<std::expected<void, std::string>> cleanup_provider_state(const ProviderRegistry& registry,
                                                                               std::string id) {
  // Copied out so that the looked-up entry goes out of scope before the await. An unknown id
  // leaves the hook empty and takes the same early return as an entry without one.
  ProviderCleanupHook hook;
  if (auto entry = registry.entry(id)) hook = entry->cleanup_hook;
  if (!hook) co_return std::expected<void, std::string>{};
  auto cleaned = co_await (*hook)();
  co_return cleaned;
}

}  // namespace zelvo::providers
