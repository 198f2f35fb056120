/*
 * Checks an image-reading tool at two levels: its format, crop and size checks called directly,
 * and whole calls on local files and on a test HTTP server. The fixtures are encoded in memory
 * from a known pixel pattern or flat colours, so a test can work out which pixels a crop must
 * contain. Most whole calls run through read_image, whose result goes to expect_image,
 * expect_error or mime_of; these check its shape before a test looks at bytes or pixels. Tests
 * share no mutable state: each one that needs files or a server makes its own.
 */
#include "zelvo/agents/platform_extensions/developer/image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "testing/async_run.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/http_test_server.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/base64.hpp"

namespace zelvo::developer {
namespace {

namespace mcp = zelvo_provider_types::mcp;
using namespace std::chrono_literals;
using zelvo_testing::ErrorIs;
using zelvo_testing::Exchange;
using zelvo_testing::TempDir;
using zelvo_testing::TestServer;

// 20 × 1024 × 1024 bytes. Several expected messages spell out 20971520 or 20971521 as text, so a
// change here has to be made in those strings and in the declared Content-Length as well.
constexpr std::size_t kLimit = 20'971'520;

// ---- fixtures, made with the encoders -------------------------------------------------------

struct Pixel {
  // The defaulted comparison is what lets the tests compare whole pixels with EXPECT_EQ and
  // ASSERT_EQ.
  unsigned char r, g, b;
  bool operator==(const Pixel&) const = default;
};

// A pattern in which every pixel of a small image differs from its neighbours.
Pixel pattern(std::uint32_t x, std::uint32_t y) {
  // The casts wrap at 256, red from x = 128 and green from y = 83, but the 100x50 fixtures stay
  // below that, so there red fixes the column and green the row. For example, (90, 7) gives red
  // 181, green 28 and blue 90 ^ 7 = 93.
  return {static_cast<unsigned char>(x * 2 + 1), static_cast<unsigned char>(y * 3 + 7),
          static_cast<unsigned char>((x ^ y) & 0xff)};
}

std::vector<unsigned char> pattern_rgb(int width, int height) {
  // Rows run from top to bottom with no padding between them, so a row is width * 3 bytes long.
  // The PNG and WebP encoders below are given that same number as their stride.
  std::vector<unsigned char> rgb;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto p = pattern(x, y);
      rgb.insert(rgb.end(), {p.r, p.g, p.b});
    }
  }
  return rgb;
}

