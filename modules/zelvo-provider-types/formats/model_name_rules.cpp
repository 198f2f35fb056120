#include "zelvo-provider-types/formats/model_name_rules.hpp"

namespace zelvo_provider_types {

const zelvo_common::Regex& tool_name_pattern() {
  static const auto pattern = zelvo_common::Regex::must("^[a-zA-Z0-9_-]+$");
  return pattern;
}

const zelvo_common::Regex& tool_name_forbidden_char() {
  static const auto pattern = zelvo_common::Regex::must("[^a-zA-Z0-9_-]");
  return pattern;
}

const zelvo_common::Regex& effort_suffix_pattern() {
  static const auto pattern = zelvo_common::Regex::must(R"((?i)^(.+)-(none|low|medium|high|xhigh)$)");
  return pattern;
}

const zelvo_common::Regex& reasoning_model_pattern() {
  static const auto pattern = zelvo_common::Regex::must(R"((?i)(?:^|[-/])(?:o\d+(?:$|-)|gpt-(?:5|6)(?:$|[-.])))");
  return pattern;
}

ModelEffortSplit split_model_effort_suffix(std::string_view model) {
  if (!reasoning_model_pattern().is_match(model)) return {std::string(model), std::nullopt};
  const auto match = effort_suffix_pattern().search(model);
  if (!match) return {std::string(model), std::nullopt};
  std::string effort(*match->group(model, 2));
  for (auto& c : effort)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return {std::string(*match->group(model, 1)), std::move(effort)};
}

}  // namespace zelvo_provider_types
