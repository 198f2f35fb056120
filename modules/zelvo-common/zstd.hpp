#pragma once

// Zstandard frames for the data that build steps compress and the program embeds.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zelvo_common {

// One frame with a content checksum and without the content size in its header; the same input
// always gives the same bytes.
std::expected<std::string, std::string> zstd_compress(std::string_view bytes, int level);

// Decodes one frame as a stream, so frames without a recorded content size are read too.
std::expected<std::string, std::string> zstd_decompress(std::span<const std::byte> frame);

}  // namespace zelvo_common