void append(void* context, void* data, int size) {
  // Callback for the stb writers, which may deliver one file in several pieces. It therefore
  // appends to the string passed as context and does not assign.
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string png_file(int width, int height) {
  const auto rgb = pattern_rgb(width, height);
  std::string out;
  // The last argument is the stride in bytes, not in pixels.
  stbi_write_png_to_func(&append, &out, width, height, 3, rgb.data(), width * 3);
  return out;
}

std::string jpeg_file(int width, int height) {
  const auto rgb = pattern_rgb(width, height);
  std::string out;
  // Quality 95 keeps the loss small. The JPEG crop test depends on that, because it accepts only a
  // small average distance from the pattern.
  stbi_write_jpg_to_func(&append, &out, width, height, 3, rgb.data(), 95);
  return out;
}

std::string bmp_file(int width, int height) {
  const auto rgb = pattern_rgb(width, height);
  std::string out;
  stbi_write_bmp_to_func(&append, &out, width, height, 3, rgb.data());
  return out;
}

std::string webp_file(int width, int height) {
  const auto rgb = pattern_rgb(width, height);
  std::uint8_t* out = nullptr;
  // Lossless, so a decoded pixel equals pattern(x, y) exactly and a crop can be compared without
  // tolerance. The library allocates the output, so it is copied into the string first and then
  // released with WebPFree.
  const auto size = WebPEncodeLosslessRGB(rgb.data(), width, height, width * 3, &out);
  std::string file(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return file;
}

// Two frames of one flat colour each.
std::string animated_webp(int width, int height, Pixel first, Pixel second) {
  WebPAnimEncoderOptions options;
  // The options and, below, the config must be initialised before any field is set or used, since
  // the init calls fill in every default and would overwrite earlier changes.
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  // Keeps the flat colours exact, so a decoded first frame can be compared with its colour for
  // equality.
  config.lossless = 1;
  int timestamp = 0;
  for (const auto& colour : {first, second}) {
    std::vector<unsigned char> rgba;
    for (int i = 0; i < width * height; ++i) rgba.insert(rgba.end(), {colour.r, colour.g, colour.b, 255});
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.width = width;
    picture.height = height;
    // Selects ARGB storage and has to be set before the import. Otherwise the import converts to
    // YUV, which can shift the colours.
    picture.use_argb = 1;
    WebPPictureImportRGBA(&picture, rgba.data(), width * 4);
    // The timestamp is the moment the frame starts, in milliseconds: 0 for the first and 100 for
    // the second.
    WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
    // The import allocates pixel memory for each picture, so it is released on every pass of the
    // loop.
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  // A null frame marks the end of the animation. Its timestamp, 200, gives the second frame its
  // 100 ms duration.
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(encoder, &data);
  // The string takes its copy before WebPDataClear frees the assembled bytes.
  std::string file(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return file;
}

// A GIF of four palette colours, one frame per entry of `frames` (each a list of palette indices,
// row by row). The LZW stream restarts with a clear code every two pixels, so every code stays
// three bits wide and the writer needs no string table.
std::string gif_file(int width, int height, const std::vector<std::vector<int>>& frames) {
  // GIF stores its 16-bit numbers with the low byte first.
  auto le16 = [](std::string& s, int v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
  };
  std::string gif = "GIF89a";
  le16(gif, width);
  le16(gif, height);
  // Announces a global palette with 2^(1+1) = 4 entries. The decoder then expects exactly the 12
  // palette bytes appended below, so flag and palette size must change together.
  gif += "\x91";
  gif += '\0';
  gif += '\0';
  // Index 0 is black, 1 red, 2 green and 3 blue. The animation test relies on 1 and 2.
  const unsigned char palette[12] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  gif.append(reinterpret_cast<const char*>(palette), sizeof palette);
  for (const auto& indices : frames) {
    // Starts the graphic control extension, which applies to the image that follows it and so is
    // written before each frame. Its four data bytes are the flags, the two-byte delay and the
    // transparent index; a zero byte closes it.
    gif += "\x21\xF9\x04";
    gif += '\x04';  // keep the frame in place
    // The delay counts hundredths of a second, so 10 means 100 ms.
    le16(gif, 10);
    gif += '\0';
    gif += '\0';
    // Starts the image descriptor. Offset 0,0 and the full size make every frame cover the whole
    // canvas, and the zero flag byte means no local palette and no interlacing.
    gif += '\x2C';
    le16(gif, 0);
    le16(gif, 0);
    le16(gif, width);
    le16(gif, height);
    gif += '\0';
    // With a minimum size of 2, codes 0 to 3 are the colours, 4 is clear and 5 is end, and codes
    // start out three bits wide.
    gif += '\x02';  // minimum code size: four colours
    std::string data;
    std::uint32_t bits = 0;
    int count = 0;
    auto put = [&](int code) {
      // Packs codes from the lowest bit upwards and emits a byte once eight bits are there. Codes
      // 4, 1, 1 give 4 + 8 + 64 = 76, so 0x4C is written and one bit stays behind for the next
      // code.
      bits |= static_cast<std::uint32_t>(code) << count;
      count += 3;
      while (count >= 8) {
        data += static_cast<char>(bits & 0xff);
        bits >>= 8;
        count -= 8;
      }
    };
    for (std::size_t i = 0; i < indices.size(); ++i) {
      // After a clear, the first pixel adds no table entry and the second adds entry 6. A third
      // would add entry 7, and the decoder would then read the following code with four bits, so
      // two is the longest run that works here.
      if (i % 2 == 0) put(4);
      put(indices[i]);
    }
    put(5);
    // Writes out the last partial byte, padded with zero bits. A 6x4 frame has 12 clears, 24
    // pixels and one end code: 37 × 3 = 111 bits, which makes 13 full bytes and this one.
    if (count > 0) data += static_cast<char>(bits & 0xff);
    // Image data travels in sub-blocks whose length must fit one byte, hence at most 255. The zero
    // byte after the loop is the empty block that ends the frame's data.
    for (std::size_t at = 0; at < data.size(); at += 255) {
      const auto block = data.substr(at, 255);
      gif += static_cast<char>(block.size());
      gif += block;
    }
    gif += '\0';
  }
  gif += '\x3B';
  return gif;
}

// Decoded image with its pixels row by row: the pixel at x, y is rgb[y * width + x].
struct Pixels {
  int width = 0, height = 0;
  std::vector<Pixel> rgb;
};

// Decodes a PNG the tool returned, to look at its pixels.
Pixels decode_png(const std::string& png) {
  Pixels out;
  int channels = 0;
  // The final 3 asks for three channels whatever the file holds, so the i * 3 indexing below is
  // right for files with alpha too.
  unsigned char* data = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                              static_cast<int>(png.size()), &out.width, &out.height, &channels, 3);
  // A failed decode leaves rgb empty, so callers assert the size before they index into it.
  if (data == nullptr) return out;
  for (int i = 0; i < out.width * out.height; ++i) out.rgb.push_back({data[i * 3], data[i * 3 + 1], data[i * 3 + 2]});
  stbi_image_free(data);
  return out;
}

// ---- running the tool -----------------------------------------------------------------------

mcp::CallToolResult read_image(std::string source, std::optional<CropParams> crop = std::nullopt,
                               std::optional<std::filesystem::path> working_dir = std::nullopt) {
  // A fresh state for every call, so nothing carries over between reads. As a local it stays alive
  // until run_async hands back the finished result.
  const ImageToolState state;
  return zelvo_testing::run_async(
      read_image_tool(state, ImageReadParams{std::move(source), crop}, std::move(working_dir)));
}

void expect_error(const mcp::CallToolResult& result, const std::string& message) {
  // In a helper, ASSERT leaves only the helper; the calling test goes on. The size is checked
  // first because content[0] is read next.
  ASSERT_EQ(result.content.size(), 1u);
  const auto* text = std::get_if<mcp::TextContent>(&result.content[0]);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, "Error: " + message);
  EXPECT_FALSE(result.structured_content.has_value());
  // The flag must be set and true. A result that leaves it unset fails here.
  EXPECT_EQ(result.is_error, true);
}

std::string error_text(const mcp::CallToolResult& result) {
  // Returns a placeholder instead of failing, so this can be streamed into any failure message.
  // The placeholders don't begin with "Error: ", so the prefix checks on the text reject them.
  if (result.content.size() != 1 || result.is_error != true) return "<not an error result>";
  const auto* text = std::get_if<mcp::TextContent>(&result.content[0]);
  return text != nullptr ? text->text : "<no text>";
}

// The returned image's bytes, after checking the result's shape and its text.
std::string expect_image(const mcp::CallToolResult& result, const std::string& text) {
  // An unset error flag counts as success here, unlike in expect_error, which demands an explicit
  // true.
  EXPECT_FALSE(result.is_error.value_or(false)) << error_text(result);
  if (result.content.size() != 2) {
    // ASSERT macros need a function returning void, so this one records the failure and returns an
    // empty string by hand.
    ADD_FAILURE() << "content items: " << result.content.size() << " " << error_text(result);
    return {};
  }
  const auto* summary = std::get_if<mcp::TextContent>(&result.content[0]);
  const auto* image = std::get_if<mcp::ImageContent>(&result.content[1]);
  if (summary == nullptr || image == nullptr) {
    ADD_FAILURE() << "not a text and an image";
    return {};
  }
  EXPECT_EQ(summary->text, text);
  EXPECT_TRUE(result.structured_content.has_value());
  auto bytes = zelvo_common::base64_decode(image->data);
  EXPECT_TRUE(bytes.has_value()) << "not Base64";
  return bytes.value_or("");
}

std::string mime_of(const mcp::CallToolResult& result) {
  // Gives an empty string for anything that isn't a text followed by an image. Tests therefore
  // assert on this value first, after which std::get on content[1] can't throw.
  if (result.content.size() != 2) return "";
  const auto* image = std::get_if<mcp::ImageContent>(&result.content[1]);
  return image != nullptr ? image->mime_type : "";
}

std::string bytes_text(std::size_t n) { return std::to_string(n) + " bytes"; }

// ---- the steps apart ------------------------------------------------------------------------

TEST(ImageTool, TheFormatComesFromTheLeadingBytesAlone) {
  struct Case {
    std::string bytes;
    std::optional<ImageFormat> format;
    std::string mime;
  };
  // Byte strings with embedded zeros are built with an explicit length, because construction from
  // a plain literal stops at the first zero byte.
  const Case cases[] = {
      {png_file(2, 2), ImageFormat::Png, "image/png"},
      {jpeg_file(2, 2), ImageFormat::Jpeg, "image/jpeg"},
      {"GIF87a....", ImageFormat::Gif, "image/gif"},
      {"GIF89a....", ImageFormat::Gif, "image/gif"},
      {webp_file(2, 2), ImageFormat::WebP, "image/webp"},
      {std::string("RIFF\x10\0\0\0WEBPVP8L", 16), ImageFormat::WebP, "image/webp"},
      {bmp_file(2, 2), std::nullopt, ""},
      {std::string("II*\0\x08\0\0\0", 8), std::nullopt, ""},                  // TIFF
      {std::string("\0\0\x01\0\x01\0\x10\x10", 8), std::nullopt, ""},         // ICO
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt, ""},          // another RIFF file
      {"RIFF\x10\0\0WEB", std::nullopt, ""},                                  // too short
      {"\x89PNG\r\n\x1a", std::nullopt, ""},                                  // signature cut short
      {"GIF90a", std::nullopt, ""},
      {"\xFF\xD8", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 12));
    const auto format = detect_image_format(c.bytes);
    EXPECT_EQ(format, c.format);
    // The detector's answer is passed on even when it is empty: turning "no format" into the error
    // message is the job of image_mime_type.
    const auto mime = image_mime_type(format);
    if (c.format) {
      EXPECT_EQ(mime.value_or(""), c.mime);
    } else {
      EXPECT_THAT(mime, ErrorIs("unsupported image format; supported formats are png, jpeg, gif, and webp"));
    }
  }
}

