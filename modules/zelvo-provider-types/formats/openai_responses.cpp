/*
 * Builds a Responses API request body from a model configuration, a system prompt, a conversation
 * and tools. The conversation is walked message by message: text, image and document parts gather
 * in a PendingParts until a tool call, a tool result or the end of the message flushes them as one
 * message item, while tool traffic and reasoning become items of their own. The settings follow,
 * where values given inside the "reasoning" and "text" parameters win over derived ones. Request
 * parameters not mapped here are copied in last. The first invalid setting ends the build with an
 * error text.
 */
#include "zelvo-provider-types/formats/openai_responses.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "zelvo-common/log.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/formats/model_name_rules.hpp"
#include "zelvo-provider-types/formats/openai_request.hpp"
#include "zelvo-provider-types/formats/request_parts.hpp"
#include "zelvo-provider-types/formats/tool_arguments.hpp"
#include "zelvo-provider-types/text_sanitize.hpp"

namespace zelvo_provider_types {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kLogTarget = "zelvo_provider_types::formats::openai_responses";

Json input_text(std::string text) { return Json{{"type", "input_text"}, {"text", std::move(text)}}; }

Json output_text(std::string text) {
  return Json{{"type", "output_text"}, {"text", std::move(text)}, {"annotations", Json::array()}};
}

Json input_image(const mcp::ImageContent& image) {
  return Json{{"type", "input_image"}, {"image_url", data_url(image.mime_type, image.data)}};
}

// The output is either a string or an array of input parts; the call_id ties it to the
// function_call item with the same id.
Json function_call_output(const std::string& call_id, Json output) {
  return Json{{"type", "function_call_output"}, {"call_id", call_id}, {"output", std::move(output)}};
}

std::string error_output(const mcp::ErrorData& error) { return "Error: " + error.message; }

// The parts collected for the next message item of one message.
class PendingParts {
 public:
  // Keeps a reference to the item array and a view of the role, so both must outlive this object.
  PendingParts(Json& items, std::string_view role) : items_(items), role_(role) {}
  void add(Json part) { parts_.push_back(std::move(part)); }
  void flush() {
    // Without this check, consecutive tool items would be separated by message items with empty
    // content.
    if (parts_.empty()) return;
    items_.push_back(Json{{"type", "message"}, {"role", role_}, {"content", std::move(parts_)}});
    // The old array was moved into the item, so the next message item starts from a fresh one.
    parts_ = Json::array();
  }

