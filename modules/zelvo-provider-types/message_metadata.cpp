#include "zelvo-provider-types/message_metadata.hpp"

#include <array>

namespace zelvo_provider_types {

using zelvo_common::assign;
using zelvo_common::assign_optional;
using zelvo_common::Fields;
using zelvo_common::JsonNode;
using zelvo_common::ReadResult;
using zelvo_common::read_bool;
using zelvo_common::read_i32;
using zelvo_common::read_string;
using zelvo_common::read_u64;
using Json = nlohmann::ordered_json;
using zelvo_common::JsonWriter;

namespace {
constexpr std::array<std::string_view, 2> kCostSources = {"provider_reported", "estimated"};

}  // namespace

std::string_view cost_source_text(CostSource s) { return kCostSources[static_cast<std::size_t>(s)]; }

void write_json(JsonWriter& w, CostSource s) { w.string(cost_source_text(s)); }

ReadResult<CostSource> read_cost_source(const JsonNode& node) {
  ZELVO_TRY(auto i, zelvo_common::read_unit_variant(node, kCostSources));
  return static_cast<CostSource>(i);
}

void write_json(JsonWriter& w, const InferenceMetadata& m) {
  w.begin_object();
  w.member("provider", m.provider);
  w.member("requestedModel", m.requested_model);
  w.member_if("resolvedModel", m.resolved_model);
  w.member_if("providerSessionId", m.provider_session_id);
  w.end_object();
}

ReadResult<InferenceMetadata> read_inference_metadata(const JsonNode& node) {
  ZELVO_TRY(auto f, Fields::scan(node, {"provider", "requestedModel", "resolvedModel", "providerSessionId"},
                                 "struct InferenceMetadata"));
  InferenceMetadata m;
  ZELVO_TRY(m.provider, f.required(0, read_string));
  ZELVO_TRY(m.requested_model, f.required(1, read_string));
  ZELVO_TRY(m.resolved_model, f.optional(2, read_string));
  ZELVO_TRY(m.provider_session_id, f.optional(3, read_string));
  return m;
}

void write_json(JsonWriter& w, const MessageUsage& u) {
  w.begin_object();
  w.member_if("inputTokens", u.input_tokens);
  w.member_if("outputTokens", u.output_tokens);
  w.member_if("totalTokens", u.total_tokens);
  w.member_if("cacheReadTokens", u.cache_read_tokens);
  w.member_if("cacheWriteTokens", u.cache_write_tokens);
  w.member_if("cost", u.cost);
  if (u.cost_source) w.member("costSource", cost_source_text(*u.cost_source));
  w.member_if("elapsedMs", u.elapsed_ms);
  w.member_if("timeToFirstTokenMs", u.time_to_first_token_ms);
  if (u.is_compaction) w.member("isCompaction", true);
  w.end_object();
}

ReadResult<MessageUsage> read_message_usage(const JsonNode& node) {
  ZELVO_TRY(auto f, Fields::scan(node,
                                 {"inputTokens", "outputTokens", "totalTokens", "cacheReadTokens", "cacheWriteTokens",
                                  "cost", "costSource", "elapsedMs", "timeToFirstTokenMs", "isCompaction"},
                                 "struct MessageUsage"));
  MessageUsage u;
  ZELVO_TRY(u.input_tokens, f.optional(0, read_i32));
  ZELVO_TRY(u.output_tokens, f.optional(1, read_i32));
  ZELVO_TRY(u.total_tokens, f.optional(2, read_i32));
  ZELVO_TRY(u.cache_read_tokens, f.optional(3, read_i32));
  ZELVO_TRY(u.cache_write_tokens, f.optional(4, read_i32));
  ZELVO_TRY(u.cost, f.optional(5, zelvo_common::read_f64));
  ZELVO_TRY(u.cost_source, f.optional(6, read_cost_source));
  ZELVO_TRY(u.elapsed_ms, f.optional(7, read_u64));
  ZELVO_TRY(u.time_to_first_token_ms, f.optional(8, read_u64));
  ZELVO_TRY(u.is_compaction, f.or_default(9, read_bool, false));
  return u;
}

void write_json(JsonWriter& w, const MessageMetadata& m) {
  w.begin_object();
  w.member("userVisible", m.user_visible);
  w.member("agentVisible", m.agent_visible);
  if (m.inference) {
    w.key("inference");
    write_json(w, *m.inference);
  }
  if (m.output_token_limit_reached) w.member("outputTokenLimitReached", true);
  if (m.steer) w.member("steer", true);
  if (m.turn_context) w.member("turnContext", true);
  if (m.usage) {
    w.key("usage");
    write_json(w, *m.usage);
  }
  if (!m.operation_logs.empty()) {
    w.key("operationLogs");
    w.begin_array();
    for (const auto& line : m.operation_logs) w.string(line);
    w.end_array();
  }
  if (m.operations) {
    w.key("operations");
    w.begin_object();
    for (const auto& [k, v] : *m.operations) w.member(k, v);
    w.end_object();
  }
  w.end_object();
}

namespace {

constexpr std::array<zelvo_common::FieldName, 9> kMetadataFields = {{{"userVisible", 0},
                                                                     {"agentVisible", 1},
                                                                     {"inference", 2},
                                                                     {"outputTokenLimitReached", 3},
                                                                     {"steer", 4},
                                                                     {"turnContext", 5},
                                                                     {"usage", 6},
                                                                     {"operationLogs", 7},
                                                                     {"operations", 8}}};
constexpr std::string_view kMetadataExpecting = "struct MessageMetadata";

// Each operation's saved state is an object with any content. A repeated name keeps its later
// state.
ReadResult<std::map<std::string, Json>> read_operations(const JsonNode& node) {
  if (!node.is_object()) return std::unexpected(zelvo_common::invalid_type(node, "a map"));
  std::map<std::string, Json> ops;
  for (const auto& member : node.as_object()) {
    ZELVO_TRY(ops[member.key], zelvo_common::read_json_object(member.value));
  }
  return ops;
}

ReadResult<MessageMetadata> read_metadata_fields(const Fields& f) {
  MessageMetadata m;
  ZELVO_CHECK(f.read_in_order([&](std::size_t slot, const JsonNode& v) -> ReadResult<void> {
    switch (slot) {
      case 0:
        return assign(m.user_visible, v, read_bool);
      case 1:
        return assign(m.agent_visible, v, read_bool);
      case 2:
        return assign_optional(m.inference, v, read_inference_metadata);
      case 3:
        return assign(m.output_token_limit_reached, v, read_bool);
      case 4:
        return assign(m.steer, v, read_bool);
      case 5:
        return assign(m.turn_context, v, read_bool);
      case 6:
        return assign_optional(m.usage, v, read_message_usage);
      case 7:
        return assign(m.operation_logs, v,
                      [](const JsonNode& n) { return zelvo_common::read_list<std::string>(n, read_string); });
      default:
        return assign_optional(m.operations, v, read_operations);
    }
  }));
  ZELVO_CHECK(f.check_required({0, 1}));
  return m;
}

}  // namespace

ReadResult<MessageMetadata> read_message_metadata(const JsonNode& node) {
  // In the array form the two flags and `inference` must stand; the rest may be left off the end.
  ZELVO_TRY(auto f, Fields::scan_map_or_seq(node, kMetadataFields, kMetadataExpecting,
                                            zelvo_common::DefaultedSlots::from(3)));
  return read_metadata_fields(f);
}

ReadResult<MessageMetadata> read_message_metadata_yaml(const JsonNode& node) {
  ZELVO_TRY(auto f, Fields::scan_mapping(node, kMetadataFields, kMetadataExpecting));
  return read_metadata_fields(f);
}

void write_json(JsonWriter& w, const Usage& u) {
  w.begin_object();
  w.member_or_null("input_tokens", u.input_tokens);
  w.member_or_null("output_tokens", u.output_tokens);
  w.member_or_null("total_tokens", u.total_tokens);
  w.member_or_null("cache_read_input_tokens", u.cache_read_input_tokens);
  w.member_or_null("cache_write_input_tokens", u.cache_write_input_tokens);
  w.end_object();
}

ReadResult<Usage> read_usage(const JsonNode& node) {
  ZELVO_TRY(auto f, Fields::scan(node,
                                 {"input_tokens", "output_tokens", "total_tokens", "cache_read_input_tokens",
                                  "cache_write_input_tokens"},
                                 "struct Usage"));
  Usage u;
  ZELVO_TRY(u.input_tokens, f.optional(0, read_i32));
  ZELVO_TRY(u.output_tokens, f.optional(1, read_i32));
  ZELVO_TRY(u.total_tokens, f.optional(2, read_i32));
  ZELVO_TRY(u.cache_read_input_tokens, f.optional(3, read_i32));
  ZELVO_TRY(u.cache_write_input_tokens, f.optional(4, read_i32));
  return u;
}

}  // namespace zelvo_provider_types