TEST(ImageTool, CropRectanglesAreCheckedInOrderAgainstTheImage) {
  constexpr std::uint32_t kMax = 4294967295u;
  struct Case {
    CropParams crop;
    std::optional<std::string> message;
  };
  // The cases pin the order of three checks: zero size first, then whether x + width and y +
  // height fit in 32 bits, then the image bounds. With x = 4294967294 and width 1 the edge is
  // 4294967295, which still fits, so the answer is the bounds message and not the overflow one.
  const Case cases[] = {
      {{90, 0, 10, 50}, std::nullopt},  // ends exactly on the right and bottom edges
      {{0, 0, 100, 50}, std::nullopt},
      {{99, 49, 1, 1}, std::nullopt},
      {{91, 0, 10, 50}, "crop rectangle 10x50 at 91,0 exceeds image bounds 100x50"},
      {{0, 1, 100, 50}, "crop rectangle 100x50 at 0,1 exceeds image bounds 100x50"},
      {{100, 0, 1, 1}, "crop rectangle 1x1 at 100,0 exceeds image bounds 100x50"},
      {{kMax, 0, 2, 1}, "crop rectangle is out of bounds"},
      {{0, kMax, 1, 1}, "crop rectangle is out of bounds"},
      {{kMax, 0, 1, 1}, "crop rectangle is out of bounds"},  // the edge would be 2^32
      {{kMax - 1, 0, 1, 1}, "crop rectangle 1x1 at 4294967294,0 exceeds image bounds 100x50"},  // fits 32 bits
      {{0, 0, 0, 10}, "crop width and height must be greater than zero"},
      {{kMax, kMax, 5, 0}, "crop width and height must be greater than zero"},  // before any bounds check
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.crop.x) + "," + std::to_string(c.crop.y) + " " + std::to_string(c.crop.width) +
                 "x" + std::to_string(c.crop.height));
    // An accepted rectangle yields no message at all, which is why the expectation is optional.
    EXPECT_EQ(check_crop(c.crop, 100, 50), c.message);
  }
}

