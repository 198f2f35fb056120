#pragma once

// Provider kinds described by data: the definitions that ship with the program (registered as
// Declarative) and the user's files in the custom providers folder (registered as Custom). Each
// definition runs on one of a few engines; the engine's profile lends it a metadata template,
// the construction of its provider and its configured check. Everything else of the entry comes
// from the definition itself.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-providers/declarative/declarative_provider_config.hpp"
#include "zelvo/providers/provider_registry.hpp"

namespace zelvo::providers {

using zelvo_providers::DeclarativeProviderConfig;

// Which code a definition borrows, chosen by these rules in order: engine openai named (or with
// the catalogue id) "huggingface", engine openai named (or with the catalogue id)
// "ollama_cloud", any other openai one, engine ollama, engine anthropic. Exact comparisons.
enum class DeclarativeEngineProfile : std::uint8_t { HuggingFace, OllamaCloud, OpenAiCompatible, Ollama, Anthropic };

DeclarativeEngineProfile declarative_engine_profile(const DeclarativeProviderConfig& definition);

// The code behind the profiles. The registration only chooses among these and hands them the
// definition; default_declarative_engines() gives the program's own.
struct DeclarativeEngines {
  // The profile's metadata template, built afresh for every registration. Only its model
  // documentation link and (for custom definitions) its configuration keys are used.
  std::function<ProviderMetadata(DeclarativeEngineProfile)> metadata_template;
  // Fills in, in place, what the definition takes from the configuration (its address
  // placeholders and the rest); fails when a placeholder cannot be resolved.
  std::function<std::expected<void, std::string>(DeclarativeProviderConfig&)> resolve;
  // The engine's provider from a resolved definition and the TLS client settings.
  std::function<std::expected<ProviderHandle, std::string>(DeclarativeEngineProfile, const DeclarativeProviderConfig&,
                                                           const std::optional<ProviderTlsConfig>&)>
      construct;
  // The inventory identity of a resolved definition.
  std::function<std::expected<InventoryIdentityInputs, std::string>(const DeclarativeProviderConfig&)>
      identity_inputs;
  // Whether every required key without a default can be read from the configuration.
  std::function<bool(const std::vector<ProviderConfigKey>&)> keys_configured;
  // The Hugging Face profile's own check, over the definition.
  std::function<bool(const DeclarativeProviderConfig&)> huggingface_configured;
};

// The program's engines, reading the process-wide configuration: the OpenAI-compatible and
// Hugging Face constructions; the Ollama, Ollama Cloud and Anthropic-compatible engines are not
// in this build, and their definitions fail at construction with the engine named.
const DeclarativeEngines& default_declarative_engines();

// The configuration keys of a definition's entry: for a catalogue definition its API key
// variable (when it names one) as a required-unless-`requires_auth`-is-false secret; for a
// custom one the template's keys, whose first secret key becomes the definition's optional API
// key variable, stays as it is (no variable named) or goes (no key needed, or a sign-in command);
// then, for both, one key per declared variable.
std::vector<ProviderConfigKey> declarative_config_keys(const DeclarativeProviderConfig& definition, ProviderType type,
                                                       std::vector<ProviderConfigKey> template_keys);

// The entry's metadata from the definition and its profile's template.
ProviderMetadata declarative_provider_metadata(const DeclarativeProviderConfig& definition, ProviderType type,
                                               const ProviderMetadata& metadata_template);

// Builds the definition's entry and stores it under its name, replacing an entry of that id.
void register_declarative_provider(ProviderRegistry& registry, const DeclarativeProviderConfig& definition,
                                   ProviderType type, const DeclarativeEngines& engines);

// Reads the custom files of `custom_dir` and the embedded catalogue, then registers the
// catalogue (Declarative, catalogue order) and the custom files (Custom, listing order), so that
// a custom file replaces a catalogue or built-in entry of the same id. A failure of either read
// is returned before anything is registered. Blocking: it reads files.
std::expected<void, std::string> register_declarative_providers(ProviderRegistry& registry,
                                                                const DeclarativeEngines& engines,
                                                                const std::filesystem::path& custom_dir);

// The same with the program's engines and the custom providers folder of the configuration
// directory: the declarative step of the registry's start-up.
std::expected<void, std::string> register_declarative_providers(ProviderRegistry& registry);

// Removes every entry whose id begins with "custom_", then registers the catalogue and the custom
// files again, on the blocking threads. Logs "Custom providers refreshed" (info) or "Failed to
// refresh custom providers: <error>" (warning); the caller gets nothing either way.
boost::asio::awaitable<void> refresh_custom_providers(ProviderRegistry& registry, DeclarativeEngines engines,
                                                      std::filesystem::path custom_dir);
// The same on the process-wide registry (started first when needed), with the program's engines
// and custom providers folder. A registry that cannot start is logged like a failed refresh.
boost::asio::awaitable<void> refresh_custom_providers();

// Runs the cleanup hook of the entry `id`, after letting go of the registry; an unknown id or an
// entry without a hook succeeds at once. The hook's error comes back unchanged.
boost::asio::awaitable<std::expected<void, std::string>> cleanup_provider_state(const ProviderRegistry& registry,
                                                                               std::string id);
// The same on the process-wide registry; a registry that cannot start is the error.
boost::asio::awaitable<std::expected<void, std::string>> cleanup_provider_state(std::string id);

}  // namespace zelvo::providers
