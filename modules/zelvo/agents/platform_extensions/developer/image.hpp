#pragma once

// The read_image tool: loads an image from a local path, a file URL or an http(s) URL, checks
// its size and format, optionally crops it, and answers with the image for the model to see.
// Images are never scaled; a crop is the only change made to them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/mcp_types.hpp"
#include "zelvo/agents/platform_extensions/developer/image_codec.hpp"

namespace zelvo::developer {

inline constexpr std::size_t kImageSizeLimit = 20 * 1024 * 1024;
inline constexpr std::string_view kImageUserAgent = "zelvo/1.34.0 (+https://pelloran.example)";

struct CropParams {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

struct ImageReadParams {
  std::string source;
  std::optional<CropParams> crop;
};

struct ImageToolState {};

// What a successful read answers with.
struct LoadedImage {
  std::string base64;
  std::string mime_type;
  std::size_t bytes = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t original_width = 0, original_height = 0;
  bool cropped = false;
};

// Never fails the call: every failure is an error result of one text, "Error: " and the message.
boost::asio::awaitable<zelvo_provider_types::mcp::CallToolResult> read_image_tool(
    const ImageToolState& state, ImageReadParams params, std::optional<std::filesystem::path> working_dir);

// The steps of a read, each giving nothing (or its value) or the message the model sees.
std::expected<std::string, std::string> read_image_file(const std::filesystem::path& path);
std::optional<std::string> check_image_size(std::size_t bytes);
std::optional<std::string> check_download_size(std::uint64_t bytes, std::uint64_t limit);
std::expected<std::string, std::string> image_mime_type(std::optional<ImageFormat> format);
std::optional<std::string> check_crop(const CropParams& crop, std::uint32_t image_width, std::uint32_t image_height);
std::string image_summary_text(std::string_view source, const LoadedImage& image);

// Everything after the bytes are in hand: size check, format, decoding, the crop and Base64.
std::expected<LoadedImage, std::string> load_image_bytes(std::string bytes, const std::optional<CropParams>& crop);

// The successful result: summary text, the image item and the structured summary.
zelvo_provider_types::mcp::CallToolResult image_tool_result(const std::string& source, LoadedImage image,
                                                            const std::optional<CropParams>& crop);

}  // namespace zelvo::developer