TEST(ImageTool, TheSizeLimitAcceptsItsOwnCountAndRefusesOneByteMore) {
  EXPECT_EQ(check_image_size(kLimit), std::nullopt);
  EXPECT_EQ(check_image_size(0), std::nullopt);
  EXPECT_EQ(check_image_size(kLimit + 1), "image is too large: 20971521 bytes exceeds 20971520 byte limit");
  // 30000000000 doesn't fit in 32 bits, so a count narrowed on its way would show up as a
  // different number in the message.
  EXPECT_EQ(check_download_size(30'000'000'000ull, kLimit),
            "image is too large: 30000000000 bytes exceeds 20971520 byte limit");
  // Here the limit is an argument, so both sides of the boundary can be tried with tiny numbers.
  EXPECT_EQ(check_download_size(11, 10), "image is too large: 11 bytes exceeds 10 byte limit");
  EXPECT_EQ(check_download_size(10, 10), std::nullopt);
}

// ---- local files ----------------------------------------------------------------------------

TEST(ImageTool, WithoutACropTheFileComesBackUnchangedWithItsSummary) {
  TempDir dir;
  const auto png = png_file(100, 50);
  // The name says JPEG; the bytes say PNG, and the bytes decide.
  const auto path = dir.write("photo.jpg", png);
  const auto result = read_image(path.string());
  const auto returned = expect_image(result, "Loaded image from " + path.string() + " (" + bytes_text(png.size()) +
                                                 ", image/png, 100x50).");
  EXPECT_EQ(returned, png);
  EXPECT_EQ(mime_of(result), "image/png");
  ASSERT_TRUE(result.structured_content.has_value());
  const auto& s = *result.structured_content;
  std::vector<std::string> keys;
  // The expected order isn't alphabetical, so this also requires an object type that keeps
  // insertion order.
  for (const auto& item : s.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "mimeType", "width", "height", "bytes", "originalWidth",
                                            "originalHeight", "crop"}));
  // Comparing the dumped text makes key order count as well as values. Without a crop, the crop
  // key is present and null, not left out.
  EXPECT_EQ(s.dump(), mcp::Json({{"source", path.string()},
                                 {"mimeType", "image/png"},
                                 {"width", 100},
                                 {"height", 50},
                                 {"bytes", png.size()},
                                 {"originalWidth", 100},
                                 {"originalHeight", 50},
                                 {"crop", nullptr}})
                          .dump());
}

