/*
 * Turns one JSON delta into the variant alternative its tag names. The tag's index in kDeltaTypes
 * does all the selecting: it picks the member name to scan for, and after the string is read it
 * picks the struct to wrap it in.
 */
#include "zelvo-provider-types/content_block_delta.hpp"

#include <array>

namespace zelvo_provider_types {

namespace {
// The order is shared with kDeltaMembers and the switch below: index 1 stands for
// "input_json_delta", "partial_json" and InputJsonDelta, so a new kind must take the same place in
// all three.
constexpr std::array<std::string_view, 4> kDeltaTypes = {"text_delta", "input_json_delta", "thinking_delta",
                                                         "signature_delta"};
// Each kind has one member, a required string.
constexpr std::array<std::string_view, 4> kDeltaMembers = {"text", "partial_json", "thinking", "signature"};
}  // namespace

zelvo_common::ReadResult<ContentBlockDelta> read_content_block_delta(const zelvo_common::JsonNode& node) {
  ZELVO_TRY(auto kind, zelvo_common::read_tag(node, "type", kDeltaTypes, "internally tagged enum ContentBlockDelta"));
  const zelvo_common::FieldName names[] = {{kDeltaMembers[kind], 0}};
  ZELVO_TRY(auto f, zelvo_common::Fields::scan(node, names, "struct ContentBlockDelta"));
  ZELVO_TRY(auto text, f.required(0, zelvo_common::read_string));
  switch (kind) {
    case 0:
      return ContentBlockDelta(TextDelta{std::move(text)});
    case 1:
      return ContentBlockDelta(InputJsonDelta{std::move(text)});
    case 2:
      return ContentBlockDelta(ThinkingDelta{std::move(text)});
    default:
      return ContentBlockDelta(SignatureDelta{std::move(text)});
  }
}

}  // namespace zelvo_provider_types
