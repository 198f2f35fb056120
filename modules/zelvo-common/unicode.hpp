#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo_common {

// Unicode normalization form C (canonical composition). Text that is not valid UTF-8 is
// returned unchanged.
std::string to_nfc(std::string_view text);
// True when to_nfc gives the text back as it is (text that is not valid UTF-8 included), without
// building a copy.
bool is_nfc(std::string_view text);

// True when the text is valid UTF-8 that normalization leaves as it is, known without
// normalizing: it holds only ASCII and characters of common scripts and symbols (Latin,
// Cyrillic, punctuation, arrows, CJK, Hangul syllables, emoji...) that have no other normal form
// and never combine with their neighbours. False means only that normalizing must tell.
bool is_stable_nfc(std::string_view text);

// A character (code point) that is_stable_nfc accepts wherever it stands.
bool is_stable_nfc_char(char32_t c);

// True when every byte is ASCII (such text is in every normal form).
bool is_ascii(std::string_view text);

// True when the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Length in bytes of the longest well-formed UTF-8 prefix (the whole size for valid text).
std::size_t utf8_valid_prefix(std::string_view text);

// Characters (Unicode scalar values) of UTF-8 text: the bytes that do not continue a sequence.
std::size_t char_count(std::string_view text);

// Length in bytes of the first `count` characters; the whole size when the text has no more.
std::size_t char_prefix_size(std::string_view text, std::size_t count);

// The columns the text takes on a terminal: wide (East Asian) characters two, combining marks and
// other zero-width characters none, every other character one; a byte that starts no valid
// sequence counts one.
std::size_t display_width(std::string_view text);

// The text when it has at most `max_chars` characters (Unicode scalar values); otherwise its
// first max_chars - 3 characters (none when max_chars < 3) and "...".
std::string safe_truncate(std::string_view text, std::size_t max_chars);

}  // namespace zelvo_common
