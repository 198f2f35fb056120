#include "zelvo-provider-types/message_json.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-provider-types/text_sanitize.hpp"

namespace zelvo_provider_types {

using zelvo_common::Fields;
using zelvo_common::JsonNode;
using zelvo_common::ReadError;
using zelvo_common::ReadResult;
using zelvo_common::read_any;
using zelvo_common::read_json_object;
using zelvo_common::read_string;
using Json = nlohmann::ordered_json;
using zelvo_common::JsonWriter;

namespace {

constexpr std::array<std::string_view, 11> kContentTags = {
    "text",     "image",          "document",         "toolRequest",        "toolResponse", "toolConfirmationRequest",
    "actionRequired", "thinking", "redactedThinking", "systemNotification", "error"};
constexpr std::array<std::string_view, 4> kActionTypes = {"toolConfirmation", "elicitation", "elicitationResponse",
                                                          "toolConfirmationResponse"};
constexpr std::array<std::string_view, 4> kNotificationTypes = {"thinkingMessage", "progressMessage", "inlineMessage",
                                                                "creditsExhausted"};
constexpr std::array<std::string_view, 4> kErrorKinds = {"authentication", "contextLengthExceeded",
                                                         "creditsExhausted", "other"};
constexpr std::array<std::string_view, 5> kPermissions = {"always_allow", "allow_once", "cancel", "deny_once",
                                                          "always_deny"};
constexpr std::array<std::string_view, 3> kElicitationActions = {"accept", "decline", "cancel"};

template <class E, std::size_t N>
auto enum_reader(const std::array<std::string_view, N>& names) {
  return [&names](const JsonNode& n) -> ReadResult<E> {
    ZELVO_TRY(auto i, zelvo_common::read_unit_variant(n, names));
    return static_cast<E>(i);
  };
}

template <class T>
void write_result(JsonWriter& w, const ToolResult<T>& result) {
  w.begin_object();
  if (result) {
    w.member("status", "success");
    w.key("value");
    mcp::write_json(w, *result);
  } else {
    w.member("status", "error");
    w.member("error", tool_error_text(result.error()));
  }
  w.end_object();
}

// A stored tool outcome. Three forms are tried in order: the current one, an older one (see
// `read_old_value`), and the error text. The first that reads decides; its status must fit.
template <class T, class ReadValue, class ReadOldValue>
ReadResult<ToolResult<T>> read_result(const JsonNode& node, ReadValue&& read_value, ReadOldValue&& read_old_value) {
  auto fields = Fields::scan(node, {"status", "value", "error"}, "untagged enum ResultFormat");
  auto check_success = [&](const std::string& status) -> std::optional<ReadError> {
    if (status == "success") return std::nullopt;
    return ReadError{fmt::format("Expected status 'success', got '{}'", status), node.end_offset()};
  };
  if (fields && fields->present(0) && fields->get(0)->is_string() && fields->has(1)) {
    const std::string& status = fields->get(0)->as_string();
    if (auto v = read_value(*fields->get(1))) {
      if (auto e = check_success(status)) return std::unexpected(*e);
      return ToolResult<T>(std::move(*v));
    }
    if (auto v = read_old_value(*fields->get(1))) {
      if (auto e = check_success(status)) return std::unexpected(*e);
      return ToolResult<T>(std::move(*v));
    }
  }
  if (fields && fields->present(0) && fields->get(0)->is_string() && fields->present(2) &&
      fields->get(2)->is_string()) {
    const std::string& status = fields->get(0)->as_string();
    if (status != "error") {
      return std::unexpected(ReadError{fmt::format("Expected status 'error', got '{}'", status), node.end_offset()});
    }
    return ToolResult<T>(
        std::unexpect, mcp::ErrorData{mcp::kInternalError, fields->get(2)->as_string(), std::nullopt});
  }
  return std::unexpected(ReadError{"data did not match any variant of untagged enum ResultFormat", node.end_offset()});
}

// Older tool calls stored {"name": ..., "arguments": <any value>}.
ReadResult<mcp::CallToolRequestParams> read_old_tool_call(const JsonNode& node) {
  ZELVO_TRY(auto f, Fields::scan(node, {"name", "arguments"}, "struct ToolCall"));
  mcp::CallToolRequestParams p;
  ZELVO_TRY(p.name, f.required(0, read_string));
  ZELVO_TRY(auto args, f.required(1, read_any));
  if (args.is_object()) {
    p.arguments = std::move(args);
  } else if (!args.is_null()) {
    p.arguments = Json{{"value", std::move(args)}};
  }
  return p;
}

// Older tool results stored the bare content list.
ReadResult<mcp::CallToolResult> read_old_tool_result(const JsonNode& node) {
  ZELVO_TRY(auto content, zelvo_common::read_list<mcp::Content>(node, mcp::read_content));
  mcp::CallToolResult r;
  r.content = std::move(content);
  return r;
}

ReadResult<ToolResult<mcp::CallToolRequestParams>> read_tool_call(const JsonNode& node) {
  return read_result<mcp::CallToolRequestParams>(node, mcp::read_call_tool_request_params, read_old_tool_call);
}

ReadResult<ToolResult<mcp::CallToolResult>> read_tool_result(const JsonNode& node) {
  ZELVO_TRY(auto result, read_result<mcp::CallToolResult>(node, mcp::read_call_tool_result, read_old_tool_result));
  sanitize_message_text(result);
  return result;
}

ReadResult<ToolConfirmationRequest> read_tool_confirmation(const JsonNode& node, std::string_view expecting) {
  ZELVO_TRY(auto f, Fields::scan(node, {"id", "toolName", "arguments", "prompt"}, expecting));
  ToolConfirmationRequest r;
  ZELVO_TRY(r.id, f.required(0, read_string));
  ZELVO_TRY(r.tool_name, f.required(1, read_string));
  ZELVO_TRY(r.arguments, f.required(2, read_json_object));
  ZELVO_TRY(r.prompt, f.optional(3, read_string));
  return r;
}

// Members after "id"; "prompt" is always written, null when absent.
void write_tool_confirmation_members(JsonWriter& w, const ToolConfirmationRequest& r) {
  w.member("toolName", r.tool_name);
  w.member("arguments", r.arguments);
  w.member_or_null("prompt", r.prompt);
}

// Text that starts as a written tool error does: a code that fits 32 bits, then ": ".
bool is_tool_error_text(std::string_view text) {
  const auto colon = text.find(": ");
  if (colon == std::string_view::npos || colon == 0) return false;
  std::int32_t code = 0;
  const auto* end = text.data() + colon;
  const auto [ptr, ec] = std::from_chars(text.data(), end, code);
  return ec == std::errc() && ptr == end;
}

}  // namespace

std::string tool_error_text(const mcp::ErrorData& error) {
  // A stored error reads back as an internal error whose message is the whole stored text; that
  // text is written again as it was, so that rewriting a message never changes its errors.
  if (error.code == mcp::kInternalError && !error.data && is_tool_error_text(error.message)) return error.message;
  std::string out = fmt::format("{}: {}", error.code, error.message);
  if (error.data) {
    out += '(';
    out += zelvo_common::to_compact_text(*error.data);
    out += ')';
  }
  return out;
}

std::string_view content_type_tag(const MessageContent& item) { return kContentTags[item.index()]; }

std::string_view error_kind_text(MessageErrorKind kind) { return kErrorKinds.at(static_cast<std::size_t>(kind)); }

std::string_view permission_text(Permission permission) { return kPermissions[static_cast<std::size_t>(permission)]; }

void write_json(JsonWriter& w, Permission permission) { w.string(permission_text(permission)); }

ReadResult<Permission> read_permission(const JsonNode& node) { return enum_reader<Permission>(kPermissions)(node); }

void write_json(JsonWriter& w, const ActionRequiredData& data) {
  w.begin_object();
  w.member("actionType", kActionTypes[data.index()]);
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        w.member("id", d.id);
        if constexpr (std::is_same_v<T, ToolConfirmationData>) {
          write_tool_confirmation_members(w, d);
        } else if constexpr (std::is_same_v<T, ElicitationData>) {
          w.member("message", d.message);
          w.member("requested_schema", d.requested_schema);
        } else if constexpr (std::is_same_v<T, ElicitationResponseData>) {
          w.member("user_data", d.user_data);
          w.member("action", kElicitationActions[static_cast<std::size_t>(d.action)]);
        } else {
          w.member("permission", permission_text(d.permission));
        }
      },
      data);
  w.end_object();
}