TEST(ImageTool, BlanksAroundTheSourceAreTrimmedForLoadingButReported) {
  TempDir dir;
  const auto png = png_file(3, 4);
  const auto path = dir.write("a.png", png);
  const std::string source = "  \t" + path.string() + " \n";
  const auto result = read_image(source);
  EXPECT_EQ(expect_image(result, "Loaded image from " + source + " (" + bytes_text(png.size()) + ", image/png, 3x4)."),
            png);
  ASSERT_TRUE(result.structured_content.has_value());
  // The source is echoed with its blanks, both here and in the summary, although the file was
  // found by the trimmed path.
  EXPECT_EQ((*result.structured_content)["source"], source);

  for (const std::string blank : {"", "   ", " \t\r\n ", "\xE2\x80\x83"}) {  // the last: an em space
    SCOPED_TRACE(blank);
    expect_error(read_image(blank), "source cannot be empty");
  }
}

TEST(ImageTool, ACropOfAJpegComesBackAsThePngOfTheRectangle) {
  TempDir dir;
  const auto path = dir.write("shot.jpeg", jpeg_file(100, 50));
  const auto result = read_image(path.string(), CropParams{10, 20, 30, 15});
  ASSERT_EQ(mime_of(result), "image/png") << error_text(result);
  // The size of the re-encoded PNG can't be known beforehand, so the bytes are decoded first and
  // their count goes into the expected summary. The assertion above guarantees that content[1] is
  // an image.
  const auto png = *zelvo_common::base64_decode(std::get<mcp::ImageContent>(result.content[1]).data);
  EXPECT_EQ(expect_image(result, "Loaded image from " + path.string() + " (" + bytes_text(png.size()) +
                                     ", image/png, 30x15). Cropped from 100x50 to 30x15."),
            png);
  const auto pixels = decode_png(png);
  ASSERT_EQ(pixels.width, 30);
  ASSERT_EQ(pixels.height, 15);
  // JPEG is lossy: the rectangle is the right one when it is close to the pattern on average.
  long error = 0;
  for (int y = 0; y < 15; ++y) {
    for (int x = 0; x < 30; ++x) {
      const auto want = pattern(10 + x, 20 + y);
      const auto got = pixels.rgb[y * 30 + x];
      error += std::abs(want.r - got.r) + std::abs(want.g - got.g) + std::abs(want.b - got.b);
    }
  }
  // There are 30 × 15 × 3 = 1350 channel values, so the summed difference must stay below 10800.
  // The strict check of the position is left to the test with lossless fixtures.
  EXPECT_LT(error / (30 * 15 * 3), 8);
  const auto& s = *result.structured_content;
  EXPECT_EQ(s["mimeType"], "image/png");
  EXPECT_EQ(s["originalWidth"], 100);
  EXPECT_EQ(s["originalHeight"], 50);
}

TEST(ImageTool, ACropCutsExactlyTheAskedPixels) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"pattern.png", png_file(100, 50)},
      {"pattern.webp", webp_file(100, 50)},  // lossless, so every pixel is known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write(c.name, c.bytes);
    // 90 + 10 = 100 and 7 + 43 = 50, so an edge treated as exclusive by mistake would refuse this
    // rectangle.
    const CropParams crop{90, 7, 10, 43};  // touches the right and bottom edges
    const auto result = read_image(path.string(), crop);
    ASSERT_EQ(mime_of(result), "image/png") << error_text(result);
    const auto& image = std::get<mcp::ImageContent>(result.content[1]);
    const auto png = *zelvo_common::base64_decode(image.data);
    EXPECT_EQ(std::get<mcp::TextContent>(result.content[0]).text,
              "Loaded image from " + path.string() + " (" + bytes_text(png.size()) +
                  ", image/png, 10x43). Cropped from 100x50 to 10x43.");
    const auto pixels = decode_png(png);
    ASSERT_EQ(pixels.width, 10);
    ASSERT_EQ(pixels.height, 43);
    for (int y = 0; y < 43; ++y) {
      for (int x = 0; x < 10; ++x) {
        // Pixel x, y of the crop must be pixel 90 + x, 7 + y of the source. ASSERT stops at the
        // first mismatch instead of reporting up to 430 of them.
        ASSERT_EQ(pixels.rgb[y * 10 + x], pattern(90 + x, 7 + y)) << x << "," << y;
      }
    }
    const auto& s = *result.structured_content;
    EXPECT_EQ(s["width"], 10);
    EXPECT_EQ(s["height"], 43);
    EXPECT_EQ(s["bytes"], png.size());
    EXPECT_EQ(s["originalWidth"], 100);
    EXPECT_EQ(s["originalHeight"], 50);
    EXPECT_EQ(s["crop"].dump(), R"({"x":90,"y":7,"width":10,"height":43})");
  }
}

