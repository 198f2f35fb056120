#pragma once

// Model tests the OpenAI-style request builders share: whether a model is one of the OpenAI
// reasoning families (which take a reasoning effort and no temperature), and which effort word a
// model accepts for a configured level.

#include <optional>
#include <string>
#include <string_view>

#include "zelvo-provider-types/canonical_model.hpp"
#include "zelvo-provider-types/model_config.hpp"

namespace zelvo_provider_types {

// The canonical "openai" record decides first (a record of another provider means no), then the
// configuration's `reasoning` setting, then the record's flag, then the reasoning-family
// pattern. `name` is the base name, without an effort suffix.
bool is_openai_reasoning_model(const ModelConfig& config, std::string_view name);
bool is_openai_reasoning_model(const CanonicalModelRegistry& registry, const ModelConfig& config,
                               std::string_view name);

// The effort word to send for `effort`: the first word of the level's preference list that the
// model's canonical effort list holds (none when it holds none); without such a list, the first
// of "low", "medium" and "high" in the preference list.
std::optional<std::string> supported_reasoning_effort(std::string_view model, ThinkingEffort effort);
std::optional<std::string> supported_reasoning_effort(const CanonicalModelRegistry& registry, std::string_view model,
                                                      ThinkingEffort effort);

}  // namespace zelvo_provider_types
