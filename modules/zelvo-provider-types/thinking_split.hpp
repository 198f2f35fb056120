#pragma once

// Splitting of reasoning that a model writes into ordinary reply text between <think> or
// <thinking> tags. Replies arrive in chunks and a tag may be cut anywhere, so the splitter holds
// back only what could still become a thinking tag and emits everything else at once.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo_provider_types {

// Text emitted by one step: the visible part and the thinking part.
struct ThinkingSplit {
  std::string visible;
  std::string thinking;
  bool operator==(const ThinkingSplit&) const = default;
};

// One per streamed reply.
class ThinkingTagSplitter {
 public:
  // Appends a chunk and emits what can no longer become part of a thinking tag.
  ThinkingSplit push(std::string_view chunk);
  // Emits everything still held back, to the side the splitter is on; the splitter is used up.
  ThinkingSplit finish();

  bool inside() const { return inside_; }
  std::size_t depth() const { return depth_; }

 private:
  void split_thinking_tags(ThinkingSplit& out);
  void emit(ThinkingSplit& out, std::size_t count);

  std::string pending_;
  std::size_t depth_ = 0;
  bool inside_ = false;
};

// A whole reply split in one call.
ThinkingSplit split_thinking_text(std::string_view text);

}  // namespace zelvo_provider_types
