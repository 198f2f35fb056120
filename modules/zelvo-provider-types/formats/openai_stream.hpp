#pragma once

// A streamed chat-completions answer, given as the lines of its body, turned into the stream a
// provider returns: text passed on as each chunk brings it, tool calls collected until they are
// complete and then passed on together, reasoning (from the reasoning fields or from thinking
// tags inside the text) as thinking content, usage, and the first error ending the stream.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/formats/openai_records.hpp"
#include "zelvo-provider-types/formats/response_lines.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/message_stream.hpp"
#include "zelvo-provider-types/thinking_split.hpp"

namespace zelvo_provider_types::chat {

// The key of a tool request's "_meta" under which the provider's tool-call index is kept.
inline constexpr std::string_view kToolCallProviderIndexKey = "zelvo.toolCall.providerIndex";

// The message stream of a chat-completions answer. Read errors of the lines are passed on as they
// came; a payload that does not read is a NetworkError "Stream decode error: ...", an error
// object in the stream a ServerError. Works only while polled, one line at a time.
MessageStreamPtr parse_openai_stream(LineStreamPtr lines);

// `reasoning_content` when present and not empty, else `reasoning` likewise, else none.
std::optional<std::string> delta_reasoning_text(const Delta& delta);

struct DeltaTextAndSignature {
  std::optional<std::string> text;
  std::optional<std::string> signature;
  bool operator==(const DeltaTextAndSignature&) const = default;
};
// A text content as it is (empty too); for parts, the texts of the "text" parts joined (none
// when that is empty) and the first thought signature among them.
DeltaTextAndSignature delta_text_and_signature(const std::optional<DeltaContentBlock>& content);

// The parts whose type is exactly "text", in order.
std::vector<ContentBlockPart> select_text_parts(const std::vector<ContentBlockPart>& parts);

// The streaming thinking-tag splitter of a reply.
using ThinkingSplitter = ThinkingTagSplitter;
// Appends the text and gives back what can be decided: the visible part and the thinking part.
ThinkingSplit thinking_splitter_push(ThinkingSplitter& splitter, std::string_view text);
// Everything still held, to the side the splitter is on.
ThinkingSplit thinking_splitter_finish(ThinkingSplitter& splitter);

// An assistant message with no content, the id and the output-limit flag set.
Message output_limit_message(std::optional<std::string> id);

// The error of a tool call cut off by the output token limit (-32602).
mcp::ErrorData truncated_arguments_error(std::string_view name, std::string_view id);

MessageContent thinking_content(std::string thinking, std::string signature);

// A tool request carrying the provider's tool-call index in its "_meta".
MessageContent tool_request_with_index(std::string id, ToolResult<mcp::CallToolRequestParams> tool_call,
                                       std::optional<nlohmann::ordered_json> metadata, std::int32_t index);

}  // namespace zelvo_provider_types::chat