TEST(ImageTool, CropFailuresComeBeforeAnyEncoding) {
  TempDir dir;
  const auto path = dir.write("a.png", png_file(100, 50)).string();
  expect_error(read_image(path, CropParams{91, 0, 10, 50}), "crop rectangle 10x50 at 91,0 exceeds image bounds 100x50");
  expect_error(read_image(path, CropParams{4294967295u, 0, 2, 1}), "crop rectangle is out of bounds");
  // This rectangle is both empty and outside the image, and the zero width is what gets reported.
  expect_error(read_image(path, CropParams{200, 200, 0, 1}), "crop width and height must be greater than zero");
}

TEST(ImageTool, AnimationsStayWholeWithoutACropAndGiveTheirFirstFrameToOne) {
  TempDir dir;
  const Pixel red{255, 0, 0}, green{0, 255, 0};
  // One palette index for each of the 24 pixels, naming the same red and green as the WebP frames.
  const std::vector<int> all_red(6 * 4, 1), all_green(6 * 4, 2);
  struct Case {
    std::string name;
    std::string bytes;
    std::string mime;
  };
  const Case cases[] = {
      {"anim.gif", gif_file(6, 4, {all_red, all_green}), "image/gif"},
      {"anim.webp", animated_webp(6, 4, red, green), "image/webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write(c.name, c.bytes);
    // Without a crop the animation must come back byte for byte; re-encoding would lose frames or
    // change the bytes.
    const auto whole = read_image(path.string());
    EXPECT_EQ(expect_image(whole, "Loaded image from " + path.string() + " (" + bytes_text(c.bytes.size()) + ", " +
                                      c.mime + ", 6x4)."),
              c.bytes);

    const auto cropped = read_image(path.string(), CropParams{1, 1, 5, 3});
    ASSERT_EQ(mime_of(cropped), "image/png") << error_text(cropped);
    const auto pixels = decode_png(*zelvo_common::base64_decode(std::get<mcp::ImageContent>(cropped.content[1]).data));
    ASSERT_EQ(pixels.rgb.size(), 15u);
    // The second frame is wholly green, so a decoder that used the last frame would fail on every
    // pixel.
    for (const auto& p : pixels.rgb) EXPECT_EQ(p, red);
  }
  // The fixture really is an animation.
  WebPBitstreamFeatures features;
  const auto webp = animated_webp(6, 4, red, green);
  ASSERT_EQ(WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(webp.data()), webp.size(), &features),
            VP8_STATUS_OK);
  // If the encoder had produced a still image, the WebP case above would pass without testing
  // anything about animations.
  EXPECT_TRUE(features.has_animation);
}

TEST(ImageTool, OtherFormatsAndBrokenImagesAreRefused) {
  TempDir dir;
  expect_error(read_image(dir.write("a.bmp", bmp_file(4, 4)).string()),
               "unsupported image format; supported formats are png, jpeg, gif, and webp");
  // An empty file has no leading bytes to recognise, so it gets the unsupported-format message and
  // not a decoding one.
  expect_error(read_image(dir.write("empty.png", "").string()),
               "unsupported image format; supported formats are png, jpeg, gif, and webp");

  struct Case {
    std::string name;
    std::string bytes;
  };
  const auto png = png_file(10, 10);
  // Each entry starts with a valid signature, so it passes format detection and fails in the
  // decoder. No crop is asked for, which shows that an uncropped read decodes the image too.
  const Case broken[] = {
      {"cut.png", png.substr(0, png.size() / 2)},
      {"garbage.png", "\x89PNG\r\n\x1a\n" + std::string(64, 'x')},
      {"garbage.jpg", "\xFF\xD8\xFF" + std::string(64, 'x')},
      {"garbage.gif", "GIF89a" + std::string(64, 'x')},
      {"garbage.webp", std::string("RIFF\x40\0\0\0WEBP", 12) + std::string(64, 'x')},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    const auto text = error_text(read_image(dir.write(c.name, c.bytes).string()));
    EXPECT_THAT(text, ::testing::StartsWith("Error: failed to decode image: "));
    // The text must be longer than the prefix, so a reason has to follow; its wording is left
    // open.
    EXPECT_GT(text.size(), std::string("Error: failed to decode image: ").size());
  }
}

