#pragma once

// Trimming and case mapping of UTF-8 text by Unicode rules. Bytes that are not valid UTF-8 are
// kept as they are.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo_common {

// The text without the characters of the Unicode White_Space property at either end.
std::string_view trim_whitespace(std::string_view text);
// The same at the end only.
std::string_view trim_whitespace_end(std::string_view text);

// Whether a code point has the Unicode White_Space property.
bool is_white_space_char(char32_t c);
// Whether a code point is a letter (general category L*) or a digit (N*).
bool is_letter_or_digit_char(char32_t c);

// The code point starting at byte `i` of the text and its length in bytes; code point -1 (length
// 1) for a byte that starts no valid sequence.
struct DecodedChar {
  std::int32_t code_point;
  std::size_t size;
};
DecodedChar decode_char_at(std::string_view text, std::size_t i);

// The pieces of the text between runs of White_Space characters, empty pieces dropped.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Upper-cased or lower-cased code point by code point with Unicode's simple case mappings, plus,
// for to_lower, the one unconditional lower-case mapping to two code points: capital I with dot
// above (U+0130) becomes "i" followed by a combining dot above (U+0307). The result can thus hold
// more code points than the text; callers compare lowered texts, never positions in them.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
// Only the letters A-Z lower-cased; every other byte kept.
std::string ascii_lower(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters escaped ("\n",
// "\u{1b}"), as diagnostic output shows a text: one line, and outside input cannot forge log
// lines with it.
std::string debug_quoted(std::string_view text);

// The text with every maximal ill-formed UTF-8 subsequence replaced by U+FFFD, for showing
// operating-system strings (paths, variables) that need not be UTF-8.
std::string to_valid_utf8(std::string_view text);

}  // namespace zelvo_common
