/*
 * Builds chat-completions request bodies and maps thinking levels to the effort texts a model
 * takes. create_openai_request fixes the message options, build_openai_chat_request splits the
 * model name, and assemble_chat_completions_body classifies the model and writes the body. That
 * classification settles the system role, the token-limit key, the temperature and the effort
 * together. The free request parameters are merged last, so they replace what was written before
 * them, except under reserved keys. The overloads with and without a registry share the same
 * helpers and differ only in the lookup.
 */
#include "zelvo-provider-types/formats/openai_request.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <unordered_set>

#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo-provider-types/formats/model_name_rules.hpp"
#include "zelvo-provider-types/formats/schema_fixup.hpp"

namespace zelvo_provider_types {

namespace {

using Json = nlohmann::ordered_json;

// Effort texts in the order a level prefers them.
std::span<const std::string_view> effort_preferences(ThinkingEffort effort) {
  // The arrays are static because the returned span only points to them.
  static constexpr std::array<std::string_view, 3> kOff = {"none", "minimal", "low"};
  static constexpr std::array<std::string_view, 5> kLow = {"low", "minimal", "medium", "high", "xhigh"};
  static constexpr std::array<std::string_view, 4> kMedium = {"medium", "high", "low", "xhigh"};
  static constexpr std::array<std::string_view, 4> kHigh = {"high", "medium", "xhigh", "low"};
  static constexpr std::array<std::string_view, 5> kMax = {"max", "xhigh", "high", "medium", "low"};
  switch (effort) {
    case ThinkingEffort::Off: return kOff;
    case ThinkingEffort::Low: return kLow;
    case ThinkingEffort::Medium: return kMedium;
    case ThinkingEffort::High: return kHigh;
    case ThinkingEffort::Max: return kMax;
  }
  return kMedium;
}

// Picks the first preferred text that the entry lists. For Max and a list of "low" and "medium"
// that is "medium", since "max", "xhigh" and "high" are passed over. A list that holds none of
// them, such as an empty one, gives none.
std::optional<std::string> effort_for_entry(const std::optional<CanonicalModel>& entry, ThinkingEffort effort) {
  const auto preferences = effort_preferences(effort);
  if (!entry || !entry->reasoning_efforts) {
    // With no list to check against, only the three common texts are used. Off thus passes over
    // "none" and "minimal" and gives "low"; Max passes over "max" and "xhigh" and gives "high".
    // Each preference list holds at least one of the three.
    for (std::string_view word : preferences) {
      if (word == "medium" || word == "high" || word == "low") return std::string(word);
    }
    return std::nullopt;
  }
  const auto& listed = *entry->reasoning_efforts;
  for (std::string_view word : preferences) {
    if (std::find(listed.begin(), listed.end(), word) != listed.end()) return std::string(word);
  }
  return std::nullopt;
}

bool reasoning_model_for_entry(const std::optional<CanonicalModel>& entry, const ModelConfig& config,
                               std::string_view model) {
  // The lookup asks for "openai" but the entry's id may name another provider. This test comes
  // first so that `reasoning` set to true in the settings cannot turn such a model into an OpenAI
  // reasoning model.
  if (entry && !entry->id.starts_with("openai/")) return false;
  if (config.reasoning) return *config.reasoning;
  if (entry && entry->reasoning) return *entry->reasoning;
  return is_reasoning_model_name(model);
}

}  // namespace

bool grok_reasoning_model(std::string_view model) {
  const auto lower = zelvo_common::ascii_lower(model);
  return lower.starts_with("grok-4.5") || lower.starts_with("grok-4.3") || lower.starts_with("grok-3-mini");
}

// Only the grok-4.3 names can switch reasoning off; for the others Off becomes "low". The
// grok-3-mini names get just "low" or "high", so Medium is raised to "high". Max is sent as "high"
// for every model.
std::string grok_reasoning_effort(std::string_view model, ThinkingEffort effort) {
  const auto lower = zelvo_common::ascii_lower(model);
  switch (effort) {
    case ThinkingEffort::Off: return lower.starts_with("grok-4.3") ? "none" : "low";
    case ThinkingEffort::Low: return "low";
    case ThinkingEffort::Medium: return lower.starts_with("grok-3-mini") ? "high" : "medium";
    case ThinkingEffort::High:
    case ThinkingEffort::Max: return "high";
  }
  return "medium";
}

std::optional<std::string> supported_reasoning_effort(std::string_view model, ThinkingEffort effort) {
  return effort_for_entry(canonical_model_lookup("openai", model), effort);
}

std::optional<std::string> supported_reasoning_effort(const CanonicalModelRegistry& registry, std::string_view model,
                                                      ThinkingEffort effort) {
  return effort_for_entry(canonical_model_lookup(registry, "openai", model), effort);
}

bool is_openai_reasoning_model(const ModelConfig& config, std::string_view model) {
  return reasoning_model_for_entry(canonical_model_lookup("openai", model), config, model);
}

bool is_openai_reasoning_model(const CanonicalModelRegistry& registry, const ModelConfig& config,
                               std::string_view model) {
  return reasoning_model_for_entry(canonical_model_lookup(registry, "openai", model), config, model);
}

}  // namespace zelvo_provider_types

