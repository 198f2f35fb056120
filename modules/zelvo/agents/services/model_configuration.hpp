#pragma once

// Which provider and model settings a session runs with, and the builders that turn a provider and
// a model (or a stored record) into complete settings: from the session record, the configuration
// store, the provider kind's registry entry and the canonical model registry. All of them are
// synchronous, take records by value and stop at the first failing step, returning its text.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/model_config.hpp"
#include "zelvo-provider-types/model_info.hpp"
#include "zelvo-provider-types/provider.hpp"

namespace zelvo::config {
class Config;
}
namespace zelvo::providers {
struct ProviderRegistryEntry;
}
namespace zelvo::session {
struct Session;
}

namespace zelvo::agents {

using zelvo_provider_types::ModelConfig;

// --- a session's provider and model -------------------------------------------------------------

// The session's provider_name as it is, else the active provider of the configuration; else
// "Could not configure agent: missing provider".
std::expected<std::string, std::string> resolve_provider_name(const session::Session& session,
                                                              const config::Config& config);

// The model in use: ZELVO_MODEL from the environment (its raw text, even empty), else the model of
// the active provider's entry in the `providers` section when it is not empty, else the
// ZELVO_MODEL setting as text. Reading failures count as none.
std::optional<std::string> config_zelvo_model(const config::Config& config);
// The same, or the store's not-found error for ZELVO_MODEL.
std::expected<std::string, std::string> require_zelvo_model(const config::Config& config);

// The session's stored settings, unchanged; else `model_config_for` with the session's provider
// (as resolve_provider_name finds it) and the configured model; without a configured model,
// "Could not resolve model config: missing model".
std::expected<ModelConfig, std::string> resolve_model_config(const session::Session& session,
                                                             const config::Config& config);

// --- thinking effort ----------------------------------------------------------------------------

// Repairs a "thinking_effort" that is not a valid effort text: it is replaced by the configured
// effort, or removed when none is configured. Left alone when the provider keeps the effort
// itself (`provider_state` set).
ModelConfig thinking_effort_param(ModelConfig settings,
                                  const std::optional<zelvo_provider_types::ThinkingEffortState>& provider_state,
                                  const config::Config& config);

// --- builders -------------------------------------------------------------------------------------

// The first record named exactly `model_name`, or null.
const zelvo_provider_types::ModelInfo* find_provider_metadata(std::span<const zelvo_provider_types::ModelInfo> models,
                                                              std::string_view model_name);

// Completes settings for the entry's kind: the tool shim switched on when the kind needs it (never
// off), the vision flag of the kind's known record of the model, the canonical modalities of the
// kind's catalogue id, then `finalize_model_config` for the kind's name.
std::expected<ModelConfig, std::string> apply_provider_defaults(const providers::ProviderRegistryEntry& entry,
                                                                ModelConfig settings, const config::Config& config);

// Settings for a sub-agent's model: the configured settings without the configured effort, the
// thinking parameters of `source` and then `extra` merged in, the configured effort where none is
// set yet, and the canonical limits and modalities (except for "azure_foundry").
std::expected<ModelConfig, std::string> subagent_model_config(std::string_view provider, std::string_view model,
                                                              const std::optional<ModelConfig>& source,
                                                              const std::optional<nlohmann::ordered_json>& extra,
                                                              const config::Config& config);

// Stored settings taken up again: their "cache_ttl" is dropped and set anew from ZELVO_CACHE_TTL.
std::expected<ModelConfig, std::string> apply_cache_ttl_setting(ModelConfig settings, const config::Config& config);

}  // namespace zelvo::agents
