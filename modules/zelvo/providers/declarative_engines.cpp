/*
 * Supplies the engine code that declarative definitions run on, and starts their registration with
 * it. One set of callables covers templates, value resolution, construction, identity and
 * configured checks; the registration picks among them by profile. Construction and identity
 * expect a definition that has already been through resolve. The callables that need the
 * process-wide configuration fetch it at each call, so the set itself holds none of it.
 */
#include "zelvo/providers/declarative_registration.hpp"

#include "zelvo-providers/declarative/custom_providers.hpp"
#include "zelvo-providers/metadata/anthropic_metadata.hpp"
#include "zelvo-providers/openai_family/declared_provider.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/providers/builtin_registration.hpp"
#include "zelvo/providers/defs/huggingface_def.hpp"
#include "zelvo/providers/defs/ollama_cloud_def.hpp"
#include "zelvo/providers/defs/ollama_def.hpp"
#include "zelvo/providers/defs/openai_def.hpp"
#include "zelvo/providers/identity_inputs.hpp"

namespace zelvo::providers {

namespace {

ProviderMetadata profile_template(DeclarativeEngineProfile profile) {
  switch (profile) {
    case DeclarativeEngineProfile::HuggingFace: return huggingface_metadata();
    case DeclarativeEngineProfile::OllamaCloud: return ollama_cloud_metadata();
    case DeclarativeEngineProfile::OpenAiCompatible: return openai_metadata();
    case DeclarativeEngineProfile::Ollama: return ollama_metadata();
    case DeclarativeEngineProfile::Anthropic: return zelvo_providers::anthropic_base_metadata();
  }
  // Each profile returns from its own case, so this is reached only by a value outside the
  // enumeration, which then gets the OpenAI template.
  return openai_metadata();
}

std::expected<ProviderHandle, std::string> construct(DeclarativeEngineProfile profile,
                                                     const DeclarativeProviderConfig& definition,
                                                     const std::optional<ProviderTlsConfig>& tls) {
  const auto& config = config::Config::global();
  zelvo_providers::DeclaredProviderResult made;
  switch (profile) {
    case DeclarativeEngineProfile::HuggingFace:
      made = zelvo_providers::huggingface_from_definition(definition, tls, config);
      break;
    case DeclarativeEngineProfile::OpenAiCompatible:
      made = zelvo_providers::openai_compatible_from_definition(definition, tls, config);
      break;
    case DeclarativeEngineProfile::OllamaCloud:
    case DeclarativeEngineProfile::Ollama:
    case DeclarativeEngineProfile::Anthropic:
      // Engines this build lacks: the choice by engine and name refuses them with their name.
      made = zelvo_providers::declared_provider_create(definition, tls, config);
      break;
  }
  // Only the message of the error goes on, because the callables of DeclarativeEngines report
  // plain strings.
  if (!made) return std::unexpected(std::move(made.error().message));
  return std::move(*made);
}

}  // namespace

const DeclarativeEngines& default_declarative_engines() {
  // Initialised once, even when several threads make the first call together, and kept until the
  // program ends, so callers may hold on to the returned reference.
  static const DeclarativeEngines engines = [] {
    DeclarativeEngines e;
    e.metadata_template = profile_template;
    e.resolve = [](DeclarativeProviderConfig& definition) {
      return zelvo_providers::resolve_declared_config_values(definition, config::Config::global());
    };
    e.construct = construct;
    e.identity_inputs = [](const DeclarativeProviderConfig& definition) {
      return declarative_identity_inputs(definition, config::Config::global());
    };
    e.keys_configured = [](const std::vector<ProviderConfigKey>& keys) {
      return provider_keys_configured(keys, config::Config::global());
    };
    e.huggingface_configured = [](const DeclarativeProviderConfig& definition) {
      return zelvo_providers::huggingface_definition_configured(definition, config::Config::global());
    };
    return e;
  }();
  return engines;
}

std::expected<void, std::string> register_declarative_providers(ProviderRegistry& registry) {
  auto dir = zelvo_providers::custom_providers_dir();
  // Without a folder path nothing is registered, not even the embedded catalogue, and the registry
  // stays as it was.
  if (!dir) return std::unexpected(std::move(dir.error()));
  return register_declarative_providers(registry, default_declarative_engines(), *dir);
}

}  // namespace zelvo::providers
