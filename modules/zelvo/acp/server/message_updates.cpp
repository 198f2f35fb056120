/*
 * Builds the content chunks and pending tool calls that carry an agent message to the client.
 * content_chunk_for_message and tool_call_for_request both end in add_message_meta, which turns
 * the message's record into JSON through the describe table and merges it into `_meta`. A tool
 * call puts its own details under the same "zelvo" key first, and the merge then keeps them beside
 * the record. Request metadata is read through one helper that answers null for missing or
 * non-object metadata, so a malformed label is left out instead of failing the update.
 */
#include "zelvo/acp/server/message_updates.hpp"

#include <array>
#include <utility>
#include <variant>

#include "zelvo-common/record_table.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-mcp/extension_client.hpp"
#include "zelvo-provider-types/message_json.hpp"
#include "zelvo-provider-types/text_sanitize.hpp"
#include "zelvo/agents/platform_extensions/developer/live_output.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;
namespace pt = zelvo_provider_types;

constexpr std::string_view kMetaKey = "zelvo";
constexpr std::string_view kTitleSeparator = " \u00B7 ";
constexpr std::string_view kEllipsis = "\u2026";
// The first limit is compared with the byte length of the line, the second is the one handed to
// the cut. An ASCII line of 60 characters is shown whole, while one of 61 is cut with 57 as the
// limit and gets the ellipsis.
constexpr std::size_t kTitleLineBytes = 60;
constexpr std::size_t kTitleValueChars = 57;

// The shell takes its command first; every other tool shows what it works on first.
constexpr std::array<std::string_view, 9> kShellArgumentOrder = {"command", "path", "file",    "query", "url",
                                                                 "uri",     "name", "pattern", "source"};
constexpr std::array<std::string_view, 9> kArgumentOrder = {"path", "file", "command", "query", "url",
                                                            "uri",  "name", "pattern", "source"};

void write_error_kind(zelvo_common::JsonWriter& w, const pt::MessageErrorKind& kind) {
  w.string(pt::error_kind_text(kind));
}

}  // namespace

// Stays outside the unnamed namespaces so that argument-dependent lookup can find it through the
// template argument of Described.
constexpr auto describe(zelvo_common::Described<ZelvoMessageMeta>) {
  using namespace zelvo_common::table;
  using M = ZelvoMessageMeta;
  return record<M>("struct ZelvoMessageMeta", required("created", &M::created),
                   optional("messageId", &M::message_id), defaulted("steer", &M::steer).omit_when_default(),
                   defaulted("outputTokenLimitReached", &M::output_token_limit_reached).omit_when_default(),
                   defaulted("fallbackContent", &M::fallback_content).omit_when_default(),
                   optional("errorKind", &M::error_kind).write_with(write_error_kind));
}

void write_json(zelvo_common::JsonWriter& w, const ZelvoMessageMeta& meta) { zelvo_common::write_described(w, meta); }

namespace {

// True only when the notice is the sole content item and matches byte for byte. A limited reply
// that also holds model output has at least two items, or a different text, and so keeps the limit
// flag without counting as fallback content.
bool is_output_limit_notice(const pt::Message& message) {
  if (!message.metadata.output_token_limit_reached || message.role != pt::Role::Assistant ||
      message.content.size() != 1) {
    return false;
  }
  const auto* text = std::get_if<pt::TextContent>(&message.content.front());
  return text != nullptr && text->text == kOutputLimitNotice;
}

// The pointer refers into the request's own metadata, so it must not be used after the request is
// changed or destroyed.
const Json* metadata_member(const pt::ToolRequest& request, std::string_view key) {
  if (!request.metadata || !request.metadata->is_object()) return nullptr;
  const auto found = request.metadata->find(key);
  return found == request.metadata->end() ? nullptr : &*found;
}

// A string comes back without quotes, anything else as compact JSON, so 42 gives "42" and null
// gives "null". The replace handler matters because dump would otherwise throw on invalid UTF-8 in
// a stored argument.
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The first line of `text` as a title shows it: whole when it is short and nothing follows it,
// else cut and marked as cut.
std::string shown_value(std::string_view text) {
  const auto line_feed = text.find('\n');
  std::string_view first = text.substr(0, line_feed);
  // A line feed at the very end does not count as more text: "ls\n" is shown as "ls", but
  // "ls\npwd" becomes "ls" with the ellipsis.
  const bool more_follows = line_feed != std::string_view::npos && line_feed + 1 < text.size();
  // The carriage return is dropped only as part of a CRLF line end; without a line feed it stays
  // in the value.
  if (line_feed != std::string_view::npos && first.ends_with('\r')) first.remove_suffix(1);
  if (first.size() > kTitleLineBytes || more_follows) {
    return zelvo_common::safe_truncate(first, kTitleValueChars) + std::string(kEllipsis);
  }
  return std::string(first);
}

std::string spaced(std::string_view part) {
  std::string out(part);
  for (auto& c : out) {
    if (c == '_') c = ' ';
  }
  return out;
}

}  // namespace