 private:
  Json& items_;
  std::string_view role_;
  Json parts_ = Json::array();
};

// Flushes first so that text written before the call also precedes it in the input. A request that
// holds an error instead of a call yields no function_call, only an output with the error text
// under its id.
void add_tool_request(const ToolRequest& request, PendingParts& pending, Json& items) {
  pending.flush();
  if (!request.tool_call) {
    items.push_back(function_call_output(request.id, error_output(request.tool_call.error())));
    return;
  }
  const auto& call = *request.tool_call;
  zelvo_common::log_target(kLogTarget)
      ->debug("Replaying function_call with call_id: {}, name: {}", request.id, call.name);
  // The request id becomes the call_id, which add_tool_response repeats for the matching output.
  // The name sent is the rewritten one, while the log line above shows the original.
  items.push_back(Json{{"type", "function_call"},
                       {"call_id", request.id},
                       {"name", regex_name_rewrite(call.name)},
                       {"arguments", tool_arguments_text(call.arguments)}});
}

// Sends one function_call_output in each case: the error text, an array of parts when there is an
// image the model can see, or else a single text.
void add_tool_response(const ToolResponse& response, bool vision, PendingParts& pending, Json& items) {
  pending.flush();
  if (!response.tool_result) {
    zelvo_common::log_target(kLogTarget)->debug("Sending function_call_output error with call_id: {}", response.id);
    items.push_back(function_call_output(response.id, error_output(response.tool_result.error())));
    return;
  }
  const auto& content = response.tool_result->content;
  const bool has_image = std::any_of(content.begin(), content.end(), [](const mcp::Content& c) {
    return std::holds_alternative<mcp::ImageContent>(c);
  });
  // Without vision, images take the text path below, where tool_content_text puts a placeholder in
  // their place.
  if (vision && has_image) {
    Json parts = Json::array();
    for (const auto& item : content) parts.push_back(tool_content_input_part(item));
    items.push_back(function_call_output(response.id, std::move(parts)));
    return;
  }
  std::string text;
  for (std::size_t i = 0; i < content.size(); ++i) {
    // Separates items but adds no trailing newline: "a" and "b" become "a\nb". A result without
    // content still sends an empty string, so the call does not go unanswered.
    if (i > 0) text += '\n';
    text += tool_content_text(content[i]);
  }
  items.push_back(function_call_output(response.id, std::move(text)));
}

// Only PDFs outside assistant messages are sent as files. Other documents become a text saying
// that they were not sent, as output_text or input_text to suit the role.
void add_document(const DocumentContent& document, bool assistant, PendingParts& pending) {
  if (assistant) {
    pending.add(output_text(document_not_sent_text(document, kUserDocumentsOnly)));
  } else if (document.mime_type == "application/pdf") {
    auto part = document_content_to_json(document, ImageFormat::OpenAi);
    // Lifts the inner "file" object out of its wrapper, so that its fields sit beside the
    // "input_file" type at the top level of the part.
    Json file = std::move(part["file"]);
    file["type"] = "input_file";
    pending.add(std::move(file));
  } else {
    pending.add(input_text(document_not_sent_text(document, kPdfDocumentsOnly)));
  }
}

// Emits the items of one message in content order, except that reasoning overtakes parts still
// pending. For an assistant message of text, thinking and a tool call, the result is reasoning,
// then the message with the text, then the function_call, because only the call triggers the
// flush.
void message_items(const Message& message, bool vision, std::string_view model_name, Json& items) {
  const bool assistant = message.role == Role::Assistant;
  PendingParts pending(items, assistant ? "assistant" : "user");
  for (const auto& item : message.content) {
    if (const auto* text = std::get_if<TextContent>(&item)) {
      // An empty text adds no part, so a message of nothing but empty texts produces no item.
      if (text->text.empty()) continue;
      pending.add(assistant ? output_text(text->text) : input_text(text->text));
    } else if (const auto* image = std::get_if<ImageContent>(&item)) {
      pending.add(vision ? input_image(*image) : input_text(std::string(kImageWithoutVision)));
    } else if (const auto* document = std::get_if<DocumentContent>(&item)) {
      add_document(*document, assistant, pending);
    } else if (const auto* request = std::get_if<ToolRequest>(&item)) {
      // Tool requests count only in assistant messages; elsewhere they are dropped without
      // flushing the pending parts. Tool responses below are accepted from either role.
      if (assistant) add_tool_request(*request, pending, items);
    } else if (const auto* response = std::get_if<ToolResponse>(&item)) {
      add_tool_response(*response, vision, pending, items);
    } else if (const auto* thinking = std::get_if<ThinkingContent>(&item)) {
      if (!assistant) continue;
      // Not flushed first: the reasoning goes before the message item of the parts before it.
      if (auto reasoning = reasoning_item_json(message, *thinking, model_name)) items.push_back(std::move(*reasoning));
    }
  }
  // Parts after the last tool item, or all of them when there was none, are still waiting here.
  pending.flush();
}

}  // namespace

void responses_input_items(std::span<const Message> conversation, bool vision, std::string_view model_name,
                           Json& items) {
  // Each message gets its own PendingParts, so the parts of neighbouring messages never merge,
  // even when their roles are the same.
  for (const auto& message : conversation) {
    if (!message.metadata.agent_visible) continue;
    message_items(message, vision, model_name, items);
  }
}