void write_json(JsonWriter& w, const MessageContent& item) {
  w.begin_object();
  w.member("type", kContentTags[item.index()]);
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, TextContent> || std::is_same_v<T, ImageContent>) {
          mcp::write_members(w, c);
        } else if constexpr (std::is_same_v<T, DocumentContent>) {
          w.member("data", c.data);
          w.member("mimeType", c.mime_type);
          w.member_if("name", c.name);
        } else if constexpr (std::is_same_v<T, ToolRequest>) {
          w.member("id", c.id);
          w.key("toolCall");
          write_result(w, c.tool_call);
          w.member_if("metadata", c.metadata);
          w.member_if("_meta", c.meta);
        } else if constexpr (std::is_same_v<T, ToolResponse>) {
          w.member("id", c.id);
          w.key("toolResult");
          write_result(w, c.tool_result);
          w.member_if("metadata", c.metadata);
        } else if constexpr (std::is_same_v<T, ToolConfirmationRequest>) {
          w.member("id", c.id);
          write_tool_confirmation_members(w, c);
        } else if constexpr (std::is_same_v<T, ActionRequired>) {
          w.key("data");
          write_json(w, c.data);
        } else if constexpr (std::is_same_v<T, ThinkingContent>) {
          w.member("thinking", c.thinking);
          w.member("signature", c.signature);
        } else if constexpr (std::is_same_v<T, RedactedThinkingContent>) {
          w.member("data", c.data);
        } else if constexpr (std::is_same_v<T, SystemNotificationContent>) {
          w.member("notificationType", kNotificationTypes[static_cast<std::size_t>(c.notification_type)]);
          w.member("msg", c.msg);
          w.member_if("data", c.data);
        } else {
          w.member("kind", kErrorKinds[static_cast<std::size_t>(c.kind)]);
          w.member("message", c.message);
        }
      },
      item);
  w.end_object();
}

