#pragma once

// Name rules the OpenAI-style request builders share: a reasoning effort carried as a model-name
// suffix ("gpt-5-high"), the reasoning model families, and the characters a tool name may hold.
// Each pattern is compiled once, on first use, and shared by every thread.

#include <optional>
#include <string>
#include <string_view>

#include "zelvo-common/regex.hpp"

namespace zelvo_provider_types {

// A whole valid tool name: ASCII letters, digits, "_" and "-".
const zelvo_common::Regex& tool_name_pattern();
// One character a tool name may not hold.
const zelvo_common::Regex& tool_name_forbidden_char();
// The name with every character a tool name may not hold (a multi-byte character counting as
// one) replaced by "_".
std::string regex_name_rewrite(std::string_view name);
// A whole name ending in "-" and an effort word (none, low, medium, high, xhigh; any case);
// group 1 is the base (greedy, so only the last suffix is taken), group 2 the effort.
const zelvo_common::Regex& effort_suffix_pattern();
// Searched anywhere: a name segment (at the start or after "-" or "/") that is "o" and digits
// followed by the end or "-", or "gpt-5"/"gpt-6" followed by the end, "-" or ".".
const zelvo_common::Regex& reasoning_model_pattern();
// Whether the name belongs to a reasoning model family (o1, o3-mini, openai/o4-mini, gpt-5,
// gpt-5.1, gpt-6-pro; not gpt-4o, gpt-50 or o1x): the route choice, the effort-suffix split and
// the model-family decisions of the OpenAI-style providers all ask this.
bool is_reasoning_model_name(std::string_view model);

struct ModelEffortSplit {
  std::string base;               // letter case unchanged
  std::optional<std::string> effort;  // lower case
  bool operator==(const ModelEffortSplit&) const = default;
};

// The base name and effort of a reasoning-family name with an effort suffix; any other name
// whole, with no effort.
ModelEffortSplit split_model_effort_suffix(std::string_view model);

}  // namespace zelvo_provider_types
