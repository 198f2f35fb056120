#pragma once

// The records a streamed Responses API answer is read into: one event per "data:" payload, the
// response record that lifecycle events carry with its usage, and the output items with their
// content parts. Members are matched by exact name, unknown ones skipped; only read, never
// written back.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/record_reader.hpp"

namespace zelvo_provider_types::responses {

using Json = nlohmann::ordered_json;

struct SummaryText {
  std::string text;
  bool operator==(const SummaryText&) const = default;
};

struct InputTokensDetails {
  std::optional<std::int32_t> cached_tokens;
  std::optional<std::int32_t> cache_write_tokens;
  bool operator==(const InputTokensDetails&) const = default;
};

struct ResponseUsage {
  std::int32_t input_tokens = 0;
  std::int32_t output_tokens = 0;
  std::int32_t total_tokens = 0;
  std::optional<InputTokensDetails> input_tokens_details;
  bool operator==(const ResponseUsage&) const = default;
};

struct ResponseReasoningInfo {
  std::optional<std::string> effort;
  std::optional<std::string> summary;
  bool operator==(const ResponseReasoningInfo&) const = default;
};

struct ResponseIncompleteDetails {
  std::optional<std::string> reason;
  bool operator==(const ResponseIncompleteDetails&) const = default;
};

// --- content parts ("type": output_text, refusal, reasoning_text, tool_call) --------------------

struct OutputTextPart {
  std::string text;
  std::optional<std::vector<Json>> annotations;
  std::optional<std::vector<Json>> logprobs;
  bool operator==(const OutputTextPart&) const = default;
};
struct RefusalPart {
  std::string refusal;
  bool operator==(const RefusalPart&) const = default;
};
struct ReasoningTextPart {
  std::string text;
  bool operator==(const ReasoningTextPart&) const = default;
};
struct ToolCallPart {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const ToolCallPart&) const = default;
};
using ContentBlockPart = std::variant<OutputTextPart, RefusalPart, ReasoningTextPart, ToolCallPart>;

// --- output items ("type": reasoning, message, function_call) ----------------------------------

struct ReasoningItem {
  std::optional<std::string> id;
  std::vector<SummaryText> summary;
  std::optional<std::string> encrypted_content;
  bool operator==(const ReasoningItem&) const = default;
};
struct MessageItem {
  std::optional<std::string> id;
  std::optional<std::string> status;
  std::string role;
  std::vector<ContentBlockPart> content;
  bool operator==(const MessageItem&) const = default;
};
struct FunctionCallItem {
  std::optional<std::string> id;
  std::optional<std::string> status;
  std::optional<std::string> call_id;
  std::string name;
  std::string arguments;
  bool operator==(const FunctionCallItem&) const = default;
};
using ResponseOutputItemInfo = std::variant<ReasoningItem, MessageItem, FunctionCallItem>;

struct ResponseMetadata {
  std::string id;
  std::string object;
  std::optional<std::int64_t> created_at;
  std::string status;
  std::string model;
  std::vector<ResponseOutputItemInfo> output;
  std::optional<ResponseUsage> usage;
  std::optional<ResponseReasoningInfo> reasoning;
  std::optional<ResponseIncompleteDetails> incomplete_details;
  bool operator==(const ResponseMetadata&) const = default;
};

// --- stream events ("type", one variant per event type) ----------------------------------------

// response.created, response.in_progress, response.completed, response.incomplete
template <int Kind>
struct ResponseLifecycle {
  std::int32_t sequence_number = 0;
  ResponseMetadata response;
  bool operator==(const ResponseLifecycle&) const = default;
};
using ResponseCreated = ResponseLifecycle<0>;
using ResponseInProgress = ResponseLifecycle<1>;
using ResponseCompleted = ResponseLifecycle<2>;
using ResponseIncomplete = ResponseLifecycle<3>;

// response.output_item.added, response.output_item.done
template <int Kind>
struct OutputItemEvent {
  std::int32_t sequence_number = 0;
  std::int32_t output_index = 0;
  ResponseOutputItemInfo item;
  bool operator==(const OutputItemEvent&) const = default;
};
using OutputItemAdded = OutputItemEvent<0>;
using OutputItemDone = OutputItemEvent<1>;

