#include "zelvo-provider-types/formats/openai_request.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo-provider-types/formats/model_name_rules.hpp"

namespace zelvo_provider_types {

namespace {

bool reasoning_model_by(const std::optional<CanonicalModel>& record, const ModelConfig& config, std::string_view name) {
  if (record && !record->id.starts_with("openai/")) return false;
  if (config.reasoning) return *config.reasoning;
  if (record && record->reasoning) return *record->reasoning;
  return reasoning_model_pattern().is_match(name);
}

std::span<const std::string_view> effort_preferences(ThinkingEffort effort) {
  static constexpr std::array<std::string_view, 3> kOff{"none", "minimal", "low"};
  static constexpr std::array<std::string_view, 5> kLow{"low", "minimal", "medium", "high", "xhigh"};
  static constexpr std::array<std::string_view, 4> kMedium{"medium", "high", "low", "xhigh"};
  static constexpr std::array<std::string_view, 4> kHigh{"high", "medium", "xhigh", "low"};
  static constexpr std::array<std::string_view, 5> kMax{"max", "xhigh", "high", "medium", "low"};
  switch (effort) {
    case ThinkingEffort::Off: return kOff;
    case ThinkingEffort::Low: return kLow;
    case ThinkingEffort::Medium: return kMedium;
    case ThinkingEffort::High: return kHigh;
    case ThinkingEffort::Max: return kMax;
  }
  return kMedium;
}

std::optional<std::string> effort_by(const std::optional<CanonicalModel>& record, ThinkingEffort effort) {
  const auto preferences = effort_preferences(effort);
  if (!record || !record->reasoning_efforts) {
    for (const auto word : preferences)
      if (word == "low" || word == "medium" || word == "high") return std::string(word);
    return std::nullopt;
  }
  const auto& accepted = *record->reasoning_efforts;
  for (const auto word : preferences)
    if (std::find(accepted.begin(), accepted.end(), word) != accepted.end()) return std::string(word);
  return std::nullopt;
}

}  // namespace

bool is_openai_reasoning_model(const ModelConfig& config, std::string_view name) {
  return reasoning_model_by(canonical_model_lookup("openai", name), config, name);
}

bool is_openai_reasoning_model(const CanonicalModelRegistry& registry, const ModelConfig& config,
                               std::string_view name) {
  return reasoning_model_by(canonical_model_lookup(registry, "openai", name), config, name);
}

std::optional<std::string> supported_reasoning_effort(std::string_view model, ThinkingEffort effort) {
  return effort_by(canonical_model_lookup("openai", model), effort);
}

std::optional<std::string> supported_reasoning_effort(const CanonicalModelRegistry& registry, std::string_view model,
                                                      ThinkingEffort effort) {
  return effort_by(canonical_model_lookup(registry, "openai", model), effort);
}

}  // namespace zelvo_provider_types
