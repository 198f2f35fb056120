/*
 * Keeps each pattern in a function-local static, which the language initialises once even when
 * several threads make the first call together, and builds the tool-name rewrite, the family check
 * and the effort split on those patterns.
 */
#include "zelvo-provider-types/formats/model_name_rules.hpp"

#include "zelvo-common/text.hpp"

namespace zelvo_provider_types {

const zelvo_common::Regex& tool_name_pattern() {
  static const auto pattern = zelvo_common::Regex::must("^[a-zA-Z0-9_-]+$");
  return pattern;
}

const zelvo_common::Regex& tool_name_forbidden_char() {
  static const auto pattern = zelvo_common::Regex::must("[^a-zA-Z0-9_-]");
  return pattern;
}

std::string regex_name_rewrite(std::string_view name) { return tool_name_forbidden_char().replace_all(name, "_"); }

const zelvo_common::Regex& effort_suffix_pattern() {
  static const auto pattern = zelvo_common::Regex::must(R"((?i)^(.+)-(none|low|medium|high|xhigh)$)");
  return pattern;
}

const zelvo_common::Regex& reasoning_model_pattern() {
  static const auto pattern = zelvo_common::Regex::must(R"((?i)(?:^|[-/])(?:o\d+(?:$|-)|gpt-(?:5|6)(?:$|[-.])))");
  return pattern;
}

bool is_reasoning_model_name(std::string_view model) { return reasoning_model_pattern().is_match(model); }

// The family check comes first, so a name outside the reasoning families keeps its ending:
// "llama-high" stays whole, while "gpt-5-HIGH" gives "gpt-5" and "high". The base may itself end
// in an effort word, as "gpt-5-high" from "gpt-5-high-low".
ModelEffortSplit split_model_effort_suffix(std::string_view model) {
  if (!is_reasoning_model_name(model)) return {std::string(model), std::nullopt};
  const auto match = effort_suffix_pattern().search(model);
  if (!match) return {std::string(model), std::nullopt};
  return {std::string(*match->group(model, 1)), zelvo_common::ascii_lower(*match->group(model, 2))};
}

}  // namespace zelvo_provider_types
