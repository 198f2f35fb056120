#pragma once

// The conversation as the "messages" array of a chat-completions request: request parts, tool
// calls, "tool" entries for tool results, extra "user" entries for pictures that tools returned,
// and, when the provider wants it back, the model's earlier reasoning. What a provider cannot
// take becomes a placeholder text; the conversion never fails.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/formats/request_parts.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/model_info.hpp"

namespace zelvo_provider_types::chat {

struct MessageFormatOptions {
  // Earlier reasoning goes back as "reasoning_content"; when clear it is dropped.
  bool preserves_thinking = false;
  // Pictures may be sent; when clear they become texts.
  bool supports_vision = false;
  // ContentPrepend and ContentXml fold the sent-back reasoning into the content at the end.
  std::optional<ThinkingPreservationFormat> thinking_preservation_format;
  bool operator==(const MessageFormatOptions&) const = default;
};

struct OpenAiFunctionCall {
  std::string name;
  std::string arguments;  // serialized JSON
  bool operator==(const OpenAiFunctionCall&) const = default;
};

struct OpenAiToolCall {
  std::string id;
  std::string type = "function";
  OpenAiFunctionCall function;
  // Entries of the tool request's metadata, written after "function" (or in the place of "id",
  // "type" or "function" when they use that key).
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  bool operator==(const OpenAiToolCall&) const = default;
};

struct OpenAiMessage {
  std::string role;
  std::optional<nlohmann::ordered_json> content;  // a set null is written as null
  std::optional<std::vector<OpenAiToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> reasoning_content;
  bool operator==(const OpenAiMessage&) const = default;
};

// Keys "name", "arguments".
nlohmann::ordered_json to_json(const OpenAiFunctionCall& call);
// Keys "id", "type", "function", then the extra entries.
nlohmann::ordered_json to_json(const OpenAiToolCall& call);
// Keys "role", "content", "tool_calls", "tool_call_id", "reasoning_content"; unset ones left out.
nlohmann::ordered_json to_json(const OpenAiMessage& message);

// Every message given, in order, as chat-completions message objects (images in `image_format`,
// documents always in the OpenAI shape), then assistant tool-call turns with the same reasoning
// merged, then the reasoning folded into the content where the options ask for it.
std::vector<nlohmann::ordered_json> format_messages_openai(std::span<const Message> messages,
                                                           ImageFormat image_format,
                                                           const MessageFormatOptions& options);

}  // namespace zelvo_provider_types::chat
