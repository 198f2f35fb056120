/*
 * Converts the metadata types to and from JSON through one table per type. Each `describe`
 * overload pairs JSON keys with struct members, or enum values with strings, and the `write_json`
 * and `read_*` functions pass straight to the shared code, which picks the table by type. A key or
 * member is therefore changed in its table alone, and both directions follow. The order of a
 * table's entries matters as well, because the array form has no keys and matches values by
 * position.
 */
#include "zelvo-provider-types/message_metadata.hpp"

#include <array>

#include "zelvo-common/record_table.hpp"

namespace zelvo_provider_types {

using zelvo_common::Described;
using zelvo_common::JsonNode;
using zelvo_common::JsonWriter;
using zelvo_common::ReadResult;
using zelvo_common::Source;

namespace {

// In the order of the CostSource enumerators: the table gets only these strings, so position alone
// ties "estimated" to Estimated.
constexpr std::array<std::string_view, 2> kCostSources = {"provider_reported", "estimated"};

// Each operation's saved state is an object with any content. A repeated name keeps its later
// state.
ReadResult<std::map<std::string, nlohmann::ordered_json>> read_operations(const JsonNode& node) {
  // An array fails here, although the records below accept one: the operation names exist only as
  // keys.
  if (!node.is_object()) return std::unexpected(zelvo_common::invalid_type(node, "a map"));
  std::map<std::string, nlohmann::ordered_json> ops;
  for (const auto& member : node.as_object()) {
    // Assigning through the index lets a repeated name overwrite: {"a": {"x": 1}, "a": {"x": 2}}
    // ends with x as 2.
    ZELVO_TRY(ops[std::string(member.key)], zelvo_common::read_json_object(member.value));
  }
  return ops;
}

}  // namespace

constexpr auto describe(Described<CostSource>) { return zelvo_common::table::enumeration<CostSource>(kCostSources); }

constexpr auto describe(Described<InferenceMetadata>) {
  using namespace zelvo_common::table;
  using M = InferenceMetadata;
  // No member here has a default, so the array form needs all four values, with null for an unset
  // one: ["p", "m", null, null].
  return record<M>("struct InferenceMetadata", required("provider", &M::provider),
                   required("requestedModel", &M::requested_model), optional("resolvedModel", &M::resolved_model),
                   optional("providerSessionId", &M::provider_session_id))
      .array_form();
}

constexpr auto describe(Described<MessageUsage>) {
  using namespace zelvo_common::table;
  using U = MessageUsage;
  // The array form takes nine or ten values, since only the last, `isCompaction`, may be left off.
  // A new member placed before it would shift the meaning of arrays already stored.
  return record<U>("struct MessageUsage", optional("inputTokens", &U::input_tokens),
                   optional("outputTokens", &U::output_tokens), optional("totalTokens", &U::total_tokens),
                   optional("cacheReadTokens", &U::cache_read_tokens),
                   optional("cacheWriteTokens", &U::cache_write_tokens), optional("cost", &U::cost),
                   optional("costSource", &U::cost_source), optional("elapsedMs", &U::elapsed_ms),
                   optional("timeToFirstTokenMs", &U::time_to_first_token_ms),
                   defaulted("isCompaction", &U::is_compaction).omit_when_default())
      .array_form();
}

// Both flags are required even though the struct initialises them to true: an object without
// `userVisible` fails instead of reading as visible. The shortest array is [true, true, null].
constexpr auto describe(Described<MessageMetadata>) {
  using namespace zelvo_common::table;
  using M = MessageMetadata;
  // In the array form the two flags and `inference` must stand; the rest may be left off the end.
  return record<M>("struct MessageMetadata", required("userVisible", &M::user_visible),
                   required("agentVisible", &M::agent_visible), optional("inference", &M::inference),
                   defaulted("outputTokenLimitReached", &M::output_token_limit_reached).omit_when_default(),
                   defaulted("steer", &M::steer).omit_when_default(),
                   defaulted("turnContext", &M::turn_context).omit_when_default(), optional("usage", &M::usage),
                   defaulted("operationLogs", &M::operation_logs).omit_when_default(),
                   optional("operations", &M::operations).read_with(read_operations))
      .array_form(3);
}

constexpr auto describe(Described<Usage>) {
  using namespace zelvo_common::table;
  // Unlike the tables above, an unknown count is written as null instead of being left out, so the
  // five keys stay present.
  return record<Usage>("struct Usage", optional("input_tokens", &Usage::input_tokens).null_when_absent(),
                       optional("output_tokens", &Usage::output_tokens).null_when_absent(),
                       optional("total_tokens", &Usage::total_tokens).null_when_absent(),
                       optional("cache_read_input_tokens", &Usage::cache_read_input_tokens).null_when_absent(),
                       optional("cache_write_input_tokens", &Usage::cache_write_input_tokens).null_when_absent())
      .array_form();
}

std::string_view cost_source_text(CostSource s) { return zelvo_common::described_name(s); }

void write_json(JsonWriter& w, CostSource s) { zelvo_common::write_described(w, s); }
void write_json(JsonWriter& w, const InferenceMetadata& m) { zelvo_common::write_described(w, m); }
void write_json(JsonWriter& w, const MessageUsage& u) { zelvo_common::write_described(w, u); }
void write_json(JsonWriter& w, const MessageMetadata& m) { zelvo_common::write_described(w, m); }
void write_json(JsonWriter& w, const Usage& u) { zelvo_common::write_described(w, u); }

ReadResult<CostSource> read_cost_source(const JsonNode& node) {
  return zelvo_common::read_described<CostSource>(node);
}
ReadResult<InferenceMetadata> read_inference_metadata(const JsonNode& node) {
  return zelvo_common::read_described<InferenceMetadata>(node);
}
ReadResult<MessageUsage> read_message_usage(const JsonNode& node) {
  return zelvo_common::read_described<MessageUsage>(node);
}
ReadResult<MessageMetadata> read_message_metadata(const JsonNode& node) {
  return zelvo_common::read_described<MessageMetadata>(node);
}
ReadResult<MessageMetadata> read_message_metadata_yaml(const JsonNode& node) {
  // Uses the same table as the JSON reader, so new members are read from YAML too; only the source
  // rules differ, and the array form is refused.
  return zelvo_common::read_described<MessageMetadata>(node, Source::YamlValue);
}
ReadResult<Usage> read_usage(const JsonNode& node) { return zelvo_common::read_described<Usage>(node); }

std::expected<MessageMetadata, std::string> message_metadata_from_json(std::string_view text) {
  // The tree reader is handed over for the cases that still need a tree, which keeps results and
  // error texts equal to its own.
  return zelvo_common::read_from_text_straight<MessageMetadata>(text, read_message_metadata);
}

}  // namespace zelvo_provider_types
