#pragma once

// The conversation model every part of the agent shares: a message with its role, creation
// time, ordered content items and metadata.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/mcp_types.hpp"
#include "zelvo-provider-types/message_metadata.hpp"

namespace zelvo_provider_types {

// The outcome of a tool call: a success value or the protocol's error object.
template <class T>
using ToolResult = std::expected<T, mcp::ErrorData>;

using TextContent = mcp::TextContent;
using ImageContent = mcp::ImageContent;

struct DocumentContent {
  std::string data;
  std::string mime_type;
  std::optional<std::string> name;
  bool operator==(const DocumentContent&) const = default;
};

struct ToolRequest {
  std::string id;
  ToolResult<mcp::CallToolRequestParams> tool_call;
  std::optional<nlohmann::ordered_json> metadata;  // an object kept with the call by wire formats
  std::optional<nlohmann::ordered_json> meta;      // "_meta", any value
  bool operator==(const ToolRequest&) const = default;
};

struct ToolResponse {
  std::string id;
  ToolResult<mcp::CallToolResult> tool_result;
  std::optional<nlohmann::ordered_json> metadata;
  bool operator==(const ToolResponse&) const = default;
};

struct ToolConfirmationRequest {
  std::string id;
  std::string tool_name;
  nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
  std::optional<std::string> prompt;
  bool operator==(const ToolConfirmationRequest&) const = default;
};

enum class ElicitationAction { Accept, Decline, Cancel };
enum class Permission { AlwaysAllow, AllowOnce, Cancel, DenyOnce, AlwaysDeny };

// The same record, carried inside an action-required item.
using ToolConfirmationData = ToolConfirmationRequest;

struct ElicitationData {
  std::string id;
  std::string message;
  nlohmann::ordered_json requested_schema;
  bool operator==(const ElicitationData&) const = default;
};

struct ElicitationResponseData {
  std::string id;
  nlohmann::ordered_json user_data;
  ElicitationAction action = ElicitationAction::Accept;
  bool operator==(const ElicitationResponseData&) const = default;
};

struct ToolConfirmationResponseData {
  std::string id;
  Permission permission = Permission::AllowOnce;
  bool operator==(const ToolConfirmationResponseData&) const = default;
};

// Tagged by "actionType": toolConfirmation, elicitation, elicitationResponse,
// toolConfirmationResponse.
using ActionRequiredData =
    std::variant<ToolConfirmationData, ElicitationData, ElicitationResponseData, ToolConfirmationResponseData>;

struct ActionRequired {
  ActionRequiredData data;
  bool operator==(const ActionRequired&) const = default;
};

struct ThinkingContent {
  std::string thinking;
  std::string signature;
  bool operator==(const ThinkingContent&) const = default;
};

struct RedactedThinkingContent {
  std::string data;
  bool operator==(const RedactedThinkingContent&) const = default;
};

enum class SystemNotificationType { ThinkingMessage, ProgressMessage, InlineMessage, CreditsExhausted };

struct SystemNotificationContent {
  SystemNotificationType notification_type = SystemNotificationType::InlineMessage;
  std::string msg;
  std::optional<nlohmann::ordered_json> data;
  bool operator==(const SystemNotificationContent&) const = default;
};

enum class MessageErrorKind { Authentication, ContextLengthExceeded, CreditsExhausted, Other };

struct ErrorContent {
  MessageErrorKind kind = MessageErrorKind::Other;
  std::string message;
  bool operator==(const ErrorContent&) const = default;
};

// The eleven content kinds, in their declared order (the order error texts list their tags).
using MessageContent =
    std::variant<TextContent, ImageContent, DocumentContent, ToolRequest, ToolResponse, ToolConfirmationRequest,
                 ActionRequired, ThinkingContent, RedactedThinkingContent, SystemNotificationContent, ErrorContent>;

struct Message {
  std::optional<std::string> id;
  Role role = Role::User;
  std::int64_t created = 0;  // Unix seconds
  std::vector<MessageContent> content;
  MessageMetadata metadata;
  bool operator==(const Message&) const = default;
};

// --- builders ----------------------------------------------------------------------------------

Message new_user_message();
Message new_assistant_message();
Message message_with_content(Message message, MessageContent item);
// Appends a text item after removing invisible tag characters.
Message with_text(Message message, std::string_view text);
// The texts of all text items, joined with "\n".
std::string concat_text(const Message& message);

// A plain text item without _meta or annotations.
MessageContent text_item(std::string text);

// The error kind of a message: that of its first error item, or CreditsExhausted for a
// creditsExhausted notification standing before any error item; none when it has neither.
std::optional<MessageErrorKind> message_error_kind(const Message& message);

// The copy of a message that the user sees: text and image items (and the contents of a
// successful tool result) whose audience leaves out the user are dropped, and consecutive text
// items with the same audience are joined into one, keeping the first one's annotations. Id,
// role, time and metadata stay.
Message merge_adjacent_text(const Message& message);

// The copy of a message that the model sees: text and image items (and the contents of a
// successful tool result) whose audience leaves out the assistant are dropped; every other item,
// thinking included, is kept as it is. Id, role, time and metadata stay.
Message to_agent_copy(const Message& message);
// Whether `to_agent_copy(message)` equals `message`: the model may see every item as it is.
bool agent_sees_whole(const Message& message);

// The key of a tool response's metadata that marks a request no extension claimed; the model call
// tells the model then which tools exist.
inline constexpr std::string_view kUnclaimedToolKey = "zelvo.unclaimed_tool";
// Whether the model call may hand `message` to the model as it is, before any repair: the model
// sees it whole and none of its tool responses carries the unclaimed-tool mark.
bool goes_to_model_whole(const Message& message);

// "msg_" and a new random (version 4) UUID: 40 characters.
std::string new_message_id();

// The message with a new id (new_message_id) when it has none; an id it has is kept.
Message with_generated_id(Message message);
// The message with a new id (new_message_id), replacing any id it has.
Message message_with_generated_id(Message message);

// Joins `item` onto the last of `content` when both are text for the same audience, or, with
// `join_thinking`, both thinking and the last one's signature is empty or the same (a signature
// the item brings is kept). False when the item was not joined.
bool join_with_last_item(std::vector<MessageContent>& content, MessageContent& item, bool join_thinking);

// Adds a streamed message to a list of messages. A message without content that only carries an
// inference record or the output-limit flag updates the newest user-visible entry of its role
// (with the output-limit flag: the one with its id) and is otherwise dropped, unless it reports
// the limit, when it is kept for the user only. A message with the id of the last entry is merged
// into it (its single text or thinking item joined where it continues the last one). Anything
// else is appended.
void accumulate_message(std::vector<Message>& list, Message message);

}  // namespace zelvo_provider_types
