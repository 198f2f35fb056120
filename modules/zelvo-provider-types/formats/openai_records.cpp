#include "zelvo-provider-types/formats/openai_records.hpp"

#include <cmath>
#include <utility>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/record_table.hpp"

namespace zelvo_provider_types::chat {

namespace {

zelvo_common::ReadResult<std::string> read_text_or_null(const zelvo_common::JsonNode& node) {
  if (node.is_null()) return std::string();
  return zelvo_common::read_string(node);
}

}  // namespace

constexpr auto describe(zelvo_common::Described<ContentBlockPart>) {
  using namespace zelvo_common::table;
  return record<ContentBlockPart>("struct ContentBlockPart", required("type", &ContentBlockPart::type),
                                  optional("text", &ContentBlockPart::text),
                                  optional("thoughtSignature", &ContentBlockPart::thought_signature))
      .array_form();
}

namespace {

zelvo_common::ReadResult<DeltaContentBlock> read_delta_content(const zelvo_common::JsonNode& node) {
  if (node.is_string()) return DeltaContentBlock(std::string(node.as_string()));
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

constexpr auto describe(zelvo_common::Described<DeltaToolCallFunction>) {
  using namespace zelvo_common::table;
  return record<DeltaToolCallFunction>("struct DeltaToolCallFunction", optional("name", &DeltaToolCallFunction::name),
                                       defaulted("arguments", &DeltaToolCallFunction::arguments)
                                           .read_with(read_text_or_null))
      .array_form();
}

constexpr auto describe(zelvo_common::Described<DeltaToolCall>) {
  using namespace zelvo_common::table;
  return record<DeltaToolCall>("struct DeltaToolCall", optional("id", &DeltaToolCall::id),
                               required("function", &DeltaToolCall::function), optional("index", &DeltaToolCall::index),
                               optional("type", &DeltaToolCall::type))
      .keep_unknown(&DeltaToolCall::extra_fields);
}

constexpr auto describe(zelvo_common::Described<Delta>) {
  using namespace zelvo_common::table;
  return record<Delta>("struct Delta", optional("content", &Delta::content).read_with(read_delta_content),
                       optional("role", &Delta::role), optional("tool_calls", &Delta::tool_calls),
                       optional("reasoning_details", &Delta::reasoning_details),
                       optional("reasoning", &Delta::reasoning), optional("reasoning_content", &Delta::reasoning_content))
      .array_form();
}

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
  auto document = zelvo_common::JsonNode::from_json(value);
  auto chunk = zelvo_common::read_described<StreamingChunk>(document);
  if (!chunk) return chunk;
  for (auto& choice : chunk->choices)
    if (choice.finish_reason && choice.finish_reason->empty()) choice.finish_reason.reset();
  return chunk;
}

ProviderUsage usage_with_reported_cost(std::string model, Usage usage, const nlohmann::ordered_json& usage_object,
                                       std::optional<double> fallback_cost) {
  ProviderUsage out;
  out.model = std::move(model);
  out.usage = usage;
  std::optional<double> cost;
  if (usage_object.is_object()) {
    const auto it = usage_object.find("cost");
    if (it != usage_object.end() && it->is_number()) {
      const double reported = it->get<double>();
      if (std::isfinite(reported) && !(reported < 0)) cost = reported;
    }
  }
  if (!cost) cost = fallback_cost;
  if (cost) {
    out.cost = cost;
    out.cost_source = CostSource::ProviderReported;
  }
  return out;
}

}  // namespace zelvo_provider_types::chat