// response.content_part.added, response.content_part.done
template <int Kind>
struct ContentPartEvent {
  std::int32_t sequence_number = 0;
  std::string item_id;
  std::int32_t output_index = 0;
  std::int32_t content_index = 0;
  ContentBlockPart part;
  bool operator==(const ContentPartEvent&) const = default;
};
using ContentBlockPartAdded = ContentPartEvent<0>;
using ContentBlockPartDone = ContentPartEvent<1>;

struct OutputTextDelta {
  std::int32_t sequence_number = 0;
  std::string item_id;
  std::int32_t output_index = 0;
  std::int32_t content_index = 0;
  std::string delta;
  std::optional<std::vector<Json>> logprobs;
  std::optional<std::string> obfuscation;
  bool operator==(const OutputTextDelta&) const = default;
};

struct OutputTextDone {
  std::int32_t sequence_number = 0;
  std::string item_id;
  std::int32_t output_index = 0;
  std::int32_t content_index = 0;
  std::string text;
  std::optional<std::vector<Json>> logprobs;
  bool operator==(const OutputTextDone&) const = default;
};

struct ResponseFailed {
  std::int32_t sequence_number = 0;
  Json error;
  bool operator==(const ResponseFailed&) const = default;
};

struct FunctionCallArgumentsDelta {
  std::int32_t sequence_number = 0;
  std::string item_id;
  std::int32_t output_index = 0;
  std::string delta;
  std::optional<std::string> obfuscation;
  bool operator==(const FunctionCallArgumentsDelta&) const = default;
};

struct FunctionCallArgumentsDone {
  std::int32_t sequence_number = 0;
  std::string item_id;
  std::int32_t output_index = 0;
  std::string arguments;
  bool operator==(const FunctionCallArgumentsDone&) const = default;
};

struct RefusalDelta {
  std::int32_t sequence_number = 0;
  std::string item_id;
  std::int32_t output_index = 0;
  std::int32_t content_index = 0;
  std::string delta;
  bool operator==(const RefusalDelta&) const = default;
};

struct RefusalDone {
  std::int32_t sequence_number = 0;
  std::string item_id;
  std::int32_t output_index = 0;
  std::int32_t content_index = 0;
  std::string refusal;
  bool operator==(const RefusalDone&) const = default;
};

struct ErrorEvent {
  Json error;
  bool operator==(const ErrorEvent&) const = default;
};

struct Keepalive {
  std::optional<std::int32_t> sequence_number;
  bool operator==(const Keepalive&) const = default;
};

// In the order of their tags (response_event_types()).
using ResponsesStreamEvent =
    std::variant<ResponseCreated, ResponseInProgress, OutputItemAdded, ContentBlockPartAdded, OutputTextDelta,
                 OutputItemDone, ContentBlockPartDone, OutputTextDone, ResponseCompleted, ResponseIncomplete,
                 ResponseFailed, FunctionCallArgumentsDelta, FunctionCallArgumentsDone, RefusalDelta, RefusalDone,
                 ErrorEvent, Keepalive>;

// The readers of complete (not streamed) replies. An output item reads as in the stream; usage,
// reasoning and token details are also taken as the arrays of their values (usage: the three
// counts, the details optional; reasoning: both values; details: up to two), which the stream's
// events refuse.
zelvo_common::ReadResult<ResponseOutputItemInfo> read_response_output_item(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<ResponseUsage> read_complete_response_usage(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<ResponseReasoningInfo> read_complete_reasoning_info(const zelvo_common::JsonNode& node);

// The seventeen event types, from "response.created" to "keepalive".
const std::vector<std::string_view>& response_event_types();

// One event payload: the event; none when the payload is not an object, has no text "type" or
// has a type outside the seventeen; the reader's message when it is not JSON or the event does
// not match its record.
std::expected<std::optional<ResponsesStreamEvent>, std::string> read_responses_stream_event(std::string_view payload);

}  // namespace zelvo_provider_types::responses
