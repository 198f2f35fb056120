#pragma once

// A streamed Responses API answer as the items a provider's stream hands to the agent: a partial
// assistant message per output-text delta, then one final message with the reasoning, the tool
// calls and (when no text was streamed) the text of the completed output, with the token usage.
// Failure events and unreadable payloads become errors that end the stream.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/formats/openai_responses_records.hpp"
#include "zelvo-provider-types/formats/response_lines.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/message_stream.hpp"

namespace zelvo_provider_types {

// Reads lines only while the returned stream is read, and none after its final item or an error.
MessageStreamPtr responses_stream_to_messages(LineStreamPtr lines);

// The token counts of a Responses API usage record (nothing counted without one).
Usage usage_from_responses_usage(const std::optional<responses::ResponseUsage>& usage);

struct IgnoredEvent {
  bool operator==(const IgnoredEvent&) const = default;
};
using ParsedResponsesEvent = std::variant<responses::ResponsesStreamEvent, IgnoredEvent, ProviderError>;

// One payload: an event; ignored (not an object, no text "type", a type of no interest); or the
// decode NetworkError.
ParsedResponsesEvent parse_responses_stream_event(std::string_view payload);

// The output items as content, in order; reasoning and tool calls always, text only when none
// was streamed. Fails on a function call without any id, a repeated tool-call id or repeated
// argument keys (once tag characters are removed).
std::expected<std::vector<MessageContent>, std::string> responses_output_to_content(
    std::span<const responses::ResponseOutputItemInfo> items, bool text_streamed);

// The field name of a server-sent-event line: the text before its first colon (the whole line
// without one) when it is made of ASCII letters, digits, "-" and "_" (or empty); none otherwise.
std::optional<std::string_view> sse_field_name(std::string_view line);

// Whether an incomplete response stopped at its output limit.
bool is_output_limit_incomplete(std::string_view status,
                                const std::optional<responses::ResponseIncompleteDetails>& details);

// A thinking item from the summary texts (joined with "\n") and the encrypted content; none when
// both are empty.
std::optional<MessageContent> join_reasoning_texts(std::span<const responses::SummaryText> summary,
                                                   const std::optional<std::string>& encrypted_content);

// A JSON value in the compact debug notation of the failure texts: Null, Bool(true), Number(1),
// String("a"), Array [..], Object {"k": ..}.
std::string json_debug_notation(const nlohmann::ordered_json& value);

}  // namespace zelvo_provider_types
