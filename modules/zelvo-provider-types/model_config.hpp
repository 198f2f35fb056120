#pragma once

// Model settings that travel with a session's provider.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo_provider_types {

enum class ThinkingEffort { Off, Low, Medium, High, Max };

// "off", "low", "medium", "high", "max".
std::string_view thinking_effort_text(ThinkingEffort effort);

// The text lower-cased (not trimmed): "off", "none", "disabled"; "low"; "med", "medium"; "high";
// "max", "xhigh". Anything else fails with "unknown thinking effort: '<lower-cased text>'".
std::expected<ThinkingEffort, std::string> parse_thinking_effort(std::string_view text);

struct ModelConfig {
  std::string model_name;
  std::optional<std::size_t> context_limit;
  std::optional<float> temperature;
  std::optional<std::int32_t> max_tokens;
  bool toolshim = false;
  std::optional<std::string> toolshim_model;
  // Keeps member order as set or read.
  std::optional<nlohmann::ordered_json> request_params;  // always an object when present
  std::optional<bool> reasoning;
  std::optional<bool> supports_vision;
  // Opaque per-provider extras; never written or read with the JSON form.
  std::optional<std::map<std::string, std::string>> extra;

  bool operator==(const ModelConfig&) const = default;
};

// A record holding only the model name (then the effort-suffix rule). Reads no configuration.
ModelConfig bare_model_config(std::string model_name);

// The effort-suffix rule of OpenAI reasoning families and some Grok models: a model name ending
// in "-none", "-low", "-medium", "-high" or "-xhigh" loses that suffix, and the effort is stored
// under "thinking_effort" unless already present ("none" as "off", "xhigh" as "max").
void reasoning_effort_from_model(ModelConfig& config);

// The record's `reasoning` flag when set, otherwise the name tests of the direct providers.
bool model_supports_thinking(const ModelConfig& config);

// The text under `key` in `request_params`, or none when absent or not a JSON text.
std::optional<std::string> request_param_get(const ModelConfig& config, std::string_view key);
// The boolean under `key` in `request_params`, or none when absent or of any other JSON type
// (the text "true" included).
std::optional<bool> request_param_bool(const ModelConfig& config, std::string_view key);

// Inserts each entry of `params` into `request_params` (created when absent), replacing
// entries with the same key.
ModelConfig merge_request_params(ModelConfig config, const nlohmann::ordered_json& params);

// Sets "thinking_effort" to the effort's text, creating `request_params` when absent.
ModelConfig with_thinking_effort(ModelConfig config, ThinkingEffort effort);

// The effort named by the "thinking_effort" request parameter; none when it is absent, not a
// text or not an effort.
std::optional<ThinkingEffort> thinking_effort_from_config(const ModelConfig& config);

// Sets "thinking_effort" to `effort` unless the request parameters already name one as text (an
// explicit setting wins); unchanged without an effort.
ModelConfig apply_thinking_params(ModelConfig config, std::optional<ThinkingEffort> effort);

// Merges "cache_ttl" (the prompt cache's time-to-live, "5m" or "1h") into `request_params`.
ModelConfig with_cache_ttl(ModelConfig config, std::string ttl);
// Removes "cache_ttl"; `request_params` left empty by that becomes unset.
ModelConfig without_cache_ttl(ModelConfig config);
// The "cache_ttl" request parameter when it holds text; none otherwise.
std::optional<std::string> cache_ttl(const ModelConfig& config);
// Merges "disable_prompt_cache": true into `request_params`.
ModelConfig disable_prompt_cache(ModelConfig config);
// A "cache_ttl" text other than "5m" becomes "5m"; anything else is left alone. Sessions that are
// not interactive gain nothing from keeping the cache for an hour.
ModelConfig with_short_cache_ttl(ModelConfig config);
ModelConfig with_toolshim_model(ModelConfig config, std::optional<std::string> model);

// The "model" member of a provider's reply when it is a text, otherwise "Unknown".
std::string model_name_or_unknown(const nlohmann::ordered_json& reply);

// --- built from the configuration ---------------------------------------------------------------
//
// These read their keys through the configuration store (environment variable first, then the
// files). A key set nowhere counts as absent; any other reading failure is returned as its
// display text. The overloads without a store use the process-wide one.

