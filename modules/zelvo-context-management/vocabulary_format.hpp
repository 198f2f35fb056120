#pragma once

// The compact form of a byte-pair vocabulary that the vocabulary generator writes and the encoder
// reads, before Zstandard compression. All integers are unsigned 32-bit little-endian:
//   magic (8 bytes)
//   pattern length, pattern (the pre-tokenisation expression, UTF-8)
//   special token count, then per special token: rank, length, bytes
//   token count n, then n one-byte token lengths, then the n tokens' bytes back to back;
//   token i has rank i.

#include <cstddef>
#include <string_view>

namespace zelvo_context_management::vocabulary_format {

inline constexpr std::string_view kMagic{"ZBPE\x01\x00\x00\n", 8};
inline constexpr std::size_t kMaxTokenLength = 255;

}  // namespace zelvo_context_management::vocabulary_format