std::optional<Json> reasoning_item_json(const Message& message, const ThinkingContent& thinking,
                                        std::string_view model_name) {
  // The signature is what gets sent back as encrypted content, so without it there is nothing to
  // replay.
  if (thinking.signature.empty() || !message.metadata.inference) return std::nullopt;
  const auto& requested = message.metadata.inference->requested_model;
  const auto& resolved_model = message.metadata.inference->resolved_model;
  const std::string_view resolved = resolved_model ? std::string_view(*resolved_model) : std::string_view();
  // Reasoning produced for requested "a" and resolved "b" is replayed under "a" or "b" but not
  // under "c". Metadata that names no model at all is accepted for any model; a missing resolved
  // model counts as an empty name.
  const bool same_model = (requested.empty() && resolved.empty()) || model_name == requested || model_name == resolved;
  if (!same_model) return std::nullopt;
  Json summary = Json::array();
  // Without thinking text the summary stays an empty array, but the key is still sent.
  if (!thinking.thinking.empty()) summary.push_back(Json{{"type", "summary_text"}, {"text", thinking.thinking}});
  return Json{{"type", "reasoning"}, {"summary", std::move(summary)}, {"encrypted_content", thinking.signature}};
}

Json tool_content_input_part(const mcp::Content& content) {
  if (const auto* image = std::get_if<mcp::ImageContent>(&content)) return input_image(*image);
  return input_text(tool_content_text(content));
}

std::string tool_content_text(const mcp::Content& content) {
  return std::visit(
      [](const auto& item) -> std::string {
        using T = std::decay_t<decltype(item)>;
        // Every alternative must yield some text, since the result is joined into one string. The
        // final branch catches whatever is not named before it, so a new alternative of
        // mcp::Content would be labelled a resource link unless it gets its own branch.
        if constexpr (std::is_same_v<T, mcp::TextContent>) {
          return item.text;
        } else if constexpr (std::is_same_v<T, mcp::ImageContent>) {
          return std::string(kImageWithoutVision);
        } else if constexpr (std::is_same_v<T, mcp::AudioContent>) {
          return "[Audio content]";
        } else if constexpr (std::is_same_v<T, mcp::EmbeddedResource>) {
          return embedded_resource_text(item.resource);
        } else {
          return "[Resource link]";
        }
      },
      content);
}

// --- request body ------------------------------------------------------------------------------

namespace {

bool has_params(const ModelConfig& config) {
  return config.request_params && config.request_params->is_object() && !config.request_params->empty();
}

// Points into the configuration, so it stays valid only while that is unchanged. A parameter set
// to JSON null is present and gives a non-null pointer.
const Json* param(const ModelConfig& config, std::string_view key) {
  if (!has_params(config)) return nullptr;
  const auto it = config.request_params->find(key);
  return it == config.request_params->end() ? nullptr : &*it;
}

// A key that holds null counts as present and is left alone.
void add_if_absent(Json& object, std::string_view key, Json value) {
  if (!object.contains(key)) object[std::string(key)] = std::move(value);
}

// The entry under `key`, "auto" put there first when it is vacant.
Json& reasoning_summary_or_auto(Json& object, std::string_view key) {
  add_if_absent(object, key, "auto");
  return object[std::string(key)];
}

// Picks the effort by precedence: the "reasoning_effort" parameter, then the suffix of the model
// name, then the configured thinking effort. The last two count only for reasoning models, the
// parameter for any model.
std::optional<std::string> resolve_effort(const ModelConfig& config, const ModelEffortSplit& split, bool reasoning) {
  std::optional<std::string> effort;
  if (reasoning && split.effort) {
    const std::string& suffix = *split.effort;
    // "none" is handled before the level lookup and passed on in the spelling it was given.
    if (suffix.size() == 4 && zelvo_common::ascii_lower(suffix) == "none") {
      effort = suffix;
    } else if (const auto level = parse_thinking_effort(suffix)) {
      // Maps the level to one the base model supports; if there is no such level, the suffix
      // itself is sent.
      effort = supported_reasoning_effort(split.base, *level).value_or(suffix);
    } else {
      effort = suffix;
    }
  } else if (reasoning) {
    // Unlike a suffix, a configured level with no supported counterpart leaves the effort unset.
    if (const auto level = thinking_effort_from_config(config)) effort = supported_reasoning_effort(split.base, *level);
  }
  // Comes last because it overrides either choice above.
  if (auto configured = request_param_get(config, "reasoning_effort")) effort = std::move(configured);
  return effort;
}

// No parameter gives an empty optional, not an error. "Pro" is accepted and becomes "pro"; "fast"
// is rejected, with the original spelling quoted in the message.
std::expected<std::optional<std::string>, std::string> resolve_mode(const ModelConfig& config) {
  const auto given = request_param_get(config, "reasoning_mode");
  if (!given) return std::nullopt;
  auto mode = zelvo_common::ascii_lower(*given);
  if (mode != "standard" && mode != "pro")
    return std::unexpected("Invalid reasoning_mode '" + *given + "'. Supported values are: standard, pro");
  return mode;
}

std::optional<std::int32_t> positive_int32(const Json& value) {
  // Unsigned values are tested first because is_number_integer is also true for them, and reading
  // a huge one as int64 could turn it negative. 2147483647 passes; 2147483648, 0, -5 and the float
  // 100.0 do not.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v >= 1 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return static_cast<std::int32_t>(v);
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 1 && v <= std::numeric_limits<std::int32_t>::max()) return static_cast<std::int32_t>(v);
  }
  return std::nullopt;
}

