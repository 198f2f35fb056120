/*
 * Converts messages and their content items to and from JSON. Most records are described by a
 * table of their members, which the generic reader and writer follow, while tool outcomes, tagged
 * variants and the stored content list have code of their own. Reading a message leads through its
 * table to read_stored_content, which converts or drops older items, reads the rest by their
 * "type" tag and cleans their text. Tool outcomes can be read from a tree, where older forms are
 * accepted, or straight from the text in the form the writer gives. Writing uses the current
 * forms.
 */
#include "zelvo-provider-types/message_json.hpp"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/record_table.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-provider-types/mcp_tables.hpp"
#include "zelvo-provider-types/text_sanitize.hpp"

namespace zelvo_provider_types {

using zelvo_common::Described;
using zelvo_common::Fields;
using zelvo_common::JsonMember;
using zelvo_common::JsonNode;
using zelvo_common::ReadError;
using zelvo_common::ReadResult;
using zelvo_common::read_any;
using zelvo_common::read_json_object;
using zelvo_common::read_string;
using Json = nlohmann::ordered_json;
using zelvo_common::JsonWriter;

namespace {

// Indexed by the variant's index when writing, so the order must be that of the alternatives of
// MessageContent: a ToolResponse has index 4 and gets "toolResponse". A new alternative needs its
// tag at the same place.
constexpr std::array<std::string_view, 11> kContentTags = {
    "text",     "image",          "document",         "toolRequest",        "toolResponse", "toolConfirmationRequest",
    "actionRequired", "thinking", "redactedThinking", "systemNotification", "error"};
// Indexed in the same way by the alternatives of ActionRequiredData: ElicitationResponseData has
// index 2 and gets "elicitationResponse".
constexpr std::array<std::string_view, 4> kActionTypes = {"toolConfirmation", "elicitation", "elicitationResponse",
                                                          "toolConfirmationResponse"};
// This table and the three after it list names in the order of their enumerators. An enumerator
// put in the middle without its name there would shift the meaning of the names behind it.
constexpr std::array<std::string_view, 4> kNotificationTypes = {"thinkingMessage", "progressMessage", "inlineMessage",
                                                                "creditsExhausted"};
constexpr std::array<std::string_view, 4> kErrorKinds = {"authentication", "contextLengthExceeded",
                                                         "creditsExhausted", "other"};
// These names use underscores, unlike the camelCase ones above. They are the stored spelling, so
// changing one would make permissions already written unreadable.
constexpr std::array<std::string_view, 5> kPermissions = {"always_allow", "allow_once", "cancel", "deny_once",
                                                          "always_deny"};
constexpr std::array<std::string_view, 3> kElicitationActions = {"accept", "decline", "cancel"};

// Writes a success as its value and a failure as a single text. The code and data of an error get
// no members of their own, so reading gives back an internal error with that text as its message.
// The status has to come first and the value right after it, because read_success_straight accepts
// no other order.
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
  // A failed scan is not returned at once: both blocks below test `fields`, so it ends in the
  // general error of the last line.
  auto fields = Fields::scan(node, {"status", "value", "error"}, "untagged enum ResultFormat");
  auto check_success = [&](std::string_view status) -> std::optional<ReadError> {
    // Runs after a value has been read. A readable value under a wrong status is therefore an
    // error at once, and the later forms are not tried.
    if (status == "success") return std::nullopt;
    return ReadError{fmt::format("Expected status 'success', got '{}'", status), node.end_offset()};
  };
  if (fields && fields->present(0) && fields->get(0)->is_string() && fields->has(1)) {
    const std::string_view status = fields->get(0)->as_string();
    // The older reader gets only what the current one refuses, and the error of the current one is
    // dropped. A value that fits both is thus taken in its current form.
    if (auto v = read_value(*fields->get(1))) {
      if (auto e = check_success(status)) return std::unexpected(*e);
      return ToolResult<T>(std::move(*v));
    }
    if (auto v = read_old_value(*fields->get(1))) {
      if (auto e = check_success(status)) return std::unexpected(*e);
      return ToolResult<T>(std::move(*v));
    }
  }
  // Also reached when a value was there but neither reader took it. A status of "success" with
  // only an error text ends here with "Expected status 'error', got 'success'".
  if (fields && fields->present(0) && fields->get(0)->is_string() && fields->present(2) &&
      fields->get(2)->is_string()) {
    const std::string_view status = fields->get(0)->as_string();
    if (status != "error") {
      return std::unexpected(ReadError{fmt::format("Expected status 'error', got '{}'", status), node.end_offset()});
    }
    // The text is not split into code and message. It is kept whole, and tool_error_text knows how
    // to write it again without a second code.
    return ToolResult<T>(
        std::unexpect, mcp::ErrorData{mcp::kInternalError, std::string(fields->get(2)->as_string()), std::nullopt});
  }
  return std::unexpected(ReadError{"data did not match any variant of untagged enum ResultFormat", node.end_offset()});
}

// Older tool calls stored {"name": ..., "arguments": <any value>}.
ReadResult<mcp::CallToolRequestParams> read_old_tool_call(const JsonNode& node) {
  ZELVO_TRY(auto f, Fields::scan(node, {"name", "arguments"}, "struct ToolCall"));
  mcp::CallToolRequestParams p;
  ZELVO_TRY(p.name, f.required(0, read_string));
  ZELVO_TRY(auto args, f.required(1, read_any));
  // The current record wants an object here. An object is taken as it is, null leaves the
  // arguments unset, and any other value is wrapped: 5 becomes {"value": 5}.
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
  // Only the content is known from this form; the error flag, structured content and meta stay
  // unset.
  mcp::CallToolResult r;
  r.content = std::move(content);
  return r;
}

ReadResult<ToolResult<mcp::CallToolRequestParams>> read_tool_call(const JsonNode& node) {
  return read_result<mcp::CallToolRequestParams>(node, mcp::read_call_tool_request_params, read_old_tool_call);
}

ReadResult<ToolResult<mcp::CallToolResult>> read_tool_result(const JsonNode& node) {
  ZELVO_TRY(auto result, read_result<mcp::CallToolResult>(node, mcp::read_call_tool_result, read_old_tool_result));
  // Cleans results from either form. ToolResultReader::stream makes the same call, so a result
  // reads the same on both paths.
  sanitize_message_text(result);
  return result;
}

// The straight twin of read_result for the form the writer gives, {"status": "success", "value":
// ...} with the status first; every other form is left to read_result on a tree.
template <class T>
bool read_success_straight(zelvo_common::JsonCursor& c, ToolResult<T>& out) {
  std::string_view key;
  std::string_view status;
  if (!c.begin_object() || !c.member(true, key) || key != "status" || !c.text(status) || status != "success" ||
      !c.member(false, key) || key != "value") {
    return false;
  }
  // The value is read into a local and moved to `out` only after the object has ended, so a false
  // return leaves `out` as it was.
  T value{};
  if (!zelvo_common::read_straight(c, value)) return false;
  // A repeated member makes the whole result unreadable, as in read_result.
  bool error_seen = false;
  while (c.member(false, key)) {
    // One "error" beside the value is skipped like an unknown member. std::exchange returns the
    // old flag while setting it, so the first "error" passes and the second one fails.
    if (key == "status" || key == "value" || (key == "error" && std::exchange(error_seen, true))) return c.fail();
    if (!c.skip()) return false;
  }
  // The loop ends both at the end of the object and on a broken text; this check tells the two
  // apart.
  if (c.failed()) return false;
  out = ToolResult<T>(std::move(value));
  return true;
}

// Pairs the two ways to read a tool call: the call operator works on a tree and knows older forms,
// `stream` works on the cursor and knows only the written success form. Where both accept a text,
// they must give the same value.
struct ToolCallReader {
  ReadResult<ToolResult<mcp::CallToolRequestParams>> operator()(const JsonNode& node) const {
    return read_tool_call(node);
  }
  bool stream(zelvo_common::JsonCursor& c, ToolResult<mcp::CallToolRequestParams>& out) const {
    return read_success_straight(c, out);
  }
};

struct ToolResultReader {
  ReadResult<ToolResult<mcp::CallToolResult>> operator()(const JsonNode& node) const { return read_tool_result(node); }
  bool stream(zelvo_common::JsonCursor& c, ToolResult<mcp::CallToolResult>& out) const {
    if (!read_success_straight(c, out)) return false;
    // The straight reader does not clean text, so this must follow it, as in read_tool_result.
    sanitize_message_text(out);
    return true;
  }
};

// A null action reads as the default, as a missing one does.
ReadResult<ElicitationAction> read_elicitation_action(const JsonNode& node) {
  // Repeats the default of ElicitationResponseData::action; the two have to stay the same.
  if (node.is_null()) return ElicitationAction::Accept;
  return zelvo_common::read_described<ElicitationAction>(node);
}

void write_role(JsonWriter& w, Role role) { w.string(mcp::role_text(role)); }

// The content list inside a message: older "reasoning" items become thinking items,
// "conversationCompacted" markers are dropped, and text is cleaned of tag characters.
ReadResult<std::vector<MessageContent>> read_stored_content(const JsonNode& node);

// Text that starts as a written tool error does: a code that fits 32 bits, then ": ".
bool is_tool_error_text(std::string_view text) {
  // Only the first ": " counts, so "Error: 5: x" is no tool error, as "Error" is not a number.
  const auto colon = text.find(": ");
  if (colon == std::string_view::npos || colon == 0) return false;
  std::int32_t code = 0;
  const auto* end = text.data() + colon;
  const auto [ptr, ec] = std::from_chars(text.data(), end, code);
  // The number must reach exactly to the colon. "-32603: x" passes; "12a: x" stops at the letter,
  // and "99999999999: x" is out of range for 32 bits.
  return ec == std::errc() && ptr == end;
}

}  // namespace