namespace zelvo_provider_types::chat {

namespace {

using Json = nlohmann::ordered_json;

// Compares exactly, case included, so "Model" is not reserved.
bool is_reserved(std::string_view key) {
  return std::find(std::begin(kReservedRequestParams), std::end(kReservedRequestParams), key) !=
         std::end(kReservedRequestParams);
}

}  // namespace

std::expected<std::vector<Json>, std::string> format_tools_openai(std::span<const mcp::Tool> tools) {
  std::vector<Json> out;
  out.reserve(tools.size());
  // Holds views into the tools' own names, which stay valid because the span's tools are not
  // changed during the loop.
  std::unordered_set<std::string_view> seen;
  for (const auto& tool : tools) {
    // The first repeated name ends the whole conversion; no partial list is returned.
    if (!seen.insert(tool.name).second) return std::unexpected("Duplicate tool name: " + tool.name);
    Json function = Json::object();
    function["name"] = tool.name;
    function["description"] = tool.description ? Json(*tool.description) : Json(nullptr);
    function["parameters"] = tool.input_schema;
    function["strict"] = false;
    Json entry = Json::object();
    entry["type"] = "function";
    entry["function"] = std::move(function);
    out.push_back(std::move(entry));
  }
  return out;
}

// Works in place on the entries format_tools_openai makes. An entry without an object under
// "function" or "parameters" is left as it is.
void normalize_tool_parameters(std::vector<Json>& tools) {
  for (auto& tool : tools) {
    if (!tool.is_object()) continue;
    const auto function = tool.find("function");
    if (function == tool.end() || !function->is_object()) continue;
    const auto parameters = function->find("parameters");
    if (parameters == function->end() || !parameters->is_object()) continue;
    // Set before the rewrite, so openai_schema_fixup gets a schema that has a type: {} goes in as
    // {"type": "object"}. A type already there is kept.
    if (!parameters->contains("type")) (*parameters)["type"] = "object";
    openai_schema_fixup(*parameters);
  }
}

// The two model names have separate jobs: one is written out unchanged, the other only decides
// which rules apply. Duplicate tool names are the only error returned from here.
std::expected<Json, std::string> assemble_chat_completions_body(const ModelConfig& config,
                                                                std::string_view model_to_write,
                                                                std::string_view model_to_classify,
                                                                std::string_view system_prompt,
                                                                std::span<const Message> messages,
                                                                std::span<const mcp::Tool> tools,
                                                                ImageFormat image_format, bool stream,
                                                                const MessageFormatOptions& options) {
  const auto split = split_model_effort_suffix(model_to_classify);
  // The base name is used because the registry lookup and the name tests expect a name without
  // effort suffix.
  const bool reasoning_model = is_openai_reasoning_model(config, split.base);
  const bool grok_reasoning = grok_reasoning_model(split.base);

  std::optional<std::string> effort;
  const auto configured = thinking_effort_from_config(config);
  // A level from the settings beats the suffix of the name. If the model lists no text for that
  // level, no effort is sent, and the suffix is not tried instead. For Grok models only the
  // configured level counts, and for all other models a suffix is split off without effect.
  if (reasoning_model) {
    effort = configured ? supported_reasoning_effort(split.base, *configured) : split.effort;
  } else if (grok_reasoning && configured) {
    effort = grok_reasoning_effort(split.base, *configured);
  }

  // Always the first message, even when the prompt is empty.
  OpenAiMessage system;
  system.role = reasoning_model ? "developer" : "system";
  system.content = Json(std::string(system_prompt));

  auto tool_list = format_tools_openai(tools);
  if (!tool_list) return std::unexpected(std::move(tool_list.error()));
  normalize_tool_parameters(*tool_list);

  Json list = Json::array();
  list.push_back(to_json(system));
  for (auto& entry : format_messages_openai(messages, image_format, options)) list.push_back(std::move(entry));

  Json body = Json::object();
  body["model"] = std::string(model_to_write);
  body["messages"] = std::move(list);
  if (effort) body["reasoning_effort"] = *effort;
  // Without tools the key is left out rather than sent as an empty list.
  if (!tool_list->empty()) {
    Json array = Json::array();
    for (auto& tool : *tool_list) array.push_back(std::move(tool));
    body["tools"] = std::move(array);
  }
  // Both kinds of reasoning model go without the configured temperature. One given in
  // request_params is still added by the merge below.
  if (!reasoning_model && !grok_reasoning && config.temperature) {
    // The setting is 32 bits; its widening is what goes out (0.7 is written 0.699999988079071).
    const double temperature = static_cast<double>(*config.temperature);
    // JSON has no NaN or infinity, so those are written as null.
    body["temperature"] = std::isfinite(temperature) ? Json(temperature) : Json(nullptr);
  }
  // Grok reasoning models keep "max_tokens"; only OpenAI reasoning models use the other key.
  if (config.max_tokens) body[reasoning_model ? "max_completion_tokens" : "max_tokens"] = *config.max_tokens;
  if (stream) {
    body["stream"] = true;
    // Asks the server to report usage in the stream, which stream_usage reads from the chunks. A
    // request without streaming has neither key.
    body["stream_options"] = Json{{"include_usage", true}};
  }
  // Must stay after all other writes for the settings to win. Values are replaced whole, not
  // merged: a "tools" parameter drops the list built above, and "max_tokens": 100 overrides the
  // configured limit. Parameters that are not an object are ignored.
  if (config.request_params && config.request_params->is_object()) {
    for (const auto& [key, value] : config.request_params->items()) {
      if (!is_reserved(key)) body[key] = value;
    }
  }
  return body;
}

std::expected<Json, std::string> build_openai_chat_request(const ModelConfig& config, std::string_view system_prompt,
                                                           std::span<const Message> messages,
                                                           std::span<const mcp::Tool> tools,
                                                           ImageFormat image_format, bool stream,
                                                           const MessageFormatOptions& options) {
  const auto split = split_model_effort_suffix(config.model_name);
  // The full name is passed for classification because the assembly splits it again to find the
  // effort; passing the base twice would lose the suffix's effort.
  return assemble_chat_completions_body(config, split.base, config.model_name, system_prompt, messages, tools,
                                        image_format, stream, options);
}

std::expected<Json, std::string> create_openai_request(const ModelConfig& config, std::string_view system_prompt,
                                                       std::span<const Message> messages,
                                                       std::span<const mcp::Tool> tools, ImageFormat image_format,
                                                       bool stream) {
  // Vision that the settings leave open counts as unsupported.
  const MessageFormatOptions options{.preserves_thinking = true,
                                     .supports_vision = config.supports_vision.value_or(false),
                                     .thinking_preservation_format = std::nullopt};
  return build_openai_chat_request(config, system_prompt, messages, tools, image_format, stream, options);
}

// Calls the message formatter directly, so no tools, effort or request parameters come into it and
// there is no error to return.
std::vector<Json> format_messages_for_local_inference(std::span<const Message> messages,
                                                      ImageFormat image_format) {
  const MessageFormatOptions options{.preserves_thinking = true, .supports_vision = false,
                                     .thinking_preservation_format = std::nullopt};
  return format_messages_openai(messages, image_format, options);
}

}  // namespace zelvo_provider_types::chat
