#pragma once

// Decoding of the image formats the image tool accepts, and PNG encoding of a rectangle of the
// decoded pixels. Formats are told apart by their leading bytes alone.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::developer {

enum class ImageFormat { Png, Jpeg, Gif, WebP };

// The format whose signature the bytes begin with; none for any other (BMP, TIFF, ICO...).
std::optional<ImageFormat> detect_image_format(std::string_view bytes);

// Pixels of 8-bit channels, rows from the top, `channels` bytes per pixel (1 grey, 2 grey and
// alpha, 3 RGB, 4 RGBA) and no padding between rows.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  std::unique_ptr<unsigned char, void (*)(void*)> pixels{nullptr, nullptr};

  std::size_t row_bytes() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(channels); }
};

// The whole image (the first frame of an animation) or the decoder's explanation of why not.
std::expected<DecodedImage, std::string> decode_image(std::string_view bytes, ImageFormat format);

// The PNG file of the rectangle at (x, y) of `width` x `height` pixels, which must lie inside the
// image, or the encoder's explanation.
std::expected<std::string, std::string> encode_png_region(const DecodedImage& image, std::uint32_t x,
                                                          std::uint32_t y, std::uint32_t width,
                                                          std::uint32_t height);

}  // namespace zelvo::developer
