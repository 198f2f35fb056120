/*
 * Gives ModelInfo and ThinkingPreservationFormat their JSON form through one constexpr description
 * each, which reading, writing and naming all share. The readers and writers below hand their
 * argument to the record layer, which finds the matching describe() by the argument's type. A
 * change to a description therefore alters both the accepted and the produced JSON.
 */
#include "zelvo-providers/declarative/model_info_record.hpp"

#include <array>

#include "zelvo-common/record_table.hpp"

namespace zelvo_provider_types {

namespace {
// Only the names are handed to the table, so each one belongs to the enumerator at the same
// position. The order here must follow the declaration of ThinkingPreservationFormat.
constexpr std::array<std::string_view, 3> kThinkingPreservationNames = {"content_prepend", "content_xml",
                                                                        "reasoning_content"};
}  // namespace

// The descriptions stand in this namespace so that the record layer finds them by the types.
constexpr auto describe(zelvo_common::Described<ThinkingPreservationFormat>) {
  return zelvo_common::table::enumeration<ThinkingPreservationFormat>(kThinkingPreservationNames);
}

constexpr auto describe(zelvo_common::Described<ModelInfo>) {
  using namespace zelvo_common::table;
  using M = ModelInfo;
  // Only "name" is required. The order of the entries matters as well as their keys: a model given
  // as an array carries no keys, so a member inserted in the middle would shift the meaning of the
  // values after it. A count and a parameter object need their own readers, hence the two
  // read_with calls.
  return record<M>("struct ModelInfo", required("name", &M::name), optional("resolved_model", &M::resolved_model),
                   optional("context_limit", &M::context_limit).read_with(zelvo_common::read_usize).null_when_absent(),
                   optional("input_token_cost", &M::input_token_cost).null_when_absent(),
                   optional("output_token_cost", &M::output_token_cost).null_when_absent(),
                   optional("cache_read_token_cost", &M::cache_read_token_cost),
                   optional("cache_write_token_cost", &M::cache_write_token_cost),
                   optional("currency", &M::currency).null_when_absent(),
                   optional("supports_cache_control", &M::supports_cache_control).null_when_absent(),
                   defaulted("reasoning", &M::reasoning), optional("supports_vision", &M::supports_vision),
                   optional("thinking_preservation_format", &M::thinking_preservation_format),
                   optional("request_params", &M::request_params).read_with(zelvo_common::table::json_object))
      .array_form(1);
}

}  // namespace zelvo_provider_types

namespace zelvo_providers {

std::string_view thinking_preservation_format_name(ThinkingPreservationFormat format) {
  return zelvo_common::described_name(format);
}

zelvo_common::ReadResult<ThinkingPreservationFormat> read_thinking_preservation_format(
    const zelvo_common::JsonNode& node) {
  return zelvo_common::read_described<ThinkingPreservationFormat>(node);
}

zelvo_common::ReadResult<ModelInfo> read_model_info(const zelvo_common::JsonNode& node) {
  return zelvo_common::read_described<ModelInfo>(node);
}

void write_model_info(zelvo_common::JsonWriter& w, const ModelInfo& info) { zelvo_common::write_described(w, info); }

void write_thinking_preservation_format(zelvo_common::JsonWriter& w, ThinkingPreservationFormat format) {
  zelvo_common::write_described(w, format);
}

}  // namespace zelvo_providers