// The configured thinking effort: ZELVO_THINKING_EFFORT; else CLAUDE_THINKING_TYPE ("enabled" or
// "adaptive" give High, "disabled" Off); else CLAUDE_THINKING_ENABLED (true High, false Off); else
// GEMINI3_THINKING_LEVEL ("high", "low"). Values that say nothing are passed over.
std::optional<ThinkingEffort> configured_thinking_effort(const zelvo::config::Config& config);
std::optional<ThinkingEffort> configured_thinking_effort();

// ZELVO_CACHE_TTL trimmed and lower-cased, which must then be "5m" or "1h" ("ZELVO_CACHE_TTL must
// be '5m' or '1h', got '<value>'"); none when it is set nowhere.
std::expected<std::optional<std::string>, std::string> read_cache_ttl(const zelvo::config::Config& config);
// ZELVO_TOOLSHIM_OLLAMA_MODEL as it is, untrimmed; a blank value fails ("Invalid value for
// 'ZELVO_TOOLSHIM_OLLAMA_MODEL': '<value>' - cannot be empty if set"); none when it is set nowhere.
std::expected<std::optional<std::string>, std::string> read_toolshim_model(const zelvo::config::Config& config);

// A record for a provider's model with ZELVO_TEMPERATURE (not below 0), ZELVO_TOOLSHIM (1, true,
// yes, on, 0, false, no, off) and ZELVO_TOOLSHIM_OLLAMA_MODEL (not blank) applied, then the
// effort-suffix rule unless the provider is "azure_foundry".
std::expected<ModelConfig, std::string> new_model_config_with_temperature(std::string_view provider,
                                                                         std::string model_name,
                                                                         const zelvo::config::Config& config);
std::expected<ModelConfig, std::string> new_model_config_with_temperature(std::string_view provider,
                                                                         std::string model_name);

// Completes a record from the configuration: temperature and shim model when unset,
// ZELVO_MAX_TOKENS (always checked, > 0, fills only an unset limit), the configured thinking
// effort when `thinking` is set, ZELVO_CACHE_TTL ("5m" or "1h") unless a time-to-live is set, and
// OPENAI_STORE for the provider "openai".
std::expected<ModelConfig, std::string> new_model_config(ModelConfig settings, std::string_view provider,
                                                        bool thinking, const zelvo::config::Config& config);
std::expected<ModelConfig, std::string> new_model_config(ModelConfig settings, std::string_view provider,
                                                        bool thinking);

// Limits and capabilities of (provider, model) from the canonical registry, unless the provider is
// "azure_foundry", whose deployments carry names of the user's choosing.
ModelConfig apply_canonical_defaults(ModelConfig settings, std::string_view provider);

// Completes a record that a caller brings for a provider: `new_model_config` with the thinking
// step, then `apply_canonical_defaults`.
std::expected<ModelConfig, std::string> finalize_model_config(std::string_view provider, ModelConfig settings,
                                                              const zelvo::config::Config& config);
std::expected<ModelConfig, std::string> finalize_model_config(std::string_view provider, ModelConfig settings);

// Settings for a provider and model: the constructor above, then `finalize_model_config`.
std::expected<ModelConfig, std::string> model_config_for(std::string_view provider, std::string_view model,
                                                         const zelvo::config::Config& config);
std::expected<ModelConfig, std::string> model_config_for(std::string_view provider, std::string_view model);

// --- JSON form ------------------------------------------------------------------------------------
//
// Members in this order: model_name, temperature, max_tokens, toolshim, toolshim_model (the three
// optional ones null when unset), then request_params, reasoning, supports_vision (left out when
// unset). context_limit belongs to a session's run, not to the stored settings, and is never
// written.
void write_json(zelvo_common::JsonWriter& w, const ModelConfig& config);
using zelvo_common::to_compact_json;
using zelvo_common::to_json_value;
using zelvo_common::to_pretty_json;

// Reads the stored form: an object (model_name and toolshim required, the other members of the
// record optional with null meaning unset, unknown members skipped) or an array of the nine
// members in record order; then the effort-suffix rule.
zelvo_common::ReadResult<ModelConfig> read_model_config(const zelvo_common::JsonNode& node);
std::expected<ModelConfig, std::string> model_config_from_text(std::string_view text);
std::expected<ModelConfig, std::string> model_config_from_value(const nlohmann::ordered_json& value);

}  // namespace zelvo_provider_types
