#pragma once

#include <string>
#include <string_view>

namespace zelvo_common {

// Unicode normalization form C (canonical composition). Text that is not valid UTF-8 is
// returned unchanged.
std::string to_nfc(std::string_view text);

// True when the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Simple (one code point to one code point) case mapping. Bytes that are not valid UTF-8 are
// kept as they are.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

}  // namespace zelvo_common
