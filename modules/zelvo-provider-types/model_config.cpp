#include "zelvo-provider-types/model_config.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "zelvo-common/regex.hpp"

namespace zelvo_provider_types {

std::string_view thinking_effort_text(ThinkingEffort effort) {
  switch (effort) {
    case ThinkingEffort::Off:
      return "off";
    case ThinkingEffort::Low:
      return "low";
    case ThinkingEffort::Medium:
      return "medium";
    case ThinkingEffort::High:
      return "high";
    case ThinkingEffort::Max:
      return "max";
  }
  return "off";
}

ModelConfig bare_model_config(std::string model_name) {
  ModelConfig c;
  c.model_name = std::move(model_name);
  reasoning_effort_from_model(c);
  return c;
}

namespace {

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

void reasoning_effort_from_model(ModelConfig& config) {
  static const auto kReasoningFamily = zelvo_common::Regex::must(R"((?i)(?:^|[-/])(?:o\d+(?:$|-)|gpt-(?:5|6)(?:$|[-.])))");
  const std::string& name = config.model_name;
  bool applies = kReasoningFamily.is_match(name) || starts_with_ascii_ci(name, "grok-4.5") ||
                 starts_with_ascii_ci(name, "grok-4.3") || starts_with_ascii_ci(name, "grok-3-mini");
  if (!applies) return;
  auto dash = name.rfind('-');
  if (dash == std::string::npos) return;
  std::string_view last = std::string_view(name).substr(dash + 1);
  static constexpr std::array<std::string_view, 5> kEfforts = {"none", "low", "medium", "high", "xhigh"};
  if (std::find(kEfforts.begin(), kEfforts.end(), last) == kEfforts.end()) return;
  std::string effort = last == "none" ? "off" : last == "xhigh" ? "max" : std::string(last);
  config.model_name.resize(dash);
  if (!config.request_params) config.request_params = nlohmann::ordered_json::object();
  if (!config.request_params->contains("thinking_effort")) (*config.request_params)["thinking_effort"] = effort;
}

bool model_supports_thinking(const ModelConfig& config) {
  if (config.reasoning) return *config.reasoning;
  const std::string& name = config.model_name;
  if (ascii_lower(name).find("claude") != std::string::npos) return true;
  return name.starts_with("gemini-3") || name.find("/gemini-3") != std::string::npos ||
         name.find("-gemini-3") != std::string::npos;
}

std::optional<std::string> request_param_get(const ModelConfig& config, std::string_view key) {
  if (!config.request_params || !config.request_params->is_object()) return std::nullopt;
  auto it = config.request_params->find(key);
  if (it == config.request_params->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ModelConfig merge_request_params(ModelConfig config, const nlohmann::ordered_json& params) {
  if (!config.request_params) {
    config.request_params = params.is_object() ? params : nlohmann::ordered_json::object();
    return config;
  }
  if (params.is_object()) {
    for (const auto& [k, v] : params.items()) (*config.request_params)[k] = v;
  }
  return config;
}

ModelConfig with_thinking_effort(ModelConfig config, ThinkingEffort effort) {
  if (!config.request_params) config.request_params = nlohmann::ordered_json::object();
  (*config.request_params)["thinking_effort"] = std::string(thinking_effort_text(effort));
  return config;
}

}  // namespace zelvo_provider_types