// Both parameters are validated even when the configuration's own max_tokens decides in the end,
// so a bad value there is still an error.
std::expected<std::optional<std::int32_t>, std::string> output_token_limit(const ModelConfig& config) {
  std::optional<std::int32_t> read[2];
  constexpr std::array<std::string_view, 2> kKeys{"max_completion_tokens", "max_tokens"};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const Json* value = param(config, kKeys[i]);
    if (value == nullptr) continue;
    read[i] = positive_int32(*value);
    if (!read[i]) return std::unexpected(std::string(kKeys[i]) + " must be a positive integer");
  }
  // Equal values are fine; 100 beside 200 is refused rather than resolved by precedence.
  if (read[0] && read[1] && *read[0] != *read[1])
    return std::unexpected("max_completion_tokens and max_tokens must agree for Responses API");
  if (config.max_tokens) return config.max_tokens;
  return read[0] ? read[0] : read[1];
}

// Converts a chat-style response_format into the "format" entry of "text".
std::expected<Json, std::string> text_format(const Json& response_format) {
  const auto unsupported = [&] {
    return std::unexpected("Unsupported response_format for Responses API: " +
                           zelvo_common::to_compact_text(response_format));
  };
  if (!response_format.is_object()) return unsupported();
  const auto type = response_format.find("type");
  if (type == response_format.end() || !type->is_string()) return unsupported();
  const auto& name = type->get_ref<const std::string&>();
  if (name == "text" || name == "json_object") return response_format;
  if (name != "json_schema") return unsupported();
  const auto schema = response_format.find("json_schema");
  if (schema == response_format.end() || !schema->is_object())
    return std::unexpected(std::string("response_format.json_schema must be an object"));
  // Flattens the nesting: {"type": "json_schema", "json_schema": {"name": "n", "schema": {}}}
  // becomes {"name": "n", "schema": {}, "type": "json_schema"}.
  Json format = *schema;
  format["type"] = "json_schema";
  return format;
}

// The request parameters this body maps itself or that belong to other APIs.
constexpr std::array<std::string_view, 19> kNotPassedThrough{
    "text",
    "model",
    "input",
    "tools",
    "stream",
    "messages",
    "cache_ttl",
    "reasoning",
    "max_tokens",
    "reasoning_mode",
    "stream_options",
    "response_format",
    "thinking_effort",
    "reasoning_effort",
    "emit_clear_thinking",
    "disable_prompt_cache",
    "max_completion_tokens",
    "preserve_thinking_context",
    "preserve_unsigned_thinking",
};

// A parameter that gets its own mapping must be added to the table above, or its raw form would be
// copied into the body as well.
bool passed_through(std::string_view key) {
  return std::find(kNotPassedThrough.begin(), kNotPassedThrough.end(), key) == kNotPassedThrough.end();
}

}  // namespace

