/*
 * Works out which provider and model a configuration puts in effect and what settings a newly
 * chosen model gets; nothing is kept between calls. The first two functions read the
 * configuration: one insists on an active provider, the other flattens the merged values into a
 * map and lays the effective provider and model over them. The last one builds a model's settings
 * in a fixed sequence of steps, with carry_thinking_params as the step that brings over what the
 * session used before.
 */
#include "zelvo/acp/server/provider_settings.hpp"

#include <array>
#include <utility>

#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo/agents/services/model_configuration.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/providers_section.hpp"

namespace zelvo::acp {

namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;

namespace {

// Carried in this order, whatever JSON type their values have.
constexpr std::array<std::string_view, 6> kThinkingKeys = {"thinking_effort",          "thinking_budget",
                                                           "budget_tokens",            "enable_thinking",
                                                           "preserve_thinking_context", "preserve_unsigned_thinking"};

}  // namespace

std::expected<std::string, config::ConfigError> require_active_provider(const config::Config& config) {
  auto provider = config::get_active_provider(config);
  if (!provider) return std::unexpected(config::ConfigError::not_found("ZELVO_PROVIDER"));
  return std::move(*provider);
}

std::expected<std::unordered_map<std::string, Json>, config::ConfigError> require_provider_and_model(
    const config::Config& config) {
  std::unordered_map<std::string, Json> values;
  const config::ConfigValues merged = config.load_merged_config_values();
  if (merged.is_mapping()) {
    for (const auto& entry : merged.as_mapping()) {
      const auto& key = entry.key.untagged();
      if (!key.is_string()) continue;
      auto value = config::detail::to_json_value_of(entry.value);
      if (!value) continue;
      values.insert_or_assign(key.as_string(), std::move(*value));
    }
  }
  // These two come after the loop so that insert_or_assign replaces a raw entry of the same name.
  // When no provider or model is in effect, the entry from the merged values stays as it was read.
  if (auto provider = config::get_active_provider(config)) values.insert_or_assign("ZELVO_PROVIDER", Json(*provider));
  if (auto model = agents::config_zelvo_model(config)) values.insert_or_assign("ZELVO_MODEL", Json(*model));
  return values;
}

// Keys are carried by presence alone: a null or false in `previous` is copied too, and a null
// already set in `next` blocks the carry.
pt::ModelConfig carry_thinking_params(pt::ModelConfig next, const std::optional<pt::ModelConfig>& previous,
                                      const std::optional<Json>& extra) {
  if (previous && previous->request_params && !previous->request_params->empty()) {
    const Json& before = *previous->request_params;
    for (auto key : kThinkingKeys) {
      auto it = before.find(key);
      if (it == before.end()) continue;
      // The object is made only when there is a key to carry, so a `next` without parameters stays
      // that way if `previous` holds none of the thinking keys.
      if (!next.request_params) next.request_params = Json::object();
      // With thinking_effort "low" in `next`, and thinking_effort "high" and budget_tokens 2048 in
      // `previous`, the result keeps "low" and gains 2048.
      if (next.request_params->contains(key)) continue;
      (*next.request_params)[std::string(key)] = *it;
    }
  }
  if (extra) next = pt::merge_request_params(std::move(next), *extra);
  return next;
}

std::expected<pt::ModelConfig, std::string> model_config_for_selection(std::string_view provider_id,
                                                                      std::string model_name,
                                                                      const pt::ModelConfig& previous,
                                                                      const std::optional<Json>& extra,
                                                                      const config::Config& config) {
  auto settings = pt::new_model_config_with_temperature(provider_id, std::move(model_name), config);
  // Only this step and the next can fail, and their error text is returned unchanged; the later
  // steps report no errors.
  if (!settings) return settings;
  // The configured effort comes last, so that one carried over from `previous` wins.
  auto completed = pt::new_model_config(std::move(*settings), provider_id, false, config);
  if (!completed) return completed;
  pt::ModelConfig c = carry_thinking_params(std::move(*completed), previous, extra);
  c = pt::apply_thinking_params(std::move(c), pt::configured_thinking_effort(config));
  // For azure_foundry both canonical steps are skipped, so its limits and modalities stay as the
  // steps above left them.
  if (provider_id != "azure_foundry") {
    c = pt::apply_canonical_limits(std::move(c), provider_id);
    c = pt::apply_canonical_modalities(std::move(c), provider_id);
  }
  return c;
}

}  // namespace zelvo::acp