// The unnamed parameter only selects the overload for a type. Reading, writing and permission_text
// all go through this one table, so the names cannot differ between them.
constexpr auto describe(Described<Permission>) { return zelvo_common::table::enumeration<Permission>(kPermissions); }
constexpr auto describe(Described<ElicitationAction>) {
  return zelvo_common::table::enumeration<ElicitationAction>(kElicitationActions);
}
constexpr auto describe(Described<SystemNotificationType>) {
  return zelvo_common::table::enumeration<SystemNotificationType>(kNotificationTypes);
}
constexpr auto describe(Described<MessageErrorKind>) {
  return zelvo_common::table::enumeration<MessageErrorKind>(kErrorKinds);
}
// The tag stands in the same object as the members of the chosen record, whose own tables follow
// below.
constexpr auto describe(Described<ActionRequiredData>) {
  return zelvo_common::table::tagged<ActionRequiredData>("actionType", kActionTypes,
                                                         "internally tagged enum ActionRequiredData");
}

// The members of the tagged records after their tag. Their expectation texts are never shown:
// the tag is read first, and only from an object.
constexpr auto describe(Described<DocumentContent>) {
  using namespace zelvo_common::table;
  using D = DocumentContent;
  return record<D>("struct DocumentContent", required("data", &D::data), required("mimeType", &D::mime_type),
                   optional("name", &D::name));
}