std::expected<Json, std::string> request_param_object(const ModelConfig& config, std::string_view key) {
  const Json* value = param(config, key);
  if (value == nullptr) return Json::object();
  // Null is refused here too; only a missing key reads as an empty object.
  if (!value->is_object()) return std::unexpected(std::string(key) + " must be an object");
  return *value;
}

Json responses_tool_json(const mcp::Tool& tool) {
  return Json{{"type", "function"},
              {"name", tool.name},
              {"description", tool.description ? Json(*tool.description) : Json(nullptr)},
              {"parameters", tool.input_schema},
              {"strict", false}};
}

std::expected<Json, std::string> create_responses_request(const ModelConfig& config, std::string_view model,
                                                          std::string_view full_model_name,
                                                          std::string_view system_prompt,
                                                          std::span<const Message> conversation,
                                                          std::span<const mcp::Tool> tools) {
  Json items = Json::array();
  // The system prompt goes in before the conversation, so it is the first item.
  if (!system_prompt.empty()) {
    items.push_back(Json{{"type", "message"},
                         {"role", "system"},
                         {"content", Json::array({input_text(std::string(system_prompt))})}});
  }
  // Unset vision support counts as none. Reasoning is matched against the configured model name,
  // not against the name sent.
  responses_input_items(conversation, config.supports_vision.value_or(false), config.model_name, items);

  const auto split = split_model_effort_suffix(full_model_name);
  const bool reasoning_model = is_openai_reasoning_model(config, split.base);
  const auto effort = resolve_effort(config, split, reasoning_model);
  const bool store = request_param_bool(config, "store").value_or(false);
  auto mode = resolve_mode(config);
  if (!mode) return std::unexpected(std::move(mode.error()));

  Json body = Json::object();
  body["model"] = model;
  body["input"] = std::move(items);
  body["store"] = store;

  auto reasoning = request_param_object(config, "reasoning");
  if (!reasoning) return std::unexpected(std::move(reasoning.error()));
  // A "reasoning" parameter is sent even when it is an empty object; otherwise the key appears
  // only if an effort or a mode was found.
  if (param(config, "reasoning") != nullptr || effort || *mode) {
    if (effort) {
      // With {"effort": "low"} in the parameter and a resolved effort of "high", "low" stays and
      // only the summary is added.
      add_if_absent(*reasoning, "effort", *effort);
      reasoning_summary_or_auto(*reasoning, "summary");
    }
    if (*mode) add_if_absent(*reasoning, "mode", **mode);
    body["reasoning"] = std::move(*reasoning);
  }
  // Asks for the encrypted form of the reasoning, the one reasoning_item_json can replay in a
  // later request.
  if (reasoning_model) body["include"] = Json::array({"reasoning.encrypted_content"});
  if (!tools.empty()) {
    Json list = Json::array();
    for (const auto& tool : tools) list.push_back(responses_tool_json(tool));
    body["tools"] = std::move(list);
  }
  if (!reasoning_model && config.temperature)
    body["temperature"] = zelvo_common::finite_or_null(static_cast<double>(*config.temperature));

  auto limit = output_token_limit(config);
  if (!limit) return std::unexpected(std::move(limit.error()));
  // The outer level of the result is success, the inner one whether a limit was set; without one
  // the key is left out.
  if (*limit) body["max_output_tokens"] = **limit;

  if (config.request_params && config.request_params->is_object()) {
    auto text = request_param_object(config, "text");
    if (!text) return std::unexpected(std::move(text.error()));
    if (const Json* response_format = param(config, "response_format")) {
      auto format = text_format(*response_format);
      if (!format) return std::unexpected(std::move(format.error()));
      // A "format" already inside "text" wins, though response_format has been validated by then
      // and can still fail the request.
      add_if_absent(*text, "format", std::move(*format));
    }
    if (param(config, "text") != nullptr || !text->empty()) body["text"] = std::move(*text);
    // Runs last, so a passed-through "store", "include", "temperature" or "max_output_tokens"
    // replaces the value set above.
    for (const auto& [key, value] : config.request_params->items())
      if (passed_through(key)) body[key] = value;
  }
  return body;
}

}  // namespace zelvo_provider_types
