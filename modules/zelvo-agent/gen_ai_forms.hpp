#pragma once

// The generative-AI form in which conversation messages appear on tracing spans: one object per
// message with its role and its parts, neighbouring text (and reasoning) parts joined.

#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/message.hpp"

namespace zelvo_agent {

// One part for one content item, before neighbours are joined.
nlohmann::ordered_json content_to_gen_ai_part(const zelvo_provider_types::MessageContent& item);

// {"role": ..., "parts": [...]}: the role is "tool" when every item (at least one) is a tool
// response, otherwise the message's own role.
nlohmann::ordered_json message_to_gen_ai(const zelvo_provider_types::Message& message);

// The compact JSON array of the messages' forms ("[]" for none).
std::string messages_to_gen_ai_json(std::span<const zelvo_provider_types::Message> messages);

}  // namespace zelvo_agent
