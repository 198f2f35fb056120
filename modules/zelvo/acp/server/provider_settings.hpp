#pragma once

// Which provider and model the configuration puts in effect, and the model settings a session gets
// when its client picks another provider or model. All synchronous; they only read the
// configuration store.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/model_config.hpp"
#include "zelvo/config/config_error.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo::acp {

// The provider new sessions use by default (environment ZELVO_PROVIDER, then the `active_provider`
// key, then the ZELVO_PROVIDER key), or the not-found error of ZELVO_PROVIDER.
std::expected<std::string, config::ConfigError> require_active_provider(const config::Config& config);

// Every configured value by its text key, with ZELVO_PROVIDER and ZELVO_MODEL replaced by the
// provider and model actually in effect when there are any. Entries whose key is not text or whose
// value has no JSON form are left out.
std::expected<std::unordered_map<std::string, nlohmann::ordered_json>, config::ConfigError> require_provider_and_model(
    const config::Config& config);

// `next` with the thinking request parameters of `previous` that it does not set itself, then
// `extra` merged over it.
zelvo_provider_types::ModelConfig carry_thinking_params(zelvo_provider_types::ModelConfig next,
                                                        const std::optional<zelvo_provider_types::ModelConfig>& previous,
                                                        const std::optional<nlohmann::ordered_json>& extra);

// Settings for a newly chosen provider and model: the configured ones, keeping the thinking
// settings of `previous` (so that an effort the user chose survives the switch), the configured
// effort where none is set, and the canonical limits (output tokens among them) and modalities. Fails with the text of the
// first configuration value that does not hold.
std::expected<zelvo_provider_types::ModelConfig, std::string> model_config_for_selection(
    std::string_view provider_id, std::string model_name, const zelvo_provider_types::ModelConfig& previous,
    const std::optional<nlohmann::ordered_json>& extra, const config::Config& config);

}  // namespace zelvo::acp
