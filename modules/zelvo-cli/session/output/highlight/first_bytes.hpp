#pragma once

// The bytes a match of a grammar pattern can start with, found from the pattern's text alone, so
// that the tokenizer can skip searching a line for a pattern whose starting bytes are not in it.
// The analysis is conservative: what it cannot follow (a character type, a negated class, a
// back-reference, a pattern that can match the empty string...) gives "any byte".

#include <array>
#include <bitset>
#include <cstdint>
#include <string_view>

namespace zelvo_cli::output::highlight {

struct FirstBytes {
  bool any = true;
  std::bitset<256> bytes;
};

// The starting bytes of an Oniguruma pattern (Oniguruma syntax, UTF-8).
FirstBytes first_bytes(std::string_view pattern);

// Where each byte last occurs in a text, to answer whether a byte occurs at or after a position.
class ByteOccurrences {
 public:
  explicit ByteOccurrences(std::string_view text);
  // Whether a match starting with one of the bytes can begin at or after `from`.
  bool any_at_or_after(const FirstBytes& first, std::size_t from) const;

 private:
  std::array<std::uint32_t, 256> last_{};  // the last position + 1; 0: absent
  std::bitset<256> present_;
};

}  // namespace zelvo_cli::output::highlight
