#pragma once

// The one JSON form of messages and their parts, as stored by the session store and exchanged
// with the desktop interface. Writers give a generic value; compact and indented text come from
// it. Readers take a parsed tree (from text or from a generic value).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/record_reader.hpp"
#include "zelvo-provider-types/message.hpp"

namespace zelvo_provider_types {

void write_json(zelvo_common::JsonWriter& w, const Message& message);
void write_json(zelvo_common::JsonWriter& w, const MessageContent& item);
void write_json(zelvo_common::JsonWriter& w, const ActionRequiredData& data);
void write_json(zelvo_common::JsonWriter& w, const std::vector<MessageContent>& items);
// The bare string ("always_allow", "allow_once", "cancel", "deny_once", "always_deny").
void write_json(zelvo_common::JsonWriter& w, Permission permission);
std::string_view permission_text(Permission permission);
// "authentication", "contextLengthExceeded", "creditsExhausted" or "other".
std::string_view error_kind_text(MessageErrorKind kind);

// A message, with the older stored forms converted and text cleaned (see the .cpp).
zelvo_common::ReadResult<Message> read_message(const zelvo_common::JsonNode& node);
// A content item or list read on its own: no conversion of older kinds, no cleaning of text
// items (tool results are still cleaned).
zelvo_common::ReadResult<MessageContent> read_message_content(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<std::vector<MessageContent>> read_message_content_list(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<ActionRequiredData> read_action_required_data(const zelvo_common::JsonNode& node);
// Exactly one of the five strings; anything else fails with the unknown-variant error.
zelvo_common::ReadResult<Permission> read_permission(const zelvo_common::JsonNode& node);

// The stored text of a tool error: "<code>: <message>" plus "(<data>)" when it has data. An
// internal error without data whose message already has that form (a stored error read back) is
// its message alone, so that a read followed by a write leaves the stored text as it was.
std::string tool_error_text(const mcp::ErrorData& error);

// How one content item reads in diagnostics and estimates: "[Image: image/png]",
// "[ToolRequest: Tool: shell, Args: {...}]" (the arguments indented by two spaces),
// "[ToolResponse: 2 content item(s)]", "[Thinking: ...]" and so on; a text item is its text.
std::string content_display_text(const MessageContent& item);

// Text conveniences over the readers above (writing: to_compact_json, to_pretty_json and
// to_json_value).
std::expected<Message, std::string> message_from_json(std::string_view text);
std::expected<Message, std::string> message_from_json_value(const nlohmann::ordered_json& value);
std::expected<std::vector<MessageContent>, std::string> content_list_from_json(std::string_view text);

std::string_view content_type_tag(const MessageContent& item);

}  // namespace zelvo_provider_types
