/*
 * Turns image bytes into 8-bit pixels and writes a rectangle of those pixels as PNG. A caller
 * first gets a format from the leading bytes, then hands bytes and format to decode_image, which
 * sends WebP to libwebp and the rest to stb_image. Both routes end in a DecodedImage that owns its
 * buffer together with the function that frees it, so the encoder need not know which library made
 * it. Failures travel back as text in std::expected. No state is kept between calls.
 */
#include "zelvo/agents/platform_extensions/developer/image_codec.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

#include <stb_image.h>
#include <stb_image_write.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace zelvo::developer {

namespace {

// The view's length comes from the terminating null, which works because none of the eight
// signature bytes is zero.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// The switch has no default, so a number outside the listed codes reaches the last line and is
// reported by value.
std::string webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
  }
  return "unknown status " + std::to_string(static_cast<int>(status));
}

// Only the pointer type changes; the result is valid as long as the viewed bytes are.
const std::uint8_t* as_bytes(std::string_view bytes) { return reinterpret_cast<const std::uint8_t*>(bytes.data()); }

std::expected<DecodedImage, std::string> decode_with_stb(std::string_view bytes) {
  // stb_image takes the length as an int, so more than 2147483647 bytes would not survive the cast
  // below.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(std::string("image data too large for the decoder"));
  }
  int width = 0;
  int height = 0;
  int channels = 0;
  // The final 0 asks for the channel count the image has, so `channels` describes the returned
  // buffer as it is.
  unsigned char* pixels =
      stbi_load_from_memory(as_bytes(bytes), static_cast<int>(bytes.size()), &width, &height, &channels, 0);
  if (pixels == nullptr) {
    const char* reason = stbi_failure_reason();
    return std::unexpected(std::string(reason != nullptr ? reason : "unknown decoder failure"));
  }
  DecodedImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.channels = channels;
  // stb allocated the pixels, so stb's own free function goes with them; the WebP paths pair
  // malloc with std::free instead.
  image.pixels = {pixels, &stbi_image_free};
  return image;
}

// The first frame of an animation, composed on its canvas as a viewer would show it.
std::expected<DecodedImage, std::string> decode_webp_animation(std::string_view bytes) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return std::unexpected(std::string("decoder version mismatch"));
  // Four bytes per pixel come out whether or not the file has alpha, which is why `channels` is
  // fixed at 4 below.
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  // WebPData only points at the input, so the bytes must stay alive as long as the decoder, which
  // is local to this call.
  const WebPData data{as_bytes(bytes), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                      &WebPAnimDecoderDelete);
  if (!decoder) return std::unexpected(std::string("invalid animation"));
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) return std::unexpected(std::string("invalid animation"));
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) {
    return std::unexpected(std::string("cannot decode the first frame"));
  }
  DecodedImage image;
  // The canvas size, not the size of the first frame, describes the buffer: a 100 x 50 frame on a
  // 400 x 300 canvas still yields 400 * 4 * 300 = 480000 bytes.
  image.width = info.canvas_width;
  image.height = info.canvas_height;
  image.channels = 4;
  const std::size_t size = image.row_bytes() * image.height;
  // The frame belongs to the decoder; it is copied out before the decoder goes.
  image.pixels = {static_cast<unsigned char*>(std::malloc(size)), &std::free};
  if (!image.pixels) return std::unexpected(webp_status_text(VP8_STATUS_OUT_OF_MEMORY));
  std::memcpy(image.pixels.get(), frame, size);
  return image;
}

std::expected<DecodedImage, std::string> decode_webp(std::string_view bytes) {
  // Reads the header only; size, alpha and animation must be known before a buffer can be
  // allocated.
  WebPBitstreamFeatures features;
  if (const auto status = WebPGetFeatures(as_bytes(bytes), bytes.size(), &features); status != VP8_STATUS_OK) {
    return std::unexpected(webp_status_text(status));
  }
  // WebPDecode handles still images only, so animations take the route through the demux library.
  if (features.has_animation) return decode_webp_animation(bytes);

  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return std::unexpected(std::string("decoder version mismatch"));
  DecodedImage image;
  image.width = static_cast<std::uint32_t>(features.width);
  image.height = static_cast<std::uint32_t>(features.height);
  image.channels = features.has_alpha ? 4 : 3;
  // row_bytes() multiplies width by channels, so both must be set first: 640 x 480 without alpha
  // gives rows of 1920 bytes and 921600 in all.
  const std::size_t size = image.row_bytes() * image.height;
  image.pixels = {static_cast<unsigned char*>(std::malloc(size)), &std::free};
  if (!image.pixels) return std::unexpected(webp_status_text(VP8_STATUS_OUT_OF_MEMORY));
  // Decoded straight into our own buffer, so that its owner is the image.
  config.output.colorspace = features.has_alpha ? MODE_RGBA : MODE_RGB;
  // Tells libwebp to write into the given memory and not to allocate or free it; stride and size
  // below bound what it may write.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.pixels.get();
  config.output.u.RGBA.stride = static_cast<int>(image.row_bytes());
  config.output.u.RGBA.size = size;
  const auto status = WebPDecode(as_bytes(bytes), bytes.size(), &config);
  // Runs on success and failure alike and leaves external memory alone; on failure the pixels go
  // with `image` when the function returns.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return std::unexpected(webp_status_text(status));
  return image;
}

// The callback form stb's writer expects: `context` is the std::string given by encode_png_region,
// and appending keeps earlier pieces.
void append_to_string(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::optional<ImageFormat> detect_image_format(std::string_view bytes) {
  if (bytes.starts_with(kPngSignature)) return ImageFormat::Png;
  if (bytes.starts_with("\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return ImageFormat::Gif;
  // Bytes 4 to 7 hold the RIFF chunk size and are skipped. The length test comes first because
  // substr throws when the start lies past the end.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return ImageFormat::WebP;
  return std::nullopt;
}

std::expected<DecodedImage, std::string> decode_image(std::string_view bytes, ImageFormat format) {
  // The format only chooses the library; stb_image tells PNG, JPEG and GIF apart by itself.
  if (format == ImageFormat::WebP) return decode_webp(bytes);
  return decode_with_stb(bytes);
}

std::expected<std::string, std::string> encode_png_region(const DecodedImage& image, std::uint32_t x,
                                                          std::uint32_t y, std::uint32_t width,
                                                          std::uint32_t height) {
  const auto stride = image.row_bytes();
  constexpr auto kIntMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
  // All three are passed to the writer as int, so larger values are refused before the casts.
  if (width > kIntMax || height > kIntMax || stride > kIntMax) {
    return std::unexpected(std::string("image dimensions too large for the encoder"));
  }
  // Widened to size_t before multiplying so that the offset cannot wrap at 32 bits. In an RGB
  // image 100 pixels wide, (10, 2) starts at 2 * 300 + 10 * 3 = byte 630.
  const unsigned char* first =
      image.pixels.get() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * image.channels;
  std::string png;
  // The rows are read in place: the stride steps over the pixels outside the rectangle.
  if (stbi_write_png_to_func(&append_to_string, &png, static_cast<int>(width), static_cast<int>(height),
                             image.channels, first, static_cast<int>(stride)) == 0) {
    return std::unexpected(std::string("the PNG writer failed"));
  }
  return png;
}

}  // namespace zelvo::developer