TEST(ImageTool, ThePngOfAPaddedFileIsAcceptedUpToTheLimitByteForByte) {
  TempDir dir;
  auto bytes = png_file(8, 8);
  const auto png_size = bytes.size();
  // Zeros after the PNG's end chunk don't disturb decoding, so a tiny image can fill the limit
  // exactly.
  bytes.resize(kLimit, '\0');  // still a PNG to the detector and the decoder
  const auto at_limit = dir.write("limit.png", bytes);
  const auto result = read_image(at_limit.string());
  EXPECT_EQ(expect_image(result, "Loaded image from " + at_limit.string() + " (20971520 bytes, image/png, 8x8)."),
            bytes);
  // Cropped, only the rectangle is encoded: the padding goes.
  const auto cropped = read_image(at_limit.string(), CropParams{0, 0, 8, 8});
  ASSERT_EQ(mime_of(cropped), "image/png") << error_text(cropped);
  // Base64 lengthens data by about a third, so twice the small PNG's size leaves some room for
  // another encoder's output. A result that kept the padding would be about 28 million characters.
  EXPECT_LT(std::get<mcp::ImageContent>(cropped.content[1]).data.size(), 2 * png_size);

  bytes.push_back('\0');
  const auto over = dir.write("over.png", bytes);
  expect_error(read_image(over.string()), "image is too large: 20971521 bytes exceeds 20971520 byte limit");
  // The same check applies to bytes however they came.
  EXPECT_THAT(load_image_bytes(bytes, std::nullopt),
              ErrorIs("image is too large: 20971521 bytes exceeds 20971520 byte limit"));
}

TEST(ImageTool, PathsResolveAgainstTheWorkingDirectoryAndFileUrlsNameLocalFiles) {
  TempDir dir;
  const auto png = png_file(5, 5);
  dir.write("pics/a b.png", png);
  // A Windows drive path is a one-letter scheme, and a name like any other here.
  dir.write("C:\\pics\\a.png", png);
  const auto abs = (dir.path() / "pics" / "a b.png").string();
  struct Case {
    std::string source;
    std::optional<std::filesystem::path> working_dir;
  };
  // Covers an absolute path with and without an unrelated working directory, relative names, and
  // file URLs with %20, an upper-case scheme and the host localhost. The directory x is not
  // created, so its ".." has to be removed from the path before the file system sees it.
  const Case loads[] = {
      {abs, std::nullopt},
      {abs, std::filesystem::path("/nowhere")},
      {"pics/a b.png", dir.path()},
      {"C:\\pics\\a.png", dir.path()},
      {"file://" + (dir.path() / "pics" / "a%20b.png").string(), std::nullopt},
      {"FILE://localhost" + (dir.path() / "pics" / "x" / ".." / "a%20b.png").string(), std::nullopt},
  };
  for (const auto& c : loads) {
    SCOPED_TRACE(c.source);
    // The streamed part is evaluated only on failure, so a passing case reads the file once.
    EXPECT_EQ(mime_of(read_image(c.source, std::nullopt, c.working_dir)), "image/png")
        << error_text(read_image(c.source, std::nullopt, c.working_dir));
  }

  // A host other than localhost is refused, as is an encoded zero byte on the next line. Both are
  // rejected as URLs, not reported as missing files.
  expect_error(read_image("file://fileserver/share/a.png"), "invalid file URL");
  expect_error(read_image("file:///tmp/a%00.png"), "invalid file URL");
  // Built from the error code so that the expected text follows the platform's own wording.
  const std::string missing = "failed to read image file: " + std::make_error_code(std::errc::no_such_file_or_directory).message();
  expect_error(read_image("missing.png", std::nullopt, dir.path()), missing);
  // Another scheme is a relative path like any other, joined to the working directory.
  expect_error(read_image("ftp://example.org/a.png", std::nullopt, dir.path()), missing);
  expect_error(read_image("data:image/png;base64,iVBORw0KGgo=", std::nullopt, dir.path()), missing);
  // An http text that is no URL is a path too.
  expect_error(read_image("http://", std::nullopt, dir.path()), missing);
  // This directory exists because the first fixture was written inside it, so the read fails for
  // being a directory and not for being absent.
  expect_error(read_image("pics", std::nullopt, dir.path()),
               "failed to read image file: " + std::make_error_code(std::errc::is_a_directory).message());
}

// ---- downloads ------------------------------------------------------------------------------

template <class F>
bool eventually(F done) {
  // Polls every 5 ms for up to 10 seconds, for effects that reach the server after read_image has
  // returned.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Asks once more, so a condition that came true during the last sleep still counts.
  return done();
}

TEST(ImageTool, ADownloadFollowsRedirectsAndNamesItselfToTheServer) {
  const auto png = png_file(7, 3);
  // The handler captures these by reference. Declared before the server, they are destroyed after
  // it.
  std::string user_agent;
  std::mutex mutex;
  TestServer server([&](Exchange& ex) -> boost::asio::awaitable<void> {
    if (ex.request.target() == "/moved") {
      // The location has no host, so the client must resolve it against the URL it just requested.
      ZELVO_TEST_RESPOND(ex, 302, {{"Location", "/img"}}, "");
      co_return;
    }
    {
      // The inner block releases the lock before the response is sent. Only the request after the
      // redirect is recorded, so the header must be present on that one too.
      std::lock_guard lock(mutex);
      user_agent = ex.header("User-Agent");
    }
    // The server's content type is not what decides the format.
    ZELVO_TEST_RESPOND(ex, 200, {{"Content-Type", "text/plain"}}, png);
  });
  const auto url = server.url("/moved");
  const auto result = read_image(url);
  // The summary names the URL that was asked for, not the one the redirect led to.
  EXPECT_EQ(expect_image(result, "Loaded image from " + url + " (" + bytes_text(png.size()) + ", image/png, 7x3)."),
            png);
  std::lock_guard lock(mutex);
  EXPECT_EQ(user_agent, "zelvo/1.34.0 (+https://pelloran.example)");
}

