#pragma once

// The request body that the loopback chat-completions endpoint accepts from local clients: the
// small part of a chat-completions request it uses. Only read, never written. Members the
// record does not carry (tools, tool_choice, top_p, ...) are accepted and have no effect.
//
// Kept in a namespace of its own: the outgoing chat-completions message of the provider road
// (chat::OpenAiMessage) is a different record with the same name.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/record_reader.hpp"

namespace zelvo_provider_types::loopback {

struct OpenAiMessage {
  std::string role;  // any text; the endpoint decides which roles it serves
  // Stored as read; absent reads as the empty string, null stays null.
  nlohmann::ordered_json content = "";

  bool operator==(const OpenAiMessage&) const = default;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<OpenAiMessage> messages;
  std::optional<float> temperature;
  std::optional<std::int32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<std::string> user;

  bool operator==(const ChatCompletionRequest&) const = default;
};

// Both read from an object, or from the array of their member values in order, which may end
// after `messages` (after `role` for a message).
zelvo_common::ReadResult<OpenAiMessage> read_openai_message(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<ChatCompletionRequest> read_chat_completion_request(const zelvo_common::JsonNode& node);
// Reads a request body; errors carry " at line L column C" where known.
std::expected<ChatCompletionRequest, std::string> chat_completion_request_from_json(std::string_view body);

}  // namespace zelvo_provider_types::loopback
