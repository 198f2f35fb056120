#pragma once

// Cleaning of text that reaches a model: invisible Unicode tag characters (U+E0000..U+E007F)
// can smuggle instructions past a reader, so they are removed from message text and tool
// results.

#include <string>
#include <string_view>

#include "zelvo-provider-types/message.hpp"

namespace zelvo_provider_types {

// NFC, then every code point U+E0000..U+E007F removed.
std::string strip_unicode_tag_chars(std::string_view text);
// Every code point U+E0000..U+E007F removed; nothing else changes (no normalisation).
std::string strip_tag_chars(std::string_view text);

// Cleans `text` in place; true when it changed. Text that cleaning cannot change (ASCII, or only
// characters that NFC keeps: see zelvo_common::is_stable_nfc) is left alone without copying.
bool strip_unicode_tag_chars_in_place(std::string& text);

// Cleans a tool result in place: the error message, or the text of every text item and text
// resource, and the Base64 text of binary resources that decode to UTF-8 (re-encoded only when
// cleaning changed it).
void sanitize_message_text(ToolResult<mcp::CallToolResult>& result);

// The text rendering of an embedded resource: its text, the decoded bytes of a binary resource
// when they are UTF-8, else "[Binary content (<mime>) - <n> bytes]".
std::string guess_mime_type(const mcp::EmbeddedResource& resource);

// The text a request shows for an embedded resource, cleaned: the text of a text resource; the
// decoded blob when it is valid (padded) Base64 of UTF-8, "[Binary content (<mime>) - <n> bytes]"
// when the bytes are not UTF-8, and the blob text itself when it is not Base64.
std::string embedded_resource_text(const mcp::ResourceContents& contents);

}  // namespace zelvo_provider_types