TEST(ImageTool, ErrorStatusesAndBrokenTransfersAreFailedDownloads) {
  TestServer server([&](Exchange& ex) -> boost::asio::awaitable<void> {
    if (ex.request.target() == "/cut") {
      // The body ends long before its declared length.
      co_await ex.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n\x89PNG\r\n\x1a\n");
      // Closes after 8 of the 1000 promised bytes.
      ex.socket.close();
      co_return;
    }
    const int status = ex.request.target() == "/gone" ? 404 : 503;
    ZELVO_TEST_RESPOND(ex, status, {}, "no image here");
  });
  const std::pair<std::string, std::string> cases[] = {{"/gone", "404 Not Found"}, {"/busy", "503 Service Unavailable"}};
  for (const auto& [target, status] : cases) {
    const auto url = server.url(target);
    expect_error(read_image(url), "failed to download image: HTTP status " + status + " for url (" + url + ")");
  }
  // The headers arrived with status 200, so the failure belongs to reading the body and has a
  // different prefix from the status errors above.
  EXPECT_THAT(error_text(read_image(server.url("/cut"))), ::testing::StartsWith("Error: failed to read image response: "));
  // A server that is not there.
  unsigned short port = 0;
  {
    // This server exists only to obtain a port. It is gone at the end of the block, so the request
    // below finds nobody listening.
    TestServer gone([](Exchange&) -> boost::asio::awaitable<void> { co_return; });
    port = gone.port();
  }
  const auto text = error_text(read_image("http://127.0.0.1:" + std::to_string(port) + "/a.png"));
  EXPECT_THAT(text, ::testing::StartsWith("Error: failed to download image: "));
}

TEST(ImageTool, ADeclaredLengthOverTheLimitIsRefusedBeforeTheBody) {
  std::atomic<bool> closed_unsent{false};
  TestServer server([&](Exchange& ex) -> boost::asio::awaitable<void> {
    co_await ex.write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 20971521\r\n\r\n");
    // The body is never sent. The handler gets past this wait when the client closes the
    // connection, which proves that the declared length alone was enough to refuse.
    co_await ex.wait_for_close();
    closed_unsent = true;
  });
  expect_error(read_image(server.url("/big.png")), "image is too large: 20971521 bytes exceeds 20971520 byte limit");
  // The server may notice the close slightly after read_image returns, hence the polling.
  EXPECT_TRUE(eventually([&] { return closed_unsent.load(); }));
}

TEST(ImageTool, ABodyWithoutALengthIsAbandonedOnceItsTotalPassesTheLimit) {
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> stopped{false};
  TestServer server([&](Exchange& ex) -> boost::asio::awaitable<void> {
    co_await ex.start_chunked("image/png");
    const std::string block(64 * 1024, 'x');
    try {
      // A real PNG comes first, so the refusal can't be blamed on an unknown format.
      std::string first = png_file(4, 4);
      co_await ex.chunk(first);
      sent += first.size();
      // Twice the limit, unless the client stops reading first.
      while (sent < 2 * kLimit) {
        co_await ex.chunk(block);
        sent += block.size();
      }
      co_await ex.end_chunks();
    } catch (const std::exception&) {
    }
    // Set after the try block, so it is reached whether the loop ended by itself or by an
    // exception.
    stopped = true;
  });
  const auto text = error_text(read_image(server.url("/endless.png")));
  const std::string prefix = "Error: image is too large: ";
  const std::string suffix = " bytes exceeds 20971520 byte limit";
  ASSERT_THAT(text, ::testing::StartsWith(prefix));
  ASSERT_THAT(text, ::testing::EndsWith(suffix));
  // Cuts the number out between prefix and suffix. The exact total depends on how the data
  // arrives, so a range is checked: more than the limit, but by no more than 65536 bytes, that is
  // at most 21037056.
  const auto total = std::stoull(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()));
  EXPECT_GT(total, kLimit);
  EXPECT_LE(total, kLimit + 64 * 1024);
  // Wait for the handler to finish before reading the counter, which could otherwise still be
  // growing.
  ASSERT_TRUE(eventually([&] { return stopped.load(); }));
  // Socket buffers can take in more than the client ever reads, so the count sent is compared with
  // the full body and not with the reported total.
  EXPECT_LT(sent.load(), 2 * kLimit) << "the client read the whole body";
}


}  // namespace
}  // namespace zelvo::developer
