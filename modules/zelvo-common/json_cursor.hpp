#pragma once

// A pull reader over JSON text, for records read straight from their text without a tree in
// between (record_table.hpp derives those reads from the same tables as the readers of trees).
//
// It takes no more than parse_json_tree takes, and it has no error texts of its own: on
// anything it does not accept (a syntax error, nesting near the limit) it stops for good and
// says so with failed(); the caller then reads the text again through the tree, which reports
// the error in the reading layer's words. Numbers and literals are read by parse_json_tree
// itself, so that they have the same kinds and values as in a tree.

#include <cstdint>
#include <string>
#include <string_view>

#include "zelvo-common/json_tree.hpp"

namespace zelvo_common {

class JsonCursor {
 public:
  enum class Token : std::uint8_t { End, Null, Bool, Number, String, Array, Object, Invalid };

  explicit JsonCursor(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  // The kind of the next value, after white space.
  Token peek();

  // The calls below read the next value. Each gives false without failing when the value is of
  // another kind (nothing is consumed then), and false after failing when it is malformed.

  // A string, into `out`.
  bool string(std::string& out);
  // A string as a view: of the text itself when it holds no escape, else of the cursor's own
  // copy, which the next read replaces.
  bool text(std::string_view& out);
  // A number, true, false or null, as parse_json_tree reads it.
  bool scalar(JsonDocument& out);
  // Any value, checked and passed over.
  bool skip();
  // Any value as a tree of its own (its offsets count from the value's start).
  bool subtree(JsonDocument& out);

  // An object: begin_object(), then member(first, key) for each member until it gives false at
  // the closing brace (or on failure); `key` lasts until the next read. The member's value is
  // read next.
  bool begin_object();
  bool member(bool first, std::string_view& key);
  // An array: begin_array(), then element(first) until it gives false at the closing bracket
  // (or on failure); each true is followed by reading the element.
  bool begin_array();
  bool element(bool first);

  // Nothing but white space is left.
  bool finish();

  bool failed() const { return failed_; }
  // Stops the reading for good; always false.
  bool fail() {
    failed_ = true;
    return false;
  }

  // A place to come back to, for a value read again another way.
  struct Mark {
    const char* at;
    std::uint32_t depth;
  };
  Mark mark() const { return Mark{p_, depth_}; }
  void reset(Mark m) {
    p_ = m.at;
    depth_ = m.depth;
  }

 private:
  void skip_ws();
  bool enter();
  // Past the comma before the next item of a container that `close` ends: true when an item
  // follows, false at the end (passed) or on failure.
  bool next_item(bool first, char close);
  // The rest of a string whose plain start is in scratch_, up to its closing quote.
  bool decode_rest();
  bool unicode_escape();
  bool hex4(std::uint32_t& value);
  bool literal(std::string_view word);

  const char* p_;
  const char* end_;
  std::uint32_t depth_ = 0;
  bool failed_ = false;
  std::string scratch_;
};

}  // namespace zelvo_common