ZelvoMessageMeta zelvo_message_meta(const pt::Message& message, bool steer) {
  return ZelvoMessageMeta{
      .created = message.created,
      .message_id = message.id,
      .steer = steer,
      .output_token_limit_reached = message.metadata.output_token_limit_reached,
      .fallback_content = is_output_limit_notice(message),
      .error_kind = pt::message_error_kind(message),
  };
}

void add_message_meta(Json& meta, const pt::Message& message, bool steer) {
  Json record = zelvo_common::to_json_value(zelvo_message_meta(message, steer));
  // The string-key access below throws on a value that is neither an object nor null, so such a
  // value is replaced first.
  if (!meta.is_object()) meta = Json::object();
  const auto found = meta.find(kMetaKey);
  if (found == meta.end() || !found->is_object()) {
    meta[kMetaKey] = std::move(record);
    return;
  }
  // Members missing from the record are left as they were. Since false flags are not written, a
  // flag already true in `meta` stays true even when the message's own flag is false.
  for (auto& [key, value] : record.items()) (*found)[key] = std::move(value);
}

zelvo_acp::ContentChunk content_chunk_for_message(const pt::Message& message, zelvo_acp::ContentBlock content) {
  Json meta = Json::object();
  add_message_meta(meta, message, message.metadata.steer);
  return zelvo_acp::ContentChunk{.content = std::move(content), .message_id = message.id, .meta = std::move(meta)};
}

std::string tool_call_title(std::string_view tool_name, const std::optional<Json>& arguments) {
  std::string title;
  if (const auto split = tool_name.find("__"); split != std::string_view::npos) {
    title = spaced(tool_name.substr(0, split)) + ": " + spaced(tool_name.substr(split + 2));
  } else {
    title = spaced(tool_name);
  }
  if (!arguments || !arguments->is_object()) return title;

  // The order decides when several known arguments are present: with both "path" and "command"
  // given, a shell call shows the command and another tool shows the path.
  const bool shell = tool_name == "shell" || tool_name == "developer__shell";
  for (const auto key : shell ? kShellArgumentOrder : kArgumentOrder) {
    const auto found = arguments->find(key);
    if (found == arguments->end()) continue;
    const std::string text = value_text(*found);
    if (text.empty()) continue;
    return title + std::string(kTitleSeparator) + shown_value(text);
  }
  return title;
}

std::optional<ToolExtensionName> tool_extension_name(const pt::ToolRequest& request) {
  if (!request.tool_call) return std::nullopt;
  const std::string_view name = request.tool_call->name;
  ToolExtensionName out;
  if (const auto split = name.find("__"); split != std::string_view::npos) {
    out.extension = std::string(name.substr(0, split));
    out.tool = std::string(name.substr(split + 2));
  } else {
    out.tool = std::string(name);
  }
  // The metadata names extensions whose own names hold "__", which the split cannot tell.
  if (const auto* named = metadata_member(request, kToolExtensionKey); named != nullptr && named->is_string()) {
    const auto& extension = named->get_ref<const std::string&>();
    const std::string prefix = extension + "__";
    // With the name "my__ext__run" and the metadata "my__ext", the split above gave "my" and
    // "ext__run"; removing the prefix corrects the tool to "run". When the name lacks that prefix,
    // the tool part from the split stays and only the extension is replaced.
    if (name.starts_with(prefix)) out.tool = std::string(name.substr(prefix.size()));
    out.extension = extension;
  }
  return out;
}

