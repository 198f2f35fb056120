/*
 * Settles a session's provider and model and completes model settings step by step. The lookups go
 * from the most specific source to the most general: the session record first, then the
 * configuration, where the model name has its own order of sources. The builders pass one settings
 * value through a chain of steps, each taking the result of the one before, so the order of the
 * steps is part of the result. Errors are returned as text, and nothing is written back to the
 * session or the configuration.
 */
#include "zelvo/agents/services/model_configuration.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/environment.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/providers_section.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;
using config::Config;
using config::ConfigError;

std::expected<std::string, std::string> resolve_provider_name(const session::Session& session, const Config& config) {
  if (session.provider_name) return *session.provider_name;
  if (auto active = config::get_active_provider(config)) return std::move(*active);
  return std::unexpected(std::string("Could not configure agent: missing provider"));
}

std::optional<std::string> config_zelvo_model(const Config& config) {
  // A value that is not valid UTF-8 is treated as if the variable were unset, and the search goes
  // on with the provider's entry.
  if (auto env = platform::get_env("ZELVO_MODEL"); env && zelvo_common::is_valid_utf8(*env)) return env;
  if (auto active = config::get_active_provider(config)) {
    // An entry with an empty model does not end the search; the general setting is still tried.
    if (auto entry = config::read_providers_config(config, *active); entry && !entry->model.empty()) {
      return std::move(entry->model);
    }
  }
  if (auto setting = config.get_param<std::string>("ZELVO_MODEL")) return std::move(*setting);
  return std::nullopt;
}

std::expected<std::string, std::string> require_zelvo_model(const Config& config) {
  if (auto model = config_zelvo_model(config)) return std::move(*model);
  return std::unexpected(ConfigError::not_found("ZELVO_MODEL").message());
}

std::expected<ModelConfig, std::string> resolve_model_config(const session::Session& session, const Config& config) {
  // Stored settings win outright: neither the provider nor the configured model is looked up, so a
  // changed configuration does not reach them through this function.
  if (session.model_config) return *session.model_config;
  auto provider = resolve_provider_name(session, config);
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto model = config_zelvo_model(config);
  if (!model) return std::unexpected(std::string("Could not resolve model config: missing model"));
  auto built = pt::model_config_for(*provider, *model, config);
  if (!built) return std::unexpected("Could not resolve model config: " + built.error());
  return built;
}

ModelConfig thinking_effort_param(ModelConfig settings, const std::optional<pt::ThinkingEffortState>& provider_state,
                                  const Config& config) {
  // There is nothing to repair unless the key is present, so settings without an effort do not
  // gain the configured one here.
  if (provider_state || !settings.request_params || !settings.request_params->contains("thinking_effort")) {
    return settings;
  }
  if (auto text = pt::request_param_get(settings, "thinking_effort"); text && pt::parse_thinking_effort(*text)) {
    return settings;
  }
  // The bad value has to go first: apply_thinking_params fills in an effort only where none is
  // set, and with none configured the key simply stays absent.
  settings.request_params->erase("thinking_effort");
  return pt::apply_thinking_params(std::move(settings), pt::configured_thinking_effort(config));
}

// The result points into the caller's records and is valid only as long as they are.
const pt::ModelInfo* find_provider_metadata(std::span<const pt::ModelInfo> models, std::string_view model_name) {
  auto found = std::ranges::find(models, model_name, &pt::ModelInfo::name);
  return found == models.end() ? nullptr : &*found;
}

std::expected<ModelConfig, std::string> apply_provider_defaults(const providers::ProviderRegistryEntry& entry,
                                                                ModelConfig settings, const Config& config) {
  if (entry.toolshim) settings.toolshim = true;
  // A model the kind has no record of keeps the vision flag it came with.
  if (const auto* known = find_provider_metadata(entry.metadata.known_models, settings.model_name);
      known != nullptr && known->supports_vision) {
    settings.supports_vision = known->supports_vision;
  }
  if (entry.catalog_provider_id) {
    settings = pt::apply_canonical_modalities(std::move(settings), *entry.catalog_provider_id);
  }
  // Comes last so that it works on settings that already carry the shim, vision and modality
  // changes.
  return pt::finalize_model_config(entry.metadata.name, std::move(settings), config);
}

std::expected<ModelConfig, std::string> subagent_model_config(std::string_view provider, std::string_view model,
                                                              const std::optional<ModelConfig>& source,
                                                              const std::optional<nlohmann::ordered_json>& extra,
                                                              const Config& config) {
  auto settings = pt::new_model_config_with_temperature(provider, std::string(model), config);
  if (!settings) return settings;
  auto completed = pt::new_model_config(std::move(*settings), provider, false, config);
  if (!completed) return completed;
  ModelConfig c = std::move(*completed);

  // Only these parameters pass from the source to the sub-agent; its other request parameters
  // belong to another model's settings and are left behind.
  static constexpr std::array<std::string_view, 6> kThinkingKeys = {
      "thinking_effort",   "thinking_budget",           "budget_tokens",
      "enable_thinking",   "preserve_thinking_context", "preserve_unsigned_thinking"};
  auto inherited = nlohmann::ordered_json::object();
  if (source && source->request_params) {
    for (auto key : kThinkingKeys) {
      if (auto it = source->request_params->find(key); it != source->request_params->end()) inherited[key] = *it;
    }
  }
  if (!inherited.empty()) c = pt::merge_request_params(std::move(c), inherited);
  // Extra parameters that are not a JSON object, or are an empty one, are ignored without an
  // error.
  if (extra && extra->is_object() && !extra->empty()) c = pt::merge_request_params(std::move(c), *extra);

  // Runs after both merges, so an effort from the source or the extra parameters is already in
  // place and the configured one only fills a gap.
  c = pt::apply_thinking_params(std::move(c), pt::configured_thinking_effort(config));
  return pt::apply_canonical_defaults(std::move(c), provider);
}

std::expected<ModelConfig, std::string> apply_cache_ttl_setting(ModelConfig settings, const Config& config) {
  // Dropped before the setting is read, so that a stored value does not survive when no lifetime
  // is configured any more.
  settings = pt::without_cache_ttl(std::move(settings));
  auto ttl = pt::read_cache_ttl(config);
  if (!ttl) return std::unexpected(std::move(ttl.error()));
  // There are three outcomes: an unreadable setting has returned its error above, an unset one
  // leaves the settings without a lifetime, and a set one is stored.
  if (*ttl) return pt::with_cache_ttl(std::move(settings), std::move(**ttl));
  return settings;
}

}  // namespace zelvo::agents
