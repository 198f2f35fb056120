/*
 * Maps the JSON records of the Responses API to C++ structs through compile-time tables and reads
 * output items, usage, reasoning settings and stream events with them. Each describe overload
 * lists the fields of one struct, and tagged tables choose among the alternatives of a variant by
 * the "type" member. A stream payload first passes a check of its type: unknown types yield an
 * empty result, known ones are read by their table. Complete replies go through separate tables
 * that also accept arrays.
 */
#include "zelvo-provider-types/formats/openai_responses_records.hpp"

#include <array>
#include <utility>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/record_table.hpp"

namespace zelvo_provider_types::responses {

using zelvo_common::Described;

// The unnamed argument carries no data and only selects the overload for its type, so each
// readable struct needs exactly one such function.
constexpr auto describe(Described<SummaryText>) {
  using namespace zelvo_common::table;
  return record<SummaryText>("struct SummaryText", required("text", &SummaryText::text));
}

// Both counts are optional, so an empty details object still reads.
constexpr auto describe(Described<InputTokensDetails>) {
  using namespace zelvo_common::table;
  using D = InputTokensDetails;
  return record<D>("struct InputTokensDetails", optional("cached_tokens", &D::cached_tokens),
                   optional("cache_write_tokens", &D::cache_write_tokens));
}

// Complete replies, unlike the stream's events, also take the usage records as the arrays of
// their values.
constexpr auto kDetailsOrArray = describe(Described<InputTokensDetails>{}).array_form(0);

// A plain function around the table above, so that its address can be handed to read_with as the
// reader of a nested field.
zelvo_common::ReadResult<InputTokensDetails> read_details_or_array(const zelvo_common::JsonNode& node) {
  return zelvo_common::table::detail::read_table(kDetailsOrArray, node, zelvo_common::Source::Json);
}

// Builds the usage table once for two uses that differ only in how the nested details are read.
// The three token counts are required in both; the details may be missing.
template <class DetailsReader>
constexpr auto usage_record(DetailsReader details) {
  using namespace zelvo_common::table;
  using U = ResponseUsage;
  return record<U>("struct ResponseUsage", required("input_tokens", &U::input_tokens),
                   required("output_tokens", &U::output_tokens), required("total_tokens", &U::total_tokens),
                   optional("input_tokens_details", &U::input_tokens_details).read_with(details));
}

// The form for stream events: the nested details are read through the describe overload of their
// own type.
constexpr auto describe(Described<ResponseUsage>) { return usage_record(zelvo_common::table::ByType{}); }

// The form for complete replies. The array form has to be granted at both levels: here for the
// usage record itself, and through the reader passed in for its details.
constexpr auto kUsageOrArray = usage_record(&read_details_or_array).array_form(3);

constexpr auto describe(Described<ResponseReasoningInfo>) {
  using namespace zelvo_common::table;
  using R = ResponseReasoningInfo;
  return record<R>("struct ResponseReasoningInfo", optional("effort", &R::effort), optional("summary", &R::summary));
}

// Derives a second table for complete replies; the one describe returns is unaffected.
constexpr auto kReasoningOrArray = describe(Described<ResponseReasoningInfo>{}).array_form();

constexpr auto describe(Described<ResponseIncompleteDetails>) {
  using namespace zelvo_common::table;
  using R = ResponseIncompleteDetails;
  return record<R>("struct ResponseIncompleteDetails", optional("reason", &R::reason));
}

// --- content parts -------------------------------------------------------------------------------

constexpr auto describe(Described<OutputTextPart>) {
  using namespace zelvo_common::table;
  using P = OutputTextPart;
  // Only the text is needed; annotations and log probabilities may be left out.
  return record<P>("struct variant ContentBlockPart::OutputText", required("text", &P::text),
                   optional("annotations", &P::annotations), optional("logprobs", &P::logprobs));
}

constexpr auto describe(Described<RefusalPart>) {
  using namespace zelvo_common::table;
  return record<RefusalPart>("struct variant ContentBlockPart::Refusal", required("refusal", &RefusalPart::refusal));
}

constexpr auto describe(Described<ReasoningTextPart>) {
  using namespace zelvo_common::table;
  return record<ReasoningTextPart>("struct variant ContentBlockPart::ReasoningText",
                                   required("text", &ReasoningTextPart::text));
}

// A tool call cannot be used without its id, name or arguments, so lacking one of them fails the
// read.
constexpr auto describe(Described<ToolCallPart>) {
  using namespace zelvo_common::table;
  using P = ToolCallPart;
  return record<P>("struct variant ContentBlockPart::ToolCall", required("id", &P::id), required("name", &P::name),
                   required("arguments", &P::arguments));
}

// The tags stand in the order of the part records above. Nothing here ties a tag to its struct by
// name, so keep this order in step with the alternatives of ContentBlockPart when adding one.
constexpr std::array<std::string_view, 4> kPartTags{"output_text", "refusal", "reasoning_text", "tool_call"};

constexpr auto describe(Described<ContentBlockPart>) {
  return zelvo_common::table::tagged<ContentBlockPart>("type", kPartTags, "internally tagged enum ContentBlockPart");
}

// --- output items --------------------------------------------------------------------------------

constexpr auto describe(Described<ReasoningItem>) {
  using namespace zelvo_common::table;
  using R = ReasoningItem;
  // A missing summary reads as the field's default value instead of failing, while a missing id or
  // encrypted_content is kept apart as absent.
  return record<R>("struct variant ResponseOutputItemInfo::Reasoning", optional("id", &R::id),
                   defaulted("summary", &R::summary), optional("encrypted_content", &R::encrypted_content));
}

constexpr auto describe(Described<MessageItem>) {
  using namespace zelvo_common::table;
  using M = MessageItem;
  // Role and content must be there; an item without id or status still reads.
  return record<M>("struct variant ResponseOutputItemInfo::Message", optional("id", &M::id),
                   optional("status", &M::status), required("role", &M::role), required("content", &M::content));
}

constexpr auto describe(Described<FunctionCallItem>) {
  using namespace zelvo_common::table;
  using F = FunctionCallItem;
  // The name and arguments are required, but call_id is optional, so code that pairs calls with
  // outputs must handle its absence.
  return record<F>("struct variant ResponseOutputItemInfo::FunctionCall", optional("id", &F::id),
                   optional("status", &F::status), optional("call_id", &F::call_id), required("name", &F::name),
                   required("arguments", &F::arguments));
}

// As with the part tags, the order follows the item records above and should stay in step with the
// variant.
constexpr std::array<std::string_view, 3> kItemTags{"reasoning", "message", "function_call"};

constexpr auto describe(Described<ResponseOutputItemInfo>) {
  return zelvo_common::table::tagged<ResponseOutputItemInfo>("type", kItemTags,
                                                             "internally tagged enum ResponseOutputItemInfo");
}

constexpr auto describe(Described<ResponseMetadata>) {
  using namespace zelvo_common::table;
  using R = ResponseMetadata;
  // Identity, status and model are required. Output, usage and the rest may be missing, so a
  // response that has produced nothing yet can be read.
  return record<R>("struct ResponseMetadata", required("id", &R::id), required("object", &R::object),
                   optional("created_at", &R::created_at), required("status", &R::status),
                   required("model", &R::model), defaulted("output", &R::output), optional("usage", &R::usage),
                   optional("reasoning", &R::reasoning), optional("incomplete_details", &R::incomplete_details));
}

// --- events --------------------------------------------------------------------------------------

template <class E>
constexpr auto lifecycle(std::string_view expecting) {
  using namespace zelvo_common::table;
  // Shared by the four events that carry a whole response object; they differ only in their struct
  // and in the text naming what was expected. A type used here must have members called
  // sequence_number and response.
  return record<E>(expecting, required("sequence_number", &E::sequence_number), required("response", &E::response));
}
constexpr auto describe(Described<ResponseCreated>) {
  return lifecycle<ResponseCreated>("struct variant ResponsesStreamEvent::ResponseCreated");
}
constexpr auto describe(Described<ResponseInProgress>) {
  return lifecycle<ResponseInProgress>("struct variant ResponsesStreamEvent::ResponseInProgress");
}
constexpr auto describe(Described<ResponseCompleted>) {
  return lifecycle<ResponseCompleted>("struct variant ResponsesStreamEvent::ResponseCompleted");
}
constexpr auto describe(Described<ResponseIncomplete>) {
  return lifecycle<ResponseIncomplete>("struct variant ResponsesStreamEvent::ResponseIncomplete");
}

// Serves both the added and the done event of an output item. The output_index is required in
// both, so the two can be matched by position even when the item has no id.
template <class E>
constexpr auto output_item_event(std::string_view expecting) {
  using namespace zelvo_common::table;
  return record<E>(expecting, required("sequence_number", &E::sequence_number),
                   required("output_index", &E::output_index), required("item", &E::item));
}
constexpr auto describe(Described<OutputItemAdded>) {
  return output_item_event<OutputItemAdded>("struct variant ResponsesStreamEvent::OutputItemAdded");
}
constexpr auto describe(Described<OutputItemDone>) {
  return output_item_event<OutputItemDone>("struct variant ResponsesStreamEvent::OutputItemDone");
}

// Serves both the added and the done event of a content part. A part is located by two indexes:
// output_index for the item and content_index for the part inside it.
template <class E>
constexpr auto content_part_event(std::string_view expecting) {
  using namespace zelvo_common::table;
  return record<E>(expecting, required("sequence_number", &E::sequence_number), required("item_id", &E::item_id),
                   required("output_index", &E::output_index), required("content_index", &E::content_index),
                   required("part", &E::part));
}
constexpr auto describe(Described<ContentBlockPartAdded>) {
  return content_part_event<ContentBlockPartAdded>("struct variant ResponsesStreamEvent::ContentBlockPartAdded");
}
constexpr auto describe(Described<ContentBlockPartDone>) {
  return content_part_event<ContentBlockPartDone>("struct variant ResponsesStreamEvent::ContentBlockPartDone");
}

constexpr auto describe(Described<OutputTextDelta>) {
  using namespace zelvo_common::table;
  using E = OutputTextDelta;
  // Carries one fragment of text in "delta". The position fields are required, so a fragment that
  // cannot be assigned to a content part fails to read.
  return record<E>("struct variant ResponsesStreamEvent::OutputTextDelta",
                   required("sequence_number", &E::sequence_number), required("item_id", &E::item_id),
                   required("output_index", &E::output_index), required("content_index", &E::content_index),
                   required("delta", &E::delta), optional("logprobs", &E::logprobs),
                   optional("obfuscation", &E::obfuscation));
}

constexpr auto describe(Described<OutputTextDone>) {
  using namespace zelvo_common::table;
  using E = OutputTextDone;
  // Has the position fields of the delta event, but a "text" in place of the "delta".
  return record<E>("struct variant ResponsesStreamEvent::OutputTextDone",
                   required("sequence_number", &E::sequence_number), required("item_id", &E::item_id),
                   required("output_index", &E::output_index), required("content_index", &E::content_index),
                   required("text", &E::text), optional("logprobs", &E::logprobs));
}

constexpr auto describe(Described<ResponseFailed>) {
  using namespace zelvo_common::table;
  using E = ResponseFailed;
  return record<E>("struct variant ResponsesStreamEvent::ResponseFailed",
                   required("sequence_number", &E::sequence_number), required("error", &E::error));
}

constexpr auto describe(Described<FunctionCallArgumentsDelta>) {
  using namespace zelvo_common::table;
  using E = FunctionCallArgumentsDelta;
  // Arguments belong to an item as a whole, so unlike the text events there is no content_index
  // here.
  return record<E>("struct variant ResponsesStreamEvent::FunctionCallArgumentsDelta",
                   required("sequence_number", &E::sequence_number), required("item_id", &E::item_id),
                   required("output_index", &E::output_index), required("delta", &E::delta),
                   optional("obfuscation", &E::obfuscation));
}

constexpr auto describe(Described<FunctionCallArgumentsDone>) {
  using namespace zelvo_common::table;
  using E = FunctionCallArgumentsDone;
  // Requires "arguments" where the delta event requires "delta".
  return record<E>("struct variant ResponsesStreamEvent::FunctionCallArgumentsDone",
                   required("sequence_number", &E::sequence_number), required("item_id", &E::item_id),
                   required("output_index", &E::output_index), required("arguments", &E::arguments));
}

constexpr auto describe(Described<RefusalDelta>) {
  using namespace zelvo_common::table;
  using E = RefusalDelta;
  // Refusals have the same position fields as output text, content_index included.
  return record<E>("struct variant ResponsesStreamEvent::RefusalDelta",
                   required("sequence_number", &E::sequence_number), required("item_id", &E::item_id),
                   required("output_index", &E::output_index), required("content_index", &E::content_index),
                   required("delta", &E::delta));
}

constexpr auto describe(Described<RefusalDone>) {
  using namespace zelvo_common::table;
  using E = RefusalDone;
  // The text is in "refusal" here, not in "delta" as in the event before.
  return record<E>("struct variant ResponsesStreamEvent::RefusalDone",
                   required("sequence_number", &E::sequence_number), required("item_id", &E::item_id),
                   required("output_index", &E::output_index), required("content_index", &E::content_index),
                   required("refusal", &E::refusal));
}

constexpr auto describe(Described<ErrorEvent>) {
  using namespace zelvo_common::table;
  // The only required member besides the type is "error"; the table lists no sequence number.
  return record<ErrorEvent>("struct variant ResponsesStreamEvent::Error", required("error", &ErrorEvent::error));
}

constexpr auto describe(Described<Keepalive>) {
  using namespace zelvo_common::table;
  // The sequence number is optional, so a bare {"type": "keepalive"} is a valid event.
  return record<Keepalive>("struct variant ResponsesStreamEvent::Keepalive",
                           optional("sequence_number", &Keepalive::sequence_number));
}

// The single list of event types, used by the tagged table, by response_event_types and by the
// check in is_known_event. A new event needs a struct, a describe overload and a tag here. The
// order differs from that of the describe functions above, so take the place of a new tag from the
// variant and not from them.
constexpr std::array<std::string_view, 17> kEventTags{
    "response.created",
    "response.in_progress",
    "response.output_item.added",
    "response.content_part.added",
    "response.output_text.delta",
    "response.output_item.done",
    "response.content_part.done",
    "response.output_text.done",
    "response.completed",
    "response.incomplete",
    "response.failed",
    "response.function_call_arguments.delta",
    "response.function_call_arguments.done",
    "response.refusal.delta",
    "response.refusal.done",
    "error",
    "keepalive",
};

constexpr auto describe(Described<ResponsesStreamEvent>) {
  return zelvo_common::table::tagged<ResponsesStreamEvent>("type", kEventTags,
                                                           "internally tagged enum ResponsesStreamEvent");
}

// The vector is built on the first call and lives until the program ends, so callers may keep the
// reference. Its views point at string literals.
const std::vector<std::string_view>& response_event_types() {
  static const std::vector<std::string_view> kTypes(kEventTags.begin(), kEventTags.end());
  return kTypes;
}

// Reads a single output item outside any event, choosing the alternative by its "type".
zelvo_common::ReadResult<ResponseOutputItemInfo> read_response_output_item(const zelvo_common::JsonNode& node) {
  return zelvo_common::read_described<ResponseOutputItemInfo>(node);
}

// Accepts an object or an array of the values in field order: [10, 5, 15, [2, 0]] reads as 10
// input, 5 output and 15 total tokens, with 2 cached and 0 written to the cache.
zelvo_common::ReadResult<ResponseUsage> read_complete_response_usage(const zelvo_common::JsonNode& node) {
  return zelvo_common::table::detail::read_table(kUsageOrArray, node, zelvo_common::Source::Json);
}

// The counterpart for the reasoning settings of a complete reply; the table used accepts an object
// or an array.
zelvo_common::ReadResult<ResponseReasoningInfo> read_complete_reasoning_info(const zelvo_common::JsonNode& node) {
  return zelvo_common::table::detail::read_table(kReasoningOrArray, node, zelvo_common::Source::Json);
}

namespace {

using EventRead = zelvo_common::ReadResult<std::optional<ResponsesStreamEvent>>;

// Events of other types, and values that carry no type text, are not this reader's to judge.
bool is_known_event(const zelvo_common::JsonNode& node) {
  if (!node.is_object()) return false;
  for (const auto& member : node.as_object()) {
    // The first "type" member decides. If the key occurs twice, the later one is not looked at
    // here.
    if (member.key != "type") continue;
    // A type that is a number or null makes the event unknown, not faulty.
    if (!member.value.is_string()) return false;
    const auto type = member.value.as_string();
    return std::find(kEventTags.begin(), kEventTags.end(), type) != kEventTags.end();
  }
  return false;
}

// Has three outcomes: an empty optional for an event to be skipped, an error for a known type
// whose fields do not fit, and the event itself. {"type": "other"} is skipped, while {"type":
// "response.refusal.delta"} with no other members is an error.
EventRead read_event_node(const zelvo_common::JsonNode& node) {
  // Must come before the read: the tagged table knows only the listed types, so any other would
  // end in an error rather than being skipped.
  if (!is_known_event(node)) return std::optional<ResponsesStreamEvent>();
  auto event = zelvo_common::read_described<ResponsesStreamEvent>(node);
  if (!event) return std::unexpected(std::move(event.error()));
  return std::optional<ResponsesStreamEvent>(std::move(*event));
}

}  // namespace

// Callers have to check two levels: the expected for failure, then the optional, which is empty
// when the payload is to be ignored.
std::expected<std::optional<ResponsesStreamEvent>, std::string> read_responses_stream_event(std::string_view payload) {
  // Straight from the text where it reads; everything else (other event types, values that are
  // no events, errors) through the tree, which says why.
  return zelvo_common::read_from_text_straight<std::optional<ResponsesStreamEvent>>(payload, read_event_node);
}

}  // namespace zelvo_provider_types::responses