std::optional<std::string> tool_summary_title(const pt::ToolRequest& request) {
  const auto* title = metadata_member(request, kToolSummaryTitleKey);
  if (title == nullptr || !title->is_string()) return std::nullopt;
  return title->get<std::string>();
}

std::optional<ToolChainSummary> tool_chain_summary_of(const pt::ToolRequest& request) {
  const auto* chain = metadata_member(request, kToolChainSummaryKey);
  if (chain == nullptr || !chain->is_object()) return std::nullopt;
  const auto summary = chain->find("summary");
  const auto count = chain->find("count");
  if (summary == chain->end() || !summary->is_string() || count == chain->end()) return std::nullopt;
  std::uint64_t n = 0;
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // reading those as int64 would garble counts above its maximum. The signed branch is still
  // needed, since a count set from a signed C++ integer is stored as signed even when positive. A
  // float such as 2.0 is refused.
  if (count->is_number_unsigned()) {
    n = count->get<std::uint64_t>();
  } else if (count->is_number_integer()) {
    const auto signed_count = count->get<std::int64_t>();
    if (signed_count < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(signed_count);
  } else {
    return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return ToolChainSummary{.summary = summary->get<std::string>(), .count = n};
}

zelvo_acp::ToolCall tool_call_for_request(const pt::ToolRequest& request, const pt::Message& message,
                                          bool prefer_summary_title) {
  // This title remains for a request whose call did not parse, unless a summary title replaces it
  // below. Such a call also has no raw input and no "toolCall" member, but it still carries the
  // message's record.
  std::string title = "error";
  std::optional<Json> raw_input;
  Json meta = Json::object();
  if (request.tool_call) {
    const auto& call = *request.tool_call;
    title = tool_call_title(call.name, call.arguments);
    raw_input = call.arguments;
    Json tool = Json::object();
    tool["toolName"] = call.name;
    if (auto named = tool_extension_name(request); named && named->extension) {
      tool["extensionName"] = std::move(*named->extension);
    }
    meta[kMetaKey] = Json::object();
    meta[kMetaKey]["toolCall"] = std::move(tool);
  }
  // This runs after the title is made from the call, so a stored summary wins over it, and a
  // request without one keeps the made title.
  if (prefer_summary_title) {
    if (auto summary = tool_summary_title(request)) title = std::move(*summary);
  }
  add_message_meta(meta, message, message.metadata.steer);
  return zelvo_acp::ToolCall{
      .tool_call_id = request.id,
      .title = std::move(title),
      .name = std::nullopt,
      .kind = zelvo_acp::ToolKind::Other,
      .status = zelvo_acp::ToolCallStatus::Pending,
      .content = std::vector<zelvo_acp::ToolCallContent>{},
      .locations = std::vector<zelvo_acp::ToolCallLocation>{},
      .raw_input = std::move(raw_input),
      .raw_output = std::nullopt,
      .meta = std::move(meta),
  };
}

pt::MessageContent text_item_from_prompt_text(std::string_view text,
                                              const std::optional<zelvo_acp::Annotations>& annotations) {
  pt::TextContent item{.text = pt::strip_unicode_tag_chars(text), .meta = std::nullopt, .annotations = std::nullopt};
  // Annotations without an audience are dropped entirely, whereas an audience that is present but
  // empty is kept as an empty list.
  if (annotations && annotations->audience) {
    std::vector<pt::Role> audience;
    audience.reserve(annotations->audience->size());
    for (const auto role : *annotations->audience) {
      audience.push_back(role == zelvo_acp::Role::User ? pt::Role::User : pt::Role::Assistant);
    }
    item.annotations = pt::mcp::Annotations{.audience = std::move(audience)};
  }
  return item;
}

std::optional<zelvo::developer::ShellOutputNotificationParams> shell_output_notification_params(
    const zelvo_mcp::ServerNotification& notification) {
  // The method is checked before the params are read, so other notifications are never parsed as
  // shell output. Params that cannot be read give none as well, and the reader's reason is not
  // passed on.
  if (notification.method != zelvo::developer::kShellOutputMethod || !notification.params) return std::nullopt;
  auto read = zelvo::developer::read_shell_output_notification(*notification.params);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace zelvo::acp
