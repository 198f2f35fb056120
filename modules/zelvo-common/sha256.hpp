#pragma once

// SHA-256 (FIPS 180-4) of a byte string.

#include <string>
#include <string_view>

namespace zelvo_common {

// The 32 digest bytes, raw.
std::string sha256_digest(std::string_view bytes);

}  // namespace zelvo_common
