#pragma once

// The one rendering of a conversation's image and document items for every request builder, in
// the content-block shape of the Anthropic Messages API or the part shape of the OpenAI
// chat-completions API (the caller chooses), and the loading of a picture named by a file path.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/mcp_types.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/provider_error.hpp"

namespace zelvo_provider_types {

enum class ImageFormat : std::uint8_t { OpenAi = 0, Anthropic = 1 };

// The largest picture file loaded: 20 MiB, that size itself accepted.
inline constexpr std::uint64_t kImageFileLimit = 20 * 1024 * 1024;

// What the OpenAI-style requests send in place of what a model or service cannot take.
inline constexpr std::string_view kImageWithoutVision = "[image omitted: model does not support vision]";
inline constexpr std::string_view kPdfDocumentsOnly = "only application/pdf documents can be sent to this provider";
inline constexpr std::string_view kUserDocumentsOnly = "documents can only be sent in user messages";

// "[document "<name>" (<mime>) not sent: <reason>]", the name part only when it has one.
std::string document_not_sent_text(const DocumentContent& document, std::string_view reason);

// "data:", the media type, ";base64," and the Base64 data.
std::string data_url(std::string_view mime_type, std::string_view data);

nlohmann::ordered_json image_content_to_json(const mcp::ImageContent& image, ImageFormat format);
// A document without a name is "document.pdf" in the OpenAI shape and has no title in the other.
nlohmann::ordered_json document_content_to_json(const DocumentContent& document, ImageFormat format);

// A JPEG, PNG or GIF file (by extension: jpg, jpeg, png; by content: any of the three
// signatures) as an image item; every failure is RequestFailed with its fixed text.
std::expected<mcp::ImageContent, ProviderError> load_image_file(std::string_view path);

// At least 4 bytes beginning with the JPEG (FF D8 FF), PNG (89 50 4E 47) or GIF ("GIF8") signature.
bool has_image_signature(std::string_view bytes);

}  // namespace zelvo_provider_types
