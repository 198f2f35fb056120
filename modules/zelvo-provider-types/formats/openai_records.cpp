/*
 * Reads one streamed chat-completions chunk from JSON into records and turns its usage value into
 * token counts and a cost. Each describe overload ties JSON keys to members, and read_described
 * picks the overload by record type, so read_streaming_chunk works down from the chunk to its
 * choices, deltas and tool calls. The usage stays raw JSON in the chunk; stream_usage interprets
 * it later, taking the counts and the cost from it in separate steps.
 */
#include "zelvo-provider-types/formats/openai_records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/record_table.hpp"

namespace zelvo_provider_types::chat {

namespace {

// Null becomes empty text here, while any other value that is not a string fails with
// read_string's own error.
zelvo_common::ReadResult<std::string> read_text_or_null(const zelvo_common::JsonNode& node) {
  if (node.is_null()) return std::string();
  return zelvo_common::read_string(node);
}

}  // namespace

// Only "type" is required, and a part without it makes read_delta_content reject the whole list.
// The key is camel case in the JSON though the member is not.
constexpr auto describe(zelvo_common::Described<ContentBlockPart>) {
  using namespace zelvo_common::table;
  return record<ContentBlockPart>("struct ContentBlockPart", required("type", &ContentBlockPart::type),
                                  optional("text", &ContentBlockPart::text),
                                  optional("thoughtSignature", &ContentBlockPart::thought_signature))
      .array_form();
}

namespace {

// The JSON type picks the variant: "hi" gives the string alternative, a list gives the vector, and
// a number or object is a mismatch. One bad element fails the whole list, and its own error is
// replaced by the general one.
zelvo_common::ReadResult<DeltaContentBlock> read_delta_content(const zelvo_common::JsonNode& node) {
  if (node.is_string()) return DeltaContentBlock(std::string(node.as_string()));
  // Built from the whole node, so the reported position is the end of the content value whichever
  // element failed.
  const zelvo_common::ReadError mismatch{"data did not match any variant of untagged enum DeltaContentBlock",
                                         node.end_offset()};
  if (!node.is_array()) return std::unexpected(mismatch);
  std::vector<ContentBlockPart> parts;
  for (const auto& element : node.as_array()) {
    auto part = zelvo_common::read_described<ContentBlockPart>(element);
    if (!part) return std::unexpected(mismatch);
    parts.push_back(std::move(*part));
  }
  return DeltaContentBlock(std::move(parts));
}

}  // namespace

// A missing "arguments" is covered by the default and a null by read_text_or_null, so code that
// joins fragments always has a plain string.
constexpr auto describe(zelvo_common::Described<DeltaToolCallFunction>) {
  using namespace zelvo_common::table;
  return record<DeltaToolCallFunction>("struct DeltaToolCallFunction", optional("name", &DeltaToolCallFunction::name),
                                       defaulted("arguments", &DeltaToolCallFunction::arguments)
                                           .read_with(read_text_or_null))
      .array_form();
}

// Keys not named in this table land in extra_fields. Adding a key here therefore also takes it out
// of extra_fields. A tool call without "function" fails the read.
constexpr auto describe(zelvo_common::Described<DeltaToolCall>) {
  using namespace zelvo_common::table;
  return record<DeltaToolCall>("struct DeltaToolCall", optional("id", &DeltaToolCall::id),
                               required("function", &DeltaToolCall::function), optional("index", &DeltaToolCall::index),
                               optional("type", &DeltaToolCall::type))
      .keep_unknown(&DeltaToolCall::extra_fields);
}

// "content" needs its own reader because its member is a variant of text and part list, which
// read_delta_content tells apart.
constexpr auto describe(zelvo_common::Described<Delta>) {
  using namespace zelvo_common::table;
  return record<Delta>("struct Delta", optional("content", &Delta::content).read_with(read_delta_content),
                       optional("role", &Delta::role), optional("tool_calls", &Delta::tool_calls),
                       optional("reasoning_details", &Delta::reasoning_details),
                       optional("reasoning", &Delta::reasoning), optional("reasoning_content", &Delta::reasoning_content))
      .array_form();
}

// A choice without "delta" reads as one with an empty Delta instead of failing.
constexpr auto describe(zelvo_common::Described<StreamingChoice>) {
  using namespace zelvo_common::table;
  return record<StreamingChoice>("struct StreamingChoice", defaulted("delta", &StreamingChoice::delta),
                                 optional("index", &StreamingChoice::index),
                                 optional("finish_reason", &StreamingChoice::finish_reason))
      .array_form();
}

constexpr auto describe(zelvo_common::Described<StreamingChunk>) {
  using namespace zelvo_common::table;
  return record<StreamingChunk>("struct StreamingChunk", required("choices", &StreamingChunk::choices),
                                optional("created", &StreamingChunk::created), optional("id", &StreamingChunk::id),
                                optional("usage", &StreamingChunk::usage), optional("model", &StreamingChunk::model))
      .array_form();
}

zelvo_common::ReadResult<StreamingChunk> read_streaming_chunk(const nlohmann::ordered_json& value) {
  return read_streaming_chunk(zelvo_common::JsonNode::from_json(value));
}

zelvo_common::ReadResult<StreamingChunk> read_streaming_chunk(const zelvo_common::JsonNode& value) {
  auto chunk = zelvo_common::read_described<StreamingChunk>(value);
  if (!chunk) return chunk;
  // Runs only after a successful read. Resetting "" lets later code test just whether a finish
  // reason is present.
  for (auto& choice : chunk->choices)
    if (choice.finish_reason && choice.finish_reason->empty()) choice.finish_reason.reset();
  return chunk;
}

namespace {

using Json = nlohmann::ordered_json;

// Only a JSON number counts, so a cost sent as the text "0.01" is ignored. Zero is a valid cost.
std::optional<double> reported_cost(const Json& usage_object) {
  if (!usage_object.is_object()) return std::nullopt;
  const auto it = usage_object.find("cost");
  if (it == usage_object.end() || !it->is_number()) return std::nullopt;
  const double cost = it->get<double>();
  // NaN compares false with 0, so the sign test alone would let it through.
  if (!std::isfinite(cost) || cost < 0) return std::nullopt;
  return cost;
}

// An integer within the signed 64-bit range, kept as its low 32 bits.
std::optional<std::int32_t> token_count(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Must come before the is_number_integer test, which is also true for unsigned values. Only
  // unsigned values can exceed the signed 64-bit range, so only this branch checks it. A
  // floating-point 12.0 matches neither branch and gives none.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  }
  if (it->is_number_integer()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::int64_t>()));
  return std::nullopt;
}

std::optional<std::int32_t> nested_count(const Json& object, std::string_view outer, std::string_view key) {
  const auto it = object.find(outer);
  if (it == object.end() || !it->is_object()) return std::nullopt;
  return token_count(*it, key);
}

// Adds in 64 bits so the sum cannot overflow before it is clamped: 2147483647 + 1 gives
// 2147483647.
std::int32_t saturating_sum(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                           std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

ProviderUsage usage_with_reported_cost(std::string model, Usage usage, const Json& usage_object,
                                       std::optional<double> fallback_cost) {
  ProviderUsage out;
  out.model = std::move(model);
  out.usage = usage;
  // Presence decides, not size: a reported cost of 0 wins over the fallback. Without either, the
  // cost and its source stay as default-constructed.
  auto cost = reported_cost(usage_object);
  if (!cost) cost = fallback_cost;
  if (cost) {
    out.cost = cost;
    out.cost_source = CostSource::ProviderReported;
  }
  return out;
}

Usage usage_from_openai_json(const Json& value) {
  static const Json kNothing = Json::object();
  const Json* object = &value;
  if (value.is_object()) {
    const auto it = value.find("usage");
    if (it != value.end() && it->is_object()) object = &*it;
  }
  if (!object->is_object()) object = &kNothing;
  // The second lookup is a callable, run only when the first finds no count. A count of 0 is
  // found: prompt_tokens 0 beside prompt_eval_count 9 gives 0.
  const auto either = [&](std::optional<std::int32_t> first, auto second) { return first ? first : second(); };
  Usage usage;
  usage.input_tokens = either(token_count(*object, "prompt_tokens"), [&] { return token_count(*object, "prompt_eval_count"); });
  usage.output_tokens = either(token_count(*object, "completion_tokens"), [&] { return token_count(*object, "eval_count"); });
  usage.cache_read_input_tokens = either(token_count(*object, "cache_read_input_tokens"),
                                         [&] { return nested_count(*object, "prompt_tokens_details", "cached_tokens"); });
  usage.cache_write_input_tokens =
      either(token_count(*object, "cache_creation_input_tokens"),
             [&] { return nested_count(*object, "prompt_tokens_details", "cache_write_tokens"); });
  usage.total_tokens = token_count(*object, "total_tokens");
  // A total sent by the server is kept even if it differs from the sum. Otherwise input 10 and
  // output 5 give 15, input 10 alone gives 10, and neither gives none.
  if (!usage.total_tokens) {
    if (usage.input_tokens && usage.output_tokens) {
      usage.total_tokens = saturating_sum(*usage.input_tokens, *usage.output_tokens);
    } else {
      usage.total_tokens = usage.input_tokens ? usage.input_tokens : usage.output_tokens;
    }
  }
  return usage;
}

bool has_reported_cost(const Json& usage_object) { return reported_cost(usage_object).has_value(); }

std::optional<ProviderUsage> stream_usage(const StreamingChunk& chunk, std::optional<std::string_view> fallback_model) {
  if (!chunk.usage || chunk.usage->is_null()) return std::nullopt;
  std::string model;
  if (chunk.model) {
    model = *chunk.model;
  } else if (fallback_model) {
    model = std::string(*fallback_model);
  } else {
    return std::nullopt;
  }
  const auto usage = usage_from_openai_json(*chunk.usage);
  // An output count of 0 still yields a record; only a missing one does not.
  if (!usage.output_tokens) return std::nullopt;
  return usage_with_reported_cost(std::move(model), usage, *chunk.usage, std::nullopt);
}

}  // namespace zelvo_provider_types::chat