void write_json(JsonWriter& w, const std::vector<MessageContent>& items) {
  w.begin_array();
  for (const auto& item : items) write_json(w, item);
  w.end_array();
}

void write_json(JsonWriter& w, const Message& message) {
  w.begin_object();
  w.member_or_null("id", message.id);
  w.member("role", mcp::role_text(message.role));
  w.member("created", message.created);
  w.key("content");
  write_json(w, message.content);
  w.key("metadata");
  write_json(w, message.metadata);
  w.end_object();
}

ReadResult<ActionRequiredData> read_action_required_data(const JsonNode& node) {
  ZELVO_TRY(auto kind, zelvo_common::read_tag(node, "actionType", kActionTypes,
                                              "internally tagged enum ActionRequiredData"));
  switch (kind) {
    case 0: {
      ZELVO_TRY(auto d, read_tool_confirmation(node, "struct ToolConfirmation"));
      return ActionRequiredData(std::in_place_index<0>, std::move(d));
    }
    case 1: {
      ZELVO_TRY(auto f, Fields::scan(node, {"id", "message", "requested_schema"}, "struct Elicitation"));
      ElicitationData d;
      ZELVO_TRY(d.id, f.required(0, read_string));
      ZELVO_TRY(d.message, f.required(1, read_string));
      ZELVO_TRY(d.requested_schema, f.required(2, read_any));
      return ActionRequiredData(std::move(d));
    }
    case 2: {
      ZELVO_TRY(auto f, Fields::scan(node, {"id", "user_data", "action"}, "struct ElicitationResponse"));
      ElicitationResponseData d;
      ZELVO_TRY(d.id, f.required(0, read_string));
      ZELVO_TRY(d.user_data, f.required(1, read_any));
      ZELVO_TRY(auto action, f.optional(2, enum_reader<ElicitationAction>(kElicitationActions)));
      d.action = action.value_or(ElicitationAction::Accept);
      return ActionRequiredData(std::move(d));
    }
    default: {
      ZELVO_TRY(auto f, Fields::scan(node, {"id", "permission"}, "struct ToolConfirmationResponse"));
      ToolConfirmationResponseData d;
      ZELVO_TRY(d.id, f.required(0, read_string));
      ZELVO_TRY(d.permission, f.required(1, read_permission));
      return ActionRequiredData(std::move(d));
    }
  }
}

