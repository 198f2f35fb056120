#pragma once

// The change carried by one streamed content-block delta event of the Anthropic Messages API
// (the event's "delta" member), tagged by "type".

#include <string>
#include <variant>

#include "zelvo-common/record_reader.hpp"

namespace zelvo_provider_types {

struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct InputJsonDelta {
  std::string partial_json;
  bool operator==(const InputJsonDelta&) const = default;
};
struct ThinkingDelta {
  std::string thinking;
  bool operator==(const ThinkingDelta&) const = default;
};
struct SignatureDelta {
  std::string signature;
  bool operator==(const SignatureDelta&) const = default;
};

// "text_delta", "input_json_delta", "thinking_delta", "signature_delta".
using ContentBlockDelta = std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta>;

zelvo_common::ReadResult<ContentBlockDelta> read_content_block_delta(const zelvo_common::JsonNode& node);

}  // namespace zelvo_provider_types
