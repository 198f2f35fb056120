#pragma once

// The JSON form of a provider's model description, as the `models` list of a provider
// definition holds it.

#include <string_view>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-provider-types/model_info.hpp"

namespace zelvo_providers {

using zelvo_provider_types::ModelInfo;
using zelvo_provider_types::ThinkingPreservationFormat;

// "content_prepend", "content_xml", "reasoning_content".
std::string_view thinking_preservation_format_name(ThinkingPreservationFormat format);

zelvo_common::ReadResult<ThinkingPreservationFormat> read_thinking_preservation_format(
    const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<ModelInfo> read_model_info(const zelvo_common::JsonNode& node);

// name, context_limit, the input and output prices, currency, supports_cache_control and
// reasoning always (null when absent); the other members only when they hold a value.
void write_model_info(zelvo_common::JsonWriter& w, const ModelInfo& info);
void write_thinking_preservation_format(zelvo_common::JsonWriter& w, ThinkingPreservationFormat format);

}  // namespace zelvo_providers
