#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvo_common {

// Standard Base64 alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Strict decoding: padding required, no whitespace, unused trailing bits must be zero.
std::optional<std::string> base64_decode(std::string_view text);

// The URL-safe alphabet ("-" and "_") without padding.
std::string base64url_encode_unpadded(std::string_view bytes);
// Strict: no padding, only the URL-safe alphabet, unused trailing bits must be zero.
std::optional<std::string> base64url_decode_unpadded(std::string_view text);

}  // namespace zelvo_common