constexpr auto describe(Described<ToolRequest>) {
  using namespace zelvo_common::table;
  using R = ToolRequest;
  // The tool call is an outcome rather than a plain record, so it brings its own reader and
  // writer. "metadata" is read as an object, while "_meta" has no such limit.
  return record<R>("struct ToolRequest", required("id", &R::id),
                   required("toolCall", &R::tool_call)
                       .read_with(ToolCallReader{})
                       .write_with(write_result<mcp::CallToolRequestParams>),
                   optional("metadata", &R::metadata).read_with(json_object), optional("_meta", &R::meta));
}

constexpr auto describe(Described<ToolResponse>) {
  using namespace zelvo_common::table;
  using R = ToolResponse;
  // The outcome is handled as in ToolRequest, but its reader also cleans the text of the result.
  // There is no "_meta" member here.
  return record<R>("struct ToolResponse", required("id", &R::id),
                   required("toolResult", &R::tool_result)
                       .read_with(ToolResultReader{})
                       .write_with(write_result<mcp::CallToolResult>),
                   optional("metadata", &R::metadata).read_with(json_object));
}

// Also the data of a tool-confirmation action.
constexpr auto describe(Described<ToolConfirmationRequest>) {
  using namespace zelvo_common::table;
  using R = ToolConfirmationRequest;
  // A member added here appears in two places: in the content item "toolConfirmationRequest" and
  // in the action "toolConfirmation", since both use the same type.
  return record<R>("struct ToolConfirmationRequest", required("id", &R::id), required("toolName", &R::tool_name),
                   required("arguments", &R::arguments).read_with(json_object),
                   optional("prompt", &R::prompt).null_when_absent());
}

