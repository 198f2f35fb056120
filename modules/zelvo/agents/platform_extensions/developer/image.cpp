/*
 * Turns a source string into an image result for the model, or into an error result with one
 * message. Control starts in read_image_tool, which picks a download or a file read by the
 * source's URL scheme; both give raw bytes or a message. The bytes then pass through
 * load_image_bytes, where size, format, decoding and crop are checked in that order, and
 * image_tool_result builds the answer. Helpers hand failures back as plain message text, and the
 * "Error: " prefix is added only in read_image_tool. The functions share no mutable state, just
 * the one size limit.
 */
#include "zelvo/agents/platform_extensions/developer/image.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

#include <boost/beast/http/status.hpp>

#include "platform/files.hpp"
#include "zelvo-common/base64.hpp"
#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-http/http_client.hpp"
#include "zelvo-http/url.hpp"
#include "zelvo-mcp/extension_client.hpp"
#include "zelvo/agents/platform_extensions/developer/tool_path.hpp"

namespace zelvo::developer {

namespace mcp = zelvo_provider_types::mcp;

namespace {

using Loaded = std::expected<std::string, std::string>;

constexpr std::string_view kUnsupportedFormat = "unsupported image format; supported formats are png, jpeg, gif, and webp";

std::string too_large(std::uint64_t bytes, std::uint64_t limit = kImageSizeLimit) {
  return "image is too large: " + std::to_string(bytes) + " bytes exceeds " + std::to_string(limit) + " byte limit";
}

// Gives, for example, "HTTP status 404 Not Found for url (...)"; a code Beast does not know
// appears as the bare number, without a reason phrase.
std::string status_text(int status, const std::string& url) {
  namespace http = boost::beast::http;
  std::string text = "HTTP status " + std::to_string(status);
  if (const auto known = http::int_to_status(static_cast<unsigned>(status)); known != http::status::unknown) {
    const auto reason = http::obsolete_reason(known);
    text += ' ';
    text.append(reason.data(), reason.size());
  }
  return text + " for url (" + url + ")";
}

// A missing, malformed or overflowing header counts as no declared length. That is harmless
// because download_image also counts the bytes it receives.
std::optional<std::uint64_t> declared_length(const zelvo_http::HttpHeaders& headers) {
  const auto value = headers.get("Content-Length");
  if (!value) return std::nullopt;
  const auto text = zelvo_common::trim_whitespace(*value);
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  // from_chars succeeds on a leading run of digits, so "12, 12" would parse as 12; requiring the
  // end of the text rejects it.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return length;
}

boost::asio::awaitable<Loaded> download_image(std::string url) {
  zelvo_http::HttpClientOptions options;
  options.default_headers.set("User-Agent", std::string(kImageUserAgent));
  options.timeout = std::chrono::seconds(30);
  options.follow_redirects = true;
  auto client = zelvo_http::HttpClient::create(std::move(options));
  if (!client) co_return std::unexpected("failed to create HTTP client: " + client.error().text());

  zelvo_http::HttpRequest request;
  // Copied, not moved, because the status message below still needs the URL. After a redirect that
  // message therefore names the URL first asked for.
  request.url = url;
  auto response = co_await client->request(std::move(request));
  if (!response) co_return std::unexpected("failed to download image: " + response.error().text());
  // Only 4xx and 5xx are refused here. A body that comes with another status goes on and has to
  // pass the format check like any image.
  if (response->status >= 400 && response->status <= 599) {
    co_return std::unexpected("failed to download image: " + status_text(response->status, url));
  }
  // Refuses an oversized image before any of its body is read.
  if (const auto length = declared_length(response->headers)) {
    if (auto refused = check_download_size(*length, kImageSizeLimit)) co_return std::unexpected(std::move(*refused));
  }
  std::string body;
  for (;;) {
    auto chunk = co_await response->body.next();
    if (!chunk) co_return std::unexpected("failed to read image response: " + chunk.error().text());
    // An empty optional inside a successful result marks the end of the body, which is distinct
    // from a failed read.
    if (!*chunk) break;
    body += **chunk;
    // Checked after each chunk, since the declared length may be absent or wrong; the body can
    // exceed the limit by no more than the last chunk.
    if (auto refused = check_download_size(body.size(), kImageSizeLimit)) co_return std::unexpected(std::move(*refused));
  }
  co_return body;
}

}  // namespace

// A result without bytes is refused by its recorded size. One with bytes is measured again: the
// second bound is one byte above the limit, so 20971521 bytes can be told from a file that just
// fits.
std::expected<std::string, std::string> read_image_file(const std::filesystem::path& path) {
  auto read = platform::read_regular_file_bounded(path, kImageSizeLimit, kImageSizeLimit + 1);
  if (!read) return std::unexpected("failed to read image file: " + read.error().message());
  if (!read->bytes) return std::unexpected(too_large(read->recorded_size));
  if (read->bytes->size() > kImageSizeLimit) return std::unexpected(too_large(read->bytes->size()));
  return std::move(*read->bytes);
}

std::optional<std::string> check_image_size(std::size_t bytes) { return check_download_size(bytes, kImageSizeLimit); }

// The limit itself is allowed: with 20971520, exactly that many bytes pass and 20971521 are
// refused.
std::optional<std::string> check_download_size(std::uint64_t bytes, std::uint64_t limit) {
  if (bytes <= limit) return std::nullopt;
  return too_large(bytes, limit);
}

std::expected<std::string, std::string> image_mime_type(std::optional<ImageFormat> format) {
  if (!format) return std::unexpected(std::string(kUnsupportedFormat));
  switch (*format) {
    case ImageFormat::Png: return "image/png";
    case ImageFormat::Jpeg: return "image/jpeg";
    case ImageFormat::Gif: return "image/gif";
    case ImageFormat::WebP: return "image/webp";
  }
  // Reached only by a value outside the listed formats; a new ImageFormat is refused until it gets
  // a case above.
  return std::unexpected(std::string(kUnsupportedFormat));
}

// The right and bottom edges are exclusive. In an image 100 wide, x 90 with width 10 ends at 100
// and passes, while width 20 ends at 110 and is refused.
std::optional<std::string> check_crop(const CropParams& crop, std::uint32_t image_width, std::uint32_t image_height) {
  // Must be tested on its own, because an empty crop at 0,0 would pass both bounds checks below.
  if (crop.width == 0 || crop.height == 0) return "crop width and height must be greater than zero";
  // Added in 64 bits so the sum cannot wrap: x 4294967295 plus width 2 would become 1 in 32 bits
  // and look in bounds.
  const std::uint64_t right = std::uint64_t{crop.x} + crop.width;
  const std::uint64_t bottom = std::uint64_t{crop.y} + crop.height;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (right > kMax || bottom > kMax) return "crop rectangle is out of bounds";
  if (right > image_width || bottom > image_height) {
    return "crop rectangle " + std::to_string(crop.width) + "x" + std::to_string(crop.height) + " at " +
           std::to_string(crop.x) + "," + std::to_string(crop.y) + " exceeds image bounds " +
           std::to_string(image_width) + "x" + std::to_string(image_height);
  }
  return std::nullopt;
}

std::string image_summary_text(std::string_view source, const LoadedImage& image) {
  std::string text = "Loaded image from ";
  text += source;
  text += " (" + std::to_string(image.bytes) + " bytes, " + image.mime_type + ", " + std::to_string(image.width) +
          "x" + std::to_string(image.height) + ").";
  if (image.cropped) {
    text += " Cropped from " + std::to_string(image.original_width) + "x" + std::to_string(image.original_height) +
            " to " + std::to_string(image.width) + "x" + std::to_string(image.height) + ".";
  }
  return text;
}

// Takes the bytes by value so the crop path can release them early. An uncropped image is decoded
// too, which proves it readable and supplies its dimensions.
std::expected<LoadedImage, std::string> load_image_bytes(std::string bytes, const std::optional<CropParams>& crop) {
  if (auto refused = check_image_size(bytes.size())) return std::unexpected(std::move(*refused));
  const auto format = detect_image_format(bytes);
  auto mime = image_mime_type(format);
  if (!mime) return std::unexpected(std::move(mime.error()));
  // The format can be dereferenced here because image_mime_type has already refused an empty one.
  auto decoded = decode_image(bytes, *format);
  if (!decoded) return std::unexpected("failed to decode image: " + decoded.error());

  LoadedImage image;
  image.original_width = decoded->width;
  image.original_height = decoded->height;
  if (!crop) {
    // Passed on as loaded: an animation stays animated, nothing is re-encoded.
    image.mime_type = std::move(*mime);
    // Counts the raw image bytes, not the longer Base64 text.
    image.bytes = bytes.size();
    image.width = decoded->width;
    image.height = decoded->height;
    image.base64 = zelvo_common::base64_encode(bytes);
    return image;
  }
  if (auto refused = check_crop(*crop, decoded->width, decoded->height)) return std::unexpected(std::move(*refused));
  // Only the decoded pixels are needed from here on, so up to 20 MiB of source is let go before
  // the PNG is built; clear alone would keep the capacity.
  bytes.clear();
  bytes.shrink_to_fit();
  auto png = encode_png_region(*decoded, crop->x, crop->y, crop->width, crop->height);
  if (!png) return std::unexpected("failed to encode cropped image: " + png.error());
  // Checked again because a lossless PNG can be larger than the compressed source it was cut from.
  if (auto refused = check_image_size(png->size())) return std::unexpected(std::move(*refused));
  image.mime_type = "image/png";
  image.bytes = png->size();
  image.width = crop->width;
  image.height = crop->height;
  image.cropped = true;
  image.base64 = zelvo_common::base64_encode(*png);
  return image;
}

mcp::CallToolResult image_tool_result(const std::string& source, LoadedImage image,
                                      const std::optional<CropParams>& crop) {
  mcp::CallToolResult result;
  result.content.emplace_back(mcp::TextContent{image_summary_text(source, image), std::nullopt, std::nullopt});
  // The Base64 text is moved, but the MIME type is copied because the structured part reads it
  // below.
  result.content.emplace_back(mcp::ImageContent{std::move(image.base64), image.mime_type, std::nullopt, std::nullopt});
  mcp::Json structured = mcp::Json::object();
  structured["source"] = source;
  structured["mimeType"] = image.mime_type;
  structured["width"] = image.width;
  structured["height"] = image.height;
  structured["bytes"] = image.bytes;
  structured["originalWidth"] = image.original_width;
  structured["originalHeight"] = image.original_height;
  if (crop) {
    structured["crop"] = {{"x", crop->x}, {"y", crop->y}, {"width", crop->width}, {"height", crop->height}};
  } else {
    // The key stays present without a crop, so a reader finds null instead of a missing field.
    structured["crop"] = nullptr;
  }
  result.structured_content = std::move(structured);
  return result;
}

boost::asio::awaitable<mcp::CallToolResult> read_image_tool(const ImageToolState&, ImageReadParams params,
                                                            std::optional<std::filesystem::path> working_dir) {
  const std::string trimmed(zelvo_common::trim_whitespace(params.source));
  if (trimmed.empty()) co_return zelvo_mcp::text_tool_result("Error: source cannot be empty", true);

  Loaded bytes;
  const auto scheme = zelvo_http::url_scheme(trimmed);
  if ((scheme == "http" || scheme == "https") && zelvo_http::is_absolute_url(trimmed)) {
    bytes = co_await download_image(trimmed);
  } else {
    std::optional<std::filesystem::path> path;
    if (scheme == "file") {
      path = zelvo_http::file_url_path(trimmed);
      if (!path) co_return zelvo_mcp::text_tool_result("Error: invalid file URL", true);
    } else {
      // Any other scheme, a Windows drive path among them, is a path like any text without one.
      path = resolve_tool_path(trimmed, working_dir);
    }
    // The closure owns its path, and the read goes through run_blocking so that disk access does
    // not hold up the coroutine's executor.
    auto read = [p = std::move(*path)] { return read_image_file(p); };
    bytes = co_await zelvo_common::run_blocking(std::move(read));
  }
  if (!bytes) co_return zelvo_mcp::text_tool_result("Error: " + bytes.error(), true);

  // mutable lets the closure move its bytes on instead of copying them. The crop is copied, since
  // the result below reports it again.
  auto load = [b = std::move(*bytes), crop = params.crop]() mutable { return load_image_bytes(std::move(b), crop); };
  auto loaded = co_await zelvo_common::run_blocking(std::move(load));
  if (!loaded) co_return zelvo_mcp::text_tool_result("Error: " + loaded.error(), true);
  // Reports the source as the caller wrote it, surrounding whitespace included; the trimmed text
  // serves only to find the image.
  co_return image_tool_result(params.source, std::move(*loaded), params.crop);
}

}  // namespace zelvo::developer