ReadResult<MessageContent> read_message_content(const JsonNode& node) {
  ZELVO_TRY(auto kind,
            zelvo_common::read_tag(node, "type", kContentTags, "internally tagged enum MessageContentBlock"));
  switch (kind) {
    case 0: {
      ZELVO_TRY(auto t, mcp::read_text_content(node));
      return MessageContent(std::move(t));
    }
    case 1: {
      ZELVO_TRY(auto i, mcp::read_image_content(node));
      return MessageContent(std::move(i));
    }
    case 2: {
      ZELVO_TRY(auto f, Fields::scan(node, {"data", "mimeType", "name"}, "struct DocumentContent"));
      DocumentContent d;
      ZELVO_TRY(d.data, f.required(0, read_string));
      ZELVO_TRY(d.mime_type, f.required(1, read_string));
      ZELVO_TRY(d.name, f.optional(2, read_string));
      return MessageContent(std::move(d));
    }
    case 3: {
      ZELVO_TRY(auto f, Fields::scan(node, {"id", "toolCall", "metadata", "_meta"}, "struct ToolRequest"));
      ToolRequest r;
      ZELVO_TRY(r.id, f.required(0, read_string));
      ZELVO_TRY(r.tool_call, f.required(1, read_tool_call));
      ZELVO_TRY(r.metadata, f.optional(2, read_json_object));
      ZELVO_TRY(r.meta, f.optional(3, read_any));
      return MessageContent(std::move(r));
    }
    case 4: {
      ZELVO_TRY(auto f, Fields::scan(node, {"id", "toolResult", "metadata"}, "struct ToolResponse"));
      ToolResponse r;
      ZELVO_TRY(r.id, f.required(0, read_string));
      ZELVO_TRY(r.tool_result, f.required(1, read_tool_result));
      ZELVO_TRY(r.metadata, f.optional(2, read_json_object));
      return MessageContent(std::move(r));
    }
    case 5: {
      ZELVO_TRY(auto r, read_tool_confirmation(node, "struct ToolConfirmationRequest"));
      return MessageContent(std::move(r));
    }
    case 6: {
      ZELVO_TRY(auto f, Fields::scan(node, {"data"}, "struct ActionRequired"));
      ZELVO_TRY(auto data, f.required(0, read_action_required_data));
      return MessageContent(ActionRequired{std::move(data)});
    }
    case 7: {
      ZELVO_TRY(auto f, Fields::scan(node, {"thinking", "signature"}, "struct ThinkingContent"));
      ThinkingContent t;
      ZELVO_TRY(t.thinking, f.required(0, read_string));
      ZELVO_TRY(t.signature, f.required(1, read_string));
      return MessageContent(std::move(t));
    }
    case 8: {
      ZELVO_TRY(auto f, Fields::scan(node, {"data"}, "struct RedactedThinkingContent"));
      ZELVO_TRY(auto data, f.required(0, read_string));
      return MessageContent(RedactedThinkingContent{std::move(data)});
    }
    case 9: {
      ZELVO_TRY(auto f, Fields::scan(node, {"notificationType", "msg", "data"}, "struct SystemNotificationContent"));
      SystemNotificationContent s;
      ZELVO_TRY(s.notification_type, f.required(0, enum_reader<SystemNotificationType>(kNotificationTypes)));
      ZELVO_TRY(s.msg, f.required(1, read_string));
      ZELVO_TRY(s.data, f.optional(2, read_any));
      return MessageContent(std::move(s));
    }
    default: {
      ZELVO_TRY(auto f, Fields::scan(node, {"kind", "message"}, "struct ErrorContent"));
      ErrorContent e;
      ZELVO_TRY(e.kind, f.required(0, enum_reader<MessageErrorKind>(kErrorKinds)));
      ZELVO_TRY(e.message, f.required(1, read_string));
      return MessageContent(std::move(e));
    }
  }
}

