#pragma once

// A complete (not streamed) chat-completions reply read into one message. The first choice's
// "message" has the shape of a streamed delta that carries everything at once, so it is read by
// the stream reader as a one-event stream: text, reasoning, thinking tags and tool calls come out
// exactly as they would have streamed.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-provider-types/message.hpp"

namespace zelvo_provider_types::chat {

// The assistant message of the reply's first choice (its id the reply's "id"), or the reason the
// reply is not a chat completion. Needs no I/O: it completes without suspending.
boost::asio::awaitable<std::expected<Message, std::string>> response_to_message_openai(
    const nlohmann::ordered_json& reply);

}  // namespace zelvo_provider_types::chat