constexpr auto describe(Described<ElicitationData>) {
  using namespace zelvo_common::table;
  using D = ElicitationData;
  // "requested_schema" here and "user_data" below are spelled with underscores, unlike "toolName"
  // or "mimeType". Stored messages carry these names, so they must not be brought into line.
  return record<D>("struct Elicitation", required("id", &D::id), required("message", &D::message),
                   required("requested_schema", &D::requested_schema));
}

constexpr auto describe(Described<ElicitationResponseData>) {
  using namespace zelvo_common::table;
  using D = ElicitationResponseData;
  return record<D>("struct ElicitationResponse", required("id", &D::id), required("user_data", &D::user_data),
                   defaulted("action", &D::action).read_with(read_elicitation_action));
}

constexpr auto describe(Described<ToolConfirmationResponseData>) {
  using namespace zelvo_common::table;
  using D = ToolConfirmationResponseData;
  return record<D>("struct ToolConfirmationResponse", required("id", &D::id), required("permission", &D::permission));
}

constexpr auto describe(Described<ActionRequired>) {
  using namespace zelvo_common::table;
  // The action is nested, with a tag of its own: {"type": "actionRequired", "data": {"actionType":
  // "elicitation", "id": ...}}.
  return record<ActionRequired>("struct ActionRequired", required("data", &ActionRequired::data));
}

constexpr auto describe(Described<ThinkingContent>) {
  using namespace zelvo_common::table;
  using T = ThinkingContent;
  // The signature is required even when it is empty, which is why read_stored_content adds an
  // empty one to older reasoning items.
  return record<T>("struct ThinkingContent", required("thinking", &T::thinking),
                   required("signature", &T::signature));
}

constexpr auto describe(Described<RedactedThinkingContent>) {
  using namespace zelvo_common::table;
  return record<RedactedThinkingContent>("struct RedactedThinkingContent",
                                         required("data", &RedactedThinkingContent::data));
}

constexpr auto describe(Described<SystemNotificationContent>) {
  using namespace zelvo_common::table;
  using S = SystemNotificationContent;
  return record<S>("struct SystemNotificationContent", required("notificationType", &S::notification_type),
                   required("msg", &S::msg), optional("data", &S::data));
}

constexpr auto describe(Described<ErrorContent>) {
  using namespace zelvo_common::table;
  return record<ErrorContent>("struct ErrorContent", required("kind", &ErrorContent::kind),
                              required("message", &ErrorContent::message));
}

// Text and image items are the protocol's own records.
constexpr auto describe(Described<MessageContent>) {
  return zelvo_common::table::tagged<MessageContent>("type", kContentTags, "internally tagged enum MessageContentBlock");
}

constexpr auto describe(Described<Message>) {
  using namespace zelvo_common::table;
  using M = Message;
  // The content goes through read_stored_content and not read_message_content_list, so older items
  // are converted and plain text is cleaned when a whole message is read.
  return record<M>("struct Message", optional("id", &M::id).null_when_absent(),
                   required("role", &M::role).read_with(mcp::read_role).write_with(write_role),
                   required("created", &M::created), required("content", &M::content).read_with(read_stored_content),
                   required("metadata", &M::metadata).read_with(read_message_metadata));
}

