#pragma once

// Trimming and case mapping of UTF-8 text by Unicode rules. Bytes that are not valid UTF-8 are
// kept as they are.

#include <string>
#include <string_view>

#include "zelvo-common/unicode.hpp"

namespace zelvo_common {

// The text without the characters of the Unicode White_Space property at either end.
std::string_view trim_whitespace(std::string_view text);

// Upper-cased code point by code point (one-to-one case mappings only, so the result has as
// many code points as the text). Lower-casing is `to_lower` of unicode.hpp.
std::string to_upper(std::string_view text);

// The text with every maximal ill-formed UTF-8 subsequence replaced by U+FFFD, for showing
// operating-system strings (paths, variables) that need not be UTF-8.
std::string to_valid_utf8(std::string_view text);

}  // namespace zelvo_common
