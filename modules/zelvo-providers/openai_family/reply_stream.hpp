#pragma once

// The steps every OpenAI-style provider turn shares once a request has been built: the reply
// streams over a streamed body (chat completions or the Responses API), the one-item stream of a
// complete reply, the request-id suffix of error texts, the request-log error line, the reply
// details of a complete chat completion, and the trim of a Responses request whose replayed
// reasoning the service refused.
//
// A reply stream stamps every usage record with the response's request id, writes a response
// line to the request log for every item, and gives every failure its final text. It reads
// nothing before its first poll and releases the body and the log entry when it ends.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/message_stream.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo-provider-types/provider_error.hpp"
#include "zelvo-provider-types/provider_retry.hpp"
#include "zelvo-provider-types/request_log.hpp"
#include "zelvo-providers/response_body.hpp"

namespace zelvo_providers {

using zelvo_provider_types::Message;
using zelvo_provider_types::MessageStreamPtr;
using zelvo_provider_types::ProviderUsage;
using zelvo_provider_types::RequestLogWriter;

// The rejection texts that warrant one repeat with a trimmed request.
using zelvo_provider_types::is_reasoning_rejection;
using zelvo_provider_types::is_thinking_block_rejection;
// {"error": display text or plain text} on the entry; success without an entry.
using zelvo_provider_types::request_log_write_error;

// What marks an error text that already names the provider's request id.
inline constexpr std::string_view kRequestIdMarker = " (provider request id: ";

// The chat-completions reply stream over a streamed response with a success status. Never fails:
// errors of the reply come out of the stream.
MessageStreamPtr into_message_stream(ProviderResponse response, std::optional<RequestLogWriter> log);

// The same over a streamed Responses API reply.
MessageStreamPtr into_message_stream_b(ProviderResponse response, std::optional<RequestLogWriter> log);

// The reply stream over any stream of parsed items: what the two above run once the body has
// been turned into items. For providers whose streamed replies need a parser of their own.
MessageStreamPtr reply_stream_over(MessageStreamPtr parsed, std::optional<std::string> request_id,
                                   std::optional<RequestLogWriter> log);

// A stream that yields exactly the one item (message, usage) and then ends.
MessageStreamPtr boxed_response_stream(Message message, ProviderUsage usage);

// The reply of a call that asked for one complete chat completion: the body read as JSON (a
// non-success status or a body that is not JSON fails, with the request-id suffix), converted to
// a message (RequestFailed "Failed to parse message: ..." with the suffix), its usage for the
// model settings' name with the request id, the reply details and a cost the service reported,
// one response line in the request log, and the one-item stream of message and usage.
boost::asio::awaitable<std::expected<MessageStreamPtr, zelvo_provider_types::ProviderError>> complete_chat_reply(
    ProviderResponse response, const zelvo_provider_types::ModelConfig& model, std::optional<RequestLogWriter> log);

// The error with " (provider request id: <id>)" after its text (the details of rate limits,
// exhausted credits and refusals), unless there is no id, the error is NotConfigured or
// MissingApiKey, or its text already carries the marker.
zelvo_provider_types::ProviderError append_request_id(zelvo_provider_types::ProviderError error,
                                                      const std::optional<std::string>& request_id);

// From a complete chat-completions reply: the response id becomes its "id" (absent unless a
// string); the "finish_reason" texts of its choices, in order, replace the finish reasons when
// there is at least one.
void record_reply_details(ProviderUsage& usage, const nlohmann::ordered_json& reply);

// Removes the "reasoning" items from the "input" array of a Responses API request body.
void strip_reasoning_input_items(nlohmann::ordered_json& body);

}  // namespace zelvo_providers