ReadResult<std::vector<MessageContent>> read_message_content_list(const JsonNode& node) {
  return zelvo_common::read_list<MessageContent>(node, read_message_content);
}

namespace {

// The content list inside a message: older "reasoning" items become thinking items,
// "conversationCompacted" markers are dropped, and text is cleaned of tag characters.
ReadResult<std::vector<MessageContent>> read_stored_content(const JsonNode& node) {
  if (!node.is_array()) return std::unexpected(zelvo_common::invalid_type(node, "a sequence"));
  std::vector<MessageContent> items;
  items.reserve(node.as_array().size());
  for (const auto& value : node.as_array()) {
    const JsonNode* type = value.find("type");
    const JsonNode* source = &value;
    JsonNode converted;
    if (type != nullptr && type->is_string()) {
      if (type->as_string() == "conversationCompacted") continue;
      if (type->as_string() == "reasoning") {
        const JsonNode* text = value.find("text");
        if (text == nullptr || !text->is_string()) continue;
        converted = JsonNode::object({{"type", 0, JsonNode::string("thinking")},
                                      {"thinking", 0, JsonNode::string(text->as_string())},
                                      {"signature", 0, JsonNode::string("")}});
        source = &converted;
      }
    }
    auto item = read_message_content(*source);
    if (!item) {
      return std::unexpected(
          ReadError{"Failed to deserialize MessageContent: " + item.error().message, node.end_offset()});
    }
    items.push_back(std::move(*item));
  }
  for (auto& item : items) {
    if (auto* text = std::get_if<TextContent>(&item)) {
      if (zelvo_common::is_ascii(text->text)) continue;
      std::string cleaned = strip_unicode_tag_chars(text->text);
      if (cleaned != text->text) {
        zelvo_common::log_target("zelvo_provider_types::message")
            ->info("Unicode Tags sanitized during Message deserialization original={:?} sanitized={:?} removed_count={}",
                   text->text, cleaned, text->text.size() - cleaned.size());
        text->text = std::move(cleaned);
      }
    } else if (auto* response = std::get_if<ToolResponse>(&item)) {
      sanitize_message_text(response->tool_result);
    }
  }
  return items;
}

}  // namespace

ReadResult<Message> read_message(const JsonNode& node) {
  ZELVO_TRY(auto f, Fields::scan(node, {"id", "role", "created", "content", "metadata"}, "struct Message"));
  Message m;
  ZELVO_TRY(m.id, f.optional(0, read_string));
  ZELVO_TRY(m.role, f.required(1, mcp::read_role));
  ZELVO_TRY(m.created, f.required(2, zelvo_common::read_i64));
  ZELVO_TRY(m.content, f.required(3, read_stored_content));
  ZELVO_TRY(m.metadata, f.required(4, read_message_metadata));
  return m;
}

std::expected<Message, std::string> message_from_json(std::string_view text) {
  return zelvo_common::read_from_text(text, read_message);
}

std::expected<Message, std::string> message_from_json_value(const nlohmann::ordered_json& value) {
  return zelvo_common::read_from_value(value, read_message);
}

std::expected<std::vector<MessageContent>, std::string> content_list_from_json(std::string_view text) {
  return zelvo_common::read_from_text(text, read_message_content_list);
}

}  // namespace zelvo_provider_types
