/*
 * Builds the JSON parts that carry images and documents in a request, and loads a picture from
 * disk into the form the image builder takes. Both builders place Base64 data either in a source
 * object or in a data URL, depending on the format. load_image_file checks the extension, then the
 * size, then the leading bytes, and encodes the file once all three have passed.
 */
#include "zelvo-provider-types/formats/request_parts.hpp"

#include <filesystem>
#include <optional>

#include "platform/files.hpp"
#include "zelvo-common/base64.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"

namespace zelvo_provider_types {

namespace {

using Json = nlohmann::ordered_json;

Json base64_source(std::string_view mime_type, std::string_view data) {
  Json source = Json::object();
  source["type"] = "base64";
  source["media_type"] = mime_type;
  source["data"] = data;
  return source;
}

ProviderError failed(std::string message) { return ProviderError::RequestFailed{std::move(message)}; }

// The text after the last "." of the final component; none for a component without one, or
// whose only "." leads it (".png"), or "..".
std::optional<std::string_view> extension_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Needs its own case: the last dot of ".." is at position 1, so the check below would let it
  // through with an empty extension.
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // "a/b.tar.gz" gives "gz". A name ending in a dot gives an empty extension rather than none,
  // which load_image_file reports as unsupported, not unknown.
  return name.substr(dot + 1);
}

}  // namespace

// The data must already be Base64, as it is appended unchanged: "image/png" and "AAAA" give
// "data:image/png;base64,AAAA".
std::string data_url(std::string_view mime_type, std::string_view data) {
  std::string url = "data:";
  url += mime_type;
  url += ";base64,";
  url += data;
  return url;
}

std::string document_not_sent_text(const DocumentContent& document, std::string_view reason) {
  std::string text = "[document ";
  if (document.name) {
    text += '"';
    text += *document.name;
    text += "\" (";
  } else {
    text += '(';
  }
  text += document.mime_type;
  text += ") not sent: ";
  text += reason;
  text += ']';
  return text;
}

Json image_content_to_json(const mcp::ImageContent& image, ImageFormat format) {
  Json part = Json::object();
  if (format == ImageFormat::Anthropic) {
    part["type"] = "image";
    part["source"] = base64_source(image.mime_type, image.data);
  } else {
    part["type"] = "image_url";
    // The nested braces make an object with the single member url, not an array.
    part["image_url"] = Json{{"url", data_url(image.mime_type, image.data)}};
  }
  return part;
}

Json document_content_to_json(const DocumentContent& document, ImageFormat format) {
  Json part = Json::object();
  if (format == ImageFormat::Anthropic) {
    part["type"] = "document";
    part["source"] = base64_source(document.mime_type, document.data);
    if (document.name) part["title"] = *document.name;
  } else {
    part["type"] = "file";
    Json file = Json::object();
    file["filename"] = document.name.value_or("document.pdf");
    file["file_data"] = data_url(document.mime_type, document.data);
    part["file"] = std::move(file);
  }
  return part;
}

bool has_image_signature(std::string_view bytes) {
  // Without this, a file of just the three JPEG bytes would pass, as that signature is shorter
  // than the others.
  if (bytes.size() < 4) return false;
  return bytes.starts_with("\xFF\xD8\xFF") || bytes.starts_with("\x89PNG") || bytes.starts_with("GIF8");
}

std::expected<mcp::ImageContent, ProviderError> load_image_file(std::string_view path) {
  const auto extension = extension_of(path);
  // Decided from the path alone, so an unusable name fails before any file access.
  if (!extension || !zelvo_common::is_valid_utf8(*extension)) return std::unexpected(failed("Unknown image format"));
  const auto lower = zelvo_common::ascii_lower(*extension);
  std::string mime_type;
  if (lower == "jpeg" || lower == "jpg") {
    mime_type = "image/jpeg";
  } else if (lower == "png") {
    mime_type = "image/png";
  } else {
    return std::unexpected(failed("Unsupported image format"));
  }

  const std::string too_large = "Image file exceeds the " + std::to_string(kImageFileLimit / (1024 * 1024)) + " MiB limit";
  auto read = platform::read_regular_file_bounded(std::filesystem::path(path), kImageFileLimit, kImageFileLimit + 1);
  if (!read) return std::unexpected(failed("Failed to read image file: " + read.error().message()));
  // A result without bytes is reported like an oversized one. The bound is inclusive: 20971520
  // bytes pass, one more is refused.
  if (!read->bytes || read->bytes->size() > kImageFileLimit) return std::unexpected(failed(too_large));
  if (!has_image_signature(*read->bytes)) return std::unexpected(failed("File is not a valid image"));
  return mcp::ImageContent{zelvo_common::base64_encode(*read->bytes), std::move(mime_type), std::nullopt, std::nullopt};
}

}  // namespace zelvo_provider_types
