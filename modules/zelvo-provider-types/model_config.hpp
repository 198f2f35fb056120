#pragma once

// Model settings that travel with a session's provider.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvo_provider_types {

enum class ThinkingEffort { Off, Low, Medium, High, Max };

// "off", "low", "medium", "high", "max".
std::string_view thinking_effort_text(ThinkingEffort effort);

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

// Inserts each entry of `params` into `request_params` (created when absent), replacing
// entries with the same key.
ModelConfig merge_request_params(ModelConfig config, const nlohmann::ordered_json& params);

// Sets "thinking_effort" to the effort's text, creating `request_params` when absent.
ModelConfig with_thinking_effort(ModelConfig config, ThinkingEffort effort);

}  // namespace zelvo_provider_types
