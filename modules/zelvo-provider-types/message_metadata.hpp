#pragma once

// What travels with every message: visibility, who produced it, markers the reply machine sets,
// the usage and cost of the model call, and operation state. Also the token counts of one
// provider call (`Usage`).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"

namespace zelvo_provider_types {

enum class CostSource { ProviderReported, Estimated };

struct InferenceMetadata {
  std::string provider;
  std::string requested_model;
  std::optional<std::string> resolved_model;
  std::optional<std::string> provider_session_id;
  bool operator==(const InferenceMetadata&) const = default;
};

struct MessageUsage {
  std::optional<std::int32_t> input_tokens;
  std::optional<std::int32_t> output_tokens;
  std::optional<std::int32_t> total_tokens;
  std::optional<std::int32_t> cache_read_tokens;
  std::optional<std::int32_t> cache_write_tokens;
  std::optional<double> cost;  // US dollars
  std::optional<CostSource> cost_source;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::uint64_t> time_to_first_token_ms;
  bool is_compaction = false;
  bool operator==(const MessageUsage&) const = default;
};

struct MessageMetadata {
  bool user_visible = true;
  bool agent_visible = true;
  std::optional<InferenceMetadata> inference;
  bool output_token_limit_reached = false;
  bool steer = false;
  bool turn_context = false;
  std::optional<MessageUsage> usage;
  std::vector<std::string> operation_logs;
  // Keyed by operation name, keys in ascending byte order.
  std::optional<std::map<std::string, nlohmann::ordered_json>> operations;
  bool operator==(const MessageMetadata&) const = default;
};

// Token counts of one provider call.
struct Usage {
  std::optional<std::int32_t> input_tokens;
  std::optional<std::int32_t> output_tokens;
  std::optional<std::int32_t> total_tokens;
  std::optional<std::int32_t> cache_read_input_tokens;
  std::optional<std::int32_t> cache_write_input_tokens;
  bool operator==(const Usage&) const = default;
};

std::string_view cost_source_text(CostSource s);
// The bare string ("provider_reported" or "estimated").
void write_json(zelvo_common::JsonWriter& w, CostSource s);

void write_json(zelvo_common::JsonWriter& w, const InferenceMetadata& m);
void write_json(zelvo_common::JsonWriter& w, const MessageUsage& u);
void write_json(zelvo_common::JsonWriter& w, const MessageMetadata& m);
void write_json(zelvo_common::JsonWriter& w, const Usage& u);

using zelvo_common::to_compact_json;
using zelvo_common::to_json_value;
using zelvo_common::to_pretty_json;

// The readers take an object or, like every JSON record, the array of the values in key order.
// The array may end early only where the members left off have a default: `isCompaction` of
// MessageUsage, and every member of MessageMetadata after its first three (the two flags and
// `inference`).
zelvo_common::ReadResult<CostSource> read_cost_source(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<InferenceMetadata> read_inference_metadata(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<MessageUsage> read_message_usage(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<MessageMetadata> read_message_metadata(const zelvo_common::JsonNode& node);
// From a YAML conversation (a tree made of the parsed YAML value): mappings only, an empty node
// reading as an empty mapping.
zelvo_common::ReadResult<MessageMetadata> read_message_metadata_yaml(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<Usage> read_usage(const zelvo_common::JsonNode& node);

// Metadata from its stored text, as read_message_metadata reads the text's tree (the same
// result and error texts), mostly without building the tree.
std::expected<MessageMetadata, std::string> message_metadata_from_json(std::string_view text);

}  // namespace zelvo_provider_types
