#pragma once

// Splitting of reasoning that a model writes into ordinary reply text between <think> or
// <thinking> tags. Replies arrive in chunks cut anywhere, so the splitter emits each byte as soon
// as no later text can change where it goes and holds back the rest: the pieces of any chunking
// add up to exactly the split of the whole reply, in time linear in its length.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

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

  // Of the text emitted so far.
  bool inside() const { return depth_ > 0; }
  std::size_t depth() const { return depth_; }

 private:
  // What the scanner is reading; every mode but Text and SkipTag holds back from tag_ on.
  enum class Mode : std::uint8_t { Text, Less, OpenName, CloseName, CloseBlanks, OpenAttributes, SkipTag };
  enum class Effect : std::uint8_t { Text, Open, Close, Drop };
  // A decided stretch of the reply [begin, end): text, or a tag that is not emitted.
  struct Piece {
    std::uint64_t begin;
    std::uint64_t end;
    Effect effect;
  };
  // A '<' whose meaning hangs on a '>' outside quotes that may come much later or never (see the
  // .cpp). The scanner reads on as if it were text; `quote` follows the quoting from the '<' on.
  struct Fork {
    std::uint64_t at;
    bool slash;  // "<think/...": a tag if its '>' comes, text if none does
    char quote;
    std::size_t depth;  // the scanner's depth at the '<'
  };

  void scan(bool at_end);
  std::uint64_t next_stop(const std::array<bool, 256>& stops) const;
  bool step(bool at_end);
  bool step_open_name(bool at_end);
  void take_as_text(unsigned char c);
  bool feed_forks(std::uint64_t pos);
  bool close_forks(std::uint64_t gt);
  void add_fork(bool slash);
  void cut(std::uint64_t end);
  void add_tag(std::uint64_t begin, std::uint64_t end, Effect effect);
  void drop_pieces_from(std::uint64_t begin);
  bool self_closing(std::uint64_t gt, std::uint64_t from) const;
  ThinkingSplit emit(bool at_end);
  unsigned char byte(std::uint64_t pos) const { return static_cast<unsigned char>(pending_[pos - base_]); }
  std::uint64_t received() const { return base_ + pending_.size(); }

  std::string pending_;         // received bytes from base_ on; all before emitted_ may go
  std::uint64_t base_ = 0;      // position of pending_[0] in the reply
  std::uint64_t emitted_ = 0;   // end of the emitted text
  std::deque<Piece> pieces_;    // decided but not emitted, in order, from emitted_ on
  std::vector<Fork> forks_;     // in order; at most two per quote state

  Mode mode_ = Mode::Text;
  std::uint64_t scan_ = 0;        // next byte the scanner reads
  std::uint64_t fed_ = 0;         // the forks have seen every byte before it
  std::uint64_t run_ = 0;         // start of the scanned text not yet made a piece
  std::uint64_t tag_ = 0;         // the '<' being read
  std::size_t matched_ = 0;       // letters of "thinking" after tag_
  bool ascii_name_ = true;
  char quote_ = 0;
  std::size_t scan_depth_ = 0;  // depth at the scanner
  std::size_t depth_ = 0;       // depth at the end of the emitted text
};

// A whole reply split in one call.
ThinkingSplit split_thinking_text(std::string_view text);

}  // namespace zelvo_provider_types
