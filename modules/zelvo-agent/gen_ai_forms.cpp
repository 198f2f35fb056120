/*
 * Converts provider messages into role-and-parts JSON, building a tree in memory and turning it
 * into text as the last step. Each content item becomes one object tagged by "type"; the message
 * step then joins neighbouring text or reasoning objects and picks the role. The array step does
 * this for each message in order and serialises the result. No state is kept between calls.
 */
#include "zelvo-agent/gen_ai_forms.hpp"

#include <algorithm>
#include <variant>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-provider-types/message_json.hpp"

namespace zelvo_agent {

namespace {

namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;

// ordered_json keeps insertion order, so setting the tag here makes "type" the first key of each
// part.
Json part(std::string_view type) {
  Json p = Json::object();
  p["type"] = type;
  return p;
}

}  // namespace

Json content_to_gen_ai_part(const pt::MessageContent& item) {
  return std::visit(
      [](const auto& c) -> Json {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, pt::TextContent>) {
          Json p = part("text");
          p["content"] = c.text;
          return p;
        } else if constexpr (std::is_same_v<C, pt::ImageContent>) {
          Json p = part("blob");
          p["modality"] = "image";
          p["mime_type"] = c.mime_type;
          p["content"] = c.data;
          return p;
        } else if constexpr (std::is_same_v<C, pt::DocumentContent>) {
          Json p = part("blob");
          p["modality"] = "document";
          p["mime_type"] = c.mime_type;
          // A missing name is written as an explicit null, so the key is present either way.
          p["name"] = c.name ? Json(*c.name) : Json(nullptr);
          p["content"] = c.data;
          return p;
        } else if constexpr (std::is_same_v<C, pt::ToolRequest>) {
          // A request holding an error instead of a call has no name or arguments to read, so it
          // must leave before the dereferences below.
          if (!c.tool_call) {
            Json p = part("tool_call_error");
            p["id"] = c.id;
            p["error"] = pt::tool_error_text(c.tool_call.error());
            return p;
          }
          Json p = part("tool_call");
          p["id"] = c.id;
          p["name"] = c.tool_call->name;
          // Absent arguments become {} rather than null.
          p["arguments"] = c.tool_call->arguments ? Json(*c.tool_call->arguments) : Json::object();
          return p;
        } else if constexpr (std::is_same_v<C, pt::ToolResponse>) {
          Json p = part("tool_call_response");
          p["id"] = c.id;
          if (c.tool_result) {
            p["response"] = zelvo_common::to_json_value(*c.tool_result);
          } else {
            p["response"] = Json{{"error", pt::tool_error_text(c.tool_result.error())}};
          }
          return p;
        } else if constexpr (std::is_same_v<C, pt::ToolConfirmationRequest>) {
          Json p = part("tool_confirmation");
          p["id"] = c.id;
          p["name"] = c.tool_name;
          p["arguments"] = c.arguments;
          return p;
        } else if constexpr (std::is_same_v<C, pt::ActionRequired>) {
          Json p = part("action_required");
          p["data"] = zelvo_common::to_json_value(c.data);
          return p;
        } else if constexpr (std::is_same_v<C, pt::ThinkingContent>) {
          Json p = part("reasoning");
          p["content"] = c.thinking;
          return p;
        } else if constexpr (std::is_same_v<C, pt::RedactedThinkingContent>) {
          // Only the tag is emitted; nothing from the redacted item reaches the output.
          return part("redacted_reasoning");
        } else if constexpr (std::is_same_v<C, pt::SystemNotificationContent>) {
          Json p = part("system_notification");
          p["content"] = c.msg;
          return p;
        } else {
          // As the last branch, this turns a newly added variant alternative into a compile error
          // until it gets its own mapping.
          static_assert(std::is_same_v<C, pt::ErrorContent>);
          Json p = part("error");
          p["kind"] = pt::error_kind_text(c.kind);
          p["content"] = c.message;
          return p;
        }
      },
      item);
}

Json message_to_gen_ai(const pt::Message& message) {
  // all_of is true for an empty range, so without the empty check a message with no content would
  // get the role "tool".
  const bool all_responses =
      !message.content.empty() && std::ranges::all_of(message.content, [](const pt::MessageContent& item) {
        return std::holds_alternative<pt::ToolResponse>(item);
      });
  Json parts = Json::array();
  for (const auto& item : message.content) {
    Json next = content_to_gen_ai_part(item);
    const auto& type = next["type"];
    // Only direct neighbours of the same type merge, with no separator: text "Hel" then text "lo"
    // gives one part "Hello", while text, reasoning, text stays three parts.
    if ((type == "text" || type == "reasoning") && !parts.empty()) {
      Json& last = parts.back();
      if (last["type"] == type && last["content"].is_string() && next["content"].is_string()) {
        last["content"] = last["content"].get<std::string>() + next["content"].get<std::string>();
        continue;
      }
    }
    // `type` refers into `next`, so it must not be read after this move.
    parts.push_back(std::move(next));
  }
  Json out = Json::object();
  // Tool responses alone override the stored role; a user message mixing text and a tool response
  // stays "user".
  out["role"] = all_responses ? "tool" : (message.role == pt::Role::User ? "user" : "assistant");
  out["parts"] = std::move(parts);
  return out;
}

std::string messages_to_gen_ai_json(std::span<const pt::Message> messages) {
  Json array = Json::array();
  for (const auto& m : messages) array.push_back(message_to_gen_ai(m));
  return zelvo_common::to_compact_text(array);
}

}  // namespace zelvo_agent