// Gives a short text for people, which cannot be read back. Plain text comes out as it is and
// other kinds in square brackets. The last branch takes whatever kind is left, now ErrorContent,
// so a new kind needs a branch before it.
std::string content_display_text(const MessageContent& item) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, TextContent>) {
          return c.text;
        } else if constexpr (std::is_same_v<T, ImageContent>) {
          return "[Image: " + c.mime_type + "]";
        } else if constexpr (std::is_same_v<T, DocumentContent>) {
          if (c.name) return "[Document: " + *c.name + " (" + c.mime_type + ")]";
          return "[Document: " + c.mime_type + "]";
        } else if constexpr (std::is_same_v<T, ToolRequest>) {
          if (!c.tool_call) return "[ToolRequest: Invalid tool call: " + tool_error_text(c.tool_call.error()) + "]";
          const auto& args = c.tool_call->arguments;
          // A call without arguments shows "null": "[ToolRequest: Tool: t, Args: null]".
          return "[ToolRequest: Tool: " + c.tool_call->name + ", Args: " +
                 (args ? zelvo_common::to_pretty_text(*args) : std::string("null")) + "]";
        } else if constexpr (std::is_same_v<T, ToolResponse>) {
          if (!c.tool_result) return "[ToolResponse: Error: " + tool_error_text(c.tool_result.error()) + "]";
          // Only the number of items is shown, so a long result stays one short line.
          return "[ToolResponse: " + std::to_string(c.tool_result->content.size()) + " content item(s)]";
        } else if constexpr (std::is_same_v<T, ToolConfirmationRequest>) {
          return "[ToolConfirmationRequest: " + c.tool_name + "]";
        } else if constexpr (std::is_same_v<T, ActionRequired>) {
          return std::visit(
              [](const auto& d) -> std::string {
                using D = std::decay_t<decltype(d)>;
                if constexpr (std::is_same_v<D, ToolConfirmationData>) {
                  return "[ActionRequired: ToolConfirmation for " + d.tool_name + "]";
                } else if constexpr (std::is_same_v<D, ElicitationData>) {
                  return "[ActionRequired: Elicitation - " + d.message + "]";
                } else if constexpr (std::is_same_v<D, ElicitationResponseData>) {
                  return "[ActionRequired: ElicitationResponse for " + d.id + "]";
                } else {
                  return "[ActionRequired: ToolConfirmationResponse for " + d.id + "]";
                }
              },
              c.data);
        } else if constexpr (std::is_same_v<T, ThinkingContent>) {
          return "[Thinking: " + c.thinking + "]";
        } else if constexpr (std::is_same_v<T, RedactedThinkingContent>) {
          return "[RedactedThinking]";
        } else if constexpr (std::is_same_v<T, SystemNotificationContent>) {
          return "[SystemNotification: " + c.msg + "]";
        } else {
          return "[Error: " + c.message + "]";
        }
      },
      item);
}

// The early return below matters when a message is read and written repeatedly. Code -32602 with
// "bad" is written as "-32602: bad" and read back as an internal error with that message. Without
// the return it would next be written as "-32603: -32602: bad" and grow each time.
std::string tool_error_text(const mcp::ErrorData& error) {
  // A stored error reads back as an internal error whose message is the whole stored text; that
  // text is written again as it was, so that rewriting a message never changes its errors.
  if (error.code == mcp::kInternalError && !error.data && is_tool_error_text(error.message)) return error.message;
  std::string out = fmt::format("{}: {}", error.code, error.message);
  // Data follows the message in parentheses without a space: code -32602, "bad" and {"a":1} give
  // "-32602: bad({"a":1})".
  if (error.data) {
    out += '(';
    out += zelvo_common::to_compact_text(*error.data);
    out += ')';
  }
  return out;
}

// The view refers to a constant table, so it stays valid after the item is gone.
std::string_view content_type_tag(const MessageContent& item) { return kContentTags[item.index()]; }

std::string_view error_kind_text(MessageErrorKind kind) { return zelvo_common::described_name(kind); }

std::string_view permission_text(Permission permission) { return zelvo_common::described_name(permission); }

void write_json(JsonWriter& w, Permission permission) { zelvo_common::write_described(w, permission); }

ReadResult<Permission> read_permission(const JsonNode& node) { return zelvo_common::read_described<Permission>(node); }

void write_json(JsonWriter& w, const ActionRequiredData& data) {
  w.begin_object();
  w.member("actionType", kActionTypes[data.index()]);
  // Writes members without braces of their own, because the object is already open and the tag
  // must stand beside them.
  std::visit([&](const auto& d) { zelvo_common::write_described_members(w, d); }, data);
  w.end_object();
}

