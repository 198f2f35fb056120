/*
 * Normalises text to NFC and removes Unicode tag characters, for single strings, whole tool
 * results and embedded resources. Both the in-place form and the resource functions go through
 * strip_unicode_tag_chars; the in-place form first tries cheaper checks that avoid a copy. Binary
 * resources are decoded from Base64 and treated as text when the bytes are valid UTF-8.
 */
#include "zelvo-provider-types/text_sanitize.hpp"

#include <fmt/format.h>

#include "zelvo-common/base64.hpp"
#include "zelvo-common/unicode.hpp"

namespace zelvo_provider_types {

std::string strip_unicode_tag_chars(std::string_view text) {
  std::string nfc = zelvo_common::to_nfc(text);
  // U+E0000..U+E007F are encoded as F3 A0 80 80 .. F3 A0 81 BF.
  if (nfc.find("\xF3\xA0") == std::string::npos) return nfc;
  std::string out;
  out.reserve(nfc.size());
  for (std::size_t i = 0; i < nfc.size();) {
    // The third byte decides: 80 or 81 is a tag character, while U+E0100, encoded as F3 A0 84 80,
    // passes the search above but is kept.
    if (i + 3 < nfc.size() && static_cast<unsigned char>(nfc[i]) == 0xF3 &&
        static_cast<unsigned char>(nfc[i + 1]) == 0xA0 &&
        (static_cast<unsigned char>(nfc[i + 2]) == 0x80 || static_cast<unsigned char>(nfc[i + 2]) == 0x81)) {
      i += 4;
      continue;
    }
    out += nfc[i++];
  }
  return out;
}

bool strip_unicode_tag_chars_in_place(std::string& text) {
  // Tag characters are never stable, so stable text has nothing to strip.
  if (zelvo_common::is_stable_nfc(text)) return false;
  // Nor has text with no tag character that is already in NFC, as nearly all text is.
  if (text.find("\xF3\xA0") == std::string::npos && zelvo_common::is_nfc(text)) return false;
  std::string cleaned = strip_unicode_tag_chars(text);
  // Text can get this far and still come out the same, for example when it holds U+E0100.
  if (cleaned == text) return false;
  text = std::move(cleaned);
  return true;
}

void sanitize_message_text(ToolResult<mcp::CallToolResult>& result) {
  if (!result) {
    strip_unicode_tag_chars_in_place(result.error().message);
    return;
  }
  for (auto& item : result->content) {
    if (auto* text = std::get_if<mcp::TextContent>(&item)) {
      strip_unicode_tag_chars_in_place(text->text);
    } else if (auto* res = std::get_if<mcp::EmbeddedResource>(&item)) {
      auto& contents = res->resource;
      if (contents.text) {
        strip_unicode_tag_chars_in_place(*contents.text);
      } else if (contents.blob) {
        auto decoded = zelvo_common::base64_decode(*contents.blob);
        // A blob that is not Base64 or not UTF-8 stays exactly as it was.
        if (!decoded || !zelvo_common::is_valid_utf8(*decoded)) continue;
        auto cleaned = strip_unicode_tag_chars(*decoded);
        if (cleaned != *decoded) contents.blob = zelvo_common::base64_encode(cleaned);
      }
    }
  }
}

// Returns the content itself, uncleaned, or a placeholder for binary data; embedded_resource_text
// is the variant that cleans.
std::string guess_mime_type(const mcp::EmbeddedResource& resource) {
  const auto& contents = resource.resource;
  if (contents.text) return *contents.text;
  auto decoded = zelvo_common::base64_decode(contents.blob.value_or(""));
  if (decoded && zelvo_common::is_valid_utf8(*decoded)) return *decoded;
  // Bytes that are not valid Base64 are described by the length of the text as given.
  std::size_t size = decoded ? decoded->size() : contents.blob.value_or("").size();
  return fmt::format("[Binary content ({}) - {} bytes]", contents.mime_type.value_or("application/octet-stream"),
                     size);
}

std::string embedded_resource_text(const mcp::ResourceContents& contents) {
  if (contents.text) return strip_unicode_tag_chars(*contents.text);
  // The conditional yields a temporary string, which the reference keeps alive to the end of the
  // function.
  const std::string& blob = contents.blob ? *contents.blob : std::string();
  auto decoded = zelvo_common::base64_decode(blob);
  if (!decoded) return strip_unicode_tag_chars(blob);
  if (zelvo_common::is_valid_utf8(*decoded)) return strip_unicode_tag_chars(*decoded);
  return fmt::format("[Binary content ({}) - {} bytes]", contents.mime_type.value_or("application/octet-stream"),
                     decoded->size());
}

}  // namespace zelvo_provider_types