void write_json(JsonWriter& w, const MessageContent& item) {
  w.begin_object();
  w.member("type", kContentTags[item.index()]);
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // Text and image items use the protocol's own member writers, so they look the same in a
        // message as in a tool result. The other kinds are written from their tables.
        if constexpr (std::is_same_v<T, TextContent> || std::is_same_v<T, ImageContent>) {
          mcp::write_members(w, c);
        } else {
          zelvo_common::write_described_members(w, c);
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

void write_json(JsonWriter& w, const Message& message) { zelvo_common::write_described(w, message); }

ReadResult<ActionRequiredData> read_action_required_data(const JsonNode& node) {
  return zelvo_common::read_described<ActionRequiredData>(node);
}

// Reads one item in its current form. An older "reasoning" item has no tag in kContentTags and is
// not converted here; read_stored_content does that before it calls this.
ReadResult<MessageContent> read_message_content(const JsonNode& node) {
  return zelvo_common::read_described<MessageContent>(node);
}

ReadResult<std::vector<MessageContent>> read_message_content_list(const JsonNode& node) {
  return zelvo_common::read_list<MessageContent>(node, read_message_content);
}

namespace {

ReadResult<std::vector<MessageContent>> read_stored_content(const JsonNode& node) {
  if (!node.is_array()) return std::unexpected(zelvo_common::invalid_type(node, "a sequence"));
  std::vector<MessageContent> items;
  items.reserve(node.as_array().size());
  for (const auto& value : node.as_array()) {
    // An item without a string "type" is not judged here; it goes on unchanged and
    // read_message_content decides on it.
    const JsonNode* type = value.find("type");
    const JsonNode* source = &value;
    // Declared outside the blocks below because `source` may point to `converted`, which is built
    // from `thinking`, and is still used after those blocks.
    JsonNode converted;
    std::array<JsonMember, 3> thinking;
    if (type != nullptr && type->is_string()) {
      // The marker leaves no trace, so the list can be shorter than the array, and an array of
      // markers alone gives an empty list.
      if (type->as_string() == "conversationCompacted") continue;
      if (type->as_string() == "reasoning") {
        const JsonNode* text = value.find("text");
        // A reasoning item without a string text is skipped; it does not make the message
        // unreadable.
        if (text == nullptr || !text->is_string()) continue;
        // {"type": "reasoning", "text": "a"} becomes {"type": "thinking", "thinking": "a",
        // "signature": ""} and then takes the ordinary way. Other members of the old item are not
        // carried over.
        thinking = {JsonMember{"type", 0, JsonNode::string("thinking")},
                    JsonMember{"thinking", 0, JsonNode::string(text->as_string())},
                    JsonMember{"signature", 0, JsonNode::string("")}};
        converted = JsonNode::object(thinking);
        source = &converted;
      }
    }
    auto item = read_message_content(*source);
    if (!item) {
      // The first unreadable item fails the whole list. The offset given is the end of the list,
      // not of the item.
      return std::unexpected(
          ReadError{"Failed to deserialize MessageContent: " + item.error().message, node.end_offset()});
    }
    items.push_back(std::move(*item));
  }
  // Cleaning waits until every item has been read, so a message that fails to read logs nothing
  // about its text.
  for (auto& item : items) {
    if (auto* text = std::get_if<TextContent>(&item)) {
      // A shortcut that spares most of the work for text that passes the check. It holds only as
      // long as stripping would leave such text unchanged.
      if (zelvo_common::is_stable_nfc(text->text)) continue;
      std::string cleaned = strip_unicode_tag_chars(text->text);
      if (cleaned != text->text) {
        // The count is in bytes, not characters: a removed tag character takes four bytes in UTF-8
        // and counts as 4.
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

ReadResult<Message> read_message(const JsonNode& node) { return zelvo_common::read_described<Message>(node); }

std::expected<Message, std::string> message_from_json(std::string_view text) {
  return zelvo_common::read_from_text(text, read_message);
}

std::expected<Message, std::string> message_from_json_value(const nlohmann::ordered_json& value) {
  // For JSON that is already parsed; the same reader runs, so older forms are converted as in
  // message_from_json.
  return zelvo_common::read_from_value(value, read_message);
}

std::expected<std::vector<MessageContent>, std::string> content_list_from_json(std::string_view text) {
  // Tries to read straight from the text, with read_message_content_list as the reader for a tree.
  // Neither this list nor its plain text items pass through read_stored_content, so older items
  // are not converted or dropped here.
  return zelvo_common::read_from_text_straight<std::vector<MessageContent>>(text, read_message_content_list);
}

}  // namespace zelvo_provider_types
