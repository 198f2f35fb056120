#pragma once

// The pieces of the `session/update` notifications that an agent message becomes: content
// chunks and tool calls carrying the message's own record under "zelvo" in their `_meta`, the
// display title of a tool call, and the few readers of tool-request metadata they rely on. The
// live turn and the conversation replay decide which update kind each item becomes; these only
// build the records. All are pure: no state, no input or output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-provider-types/message.hpp"

namespace zelvo::developer {
struct ShellOutputNotificationParams;
}
namespace zelvo_mcp {
struct ServerNotification;
}

namespace zelvo::acp {

// The notice the turn puts into an assistant reply that hit the output-token limit before it
// produced anything (66 bytes).
inline constexpr std::string_view kOutputLimitNotice =
    "Response stopped because the model reached its output-token limit.";

// Literal keys of a tool request's metadata (dots included, not paths).
inline constexpr std::string_view kToolSummaryTitleKey = "zelvo.toolSummary.title";
inline constexpr std::string_view kToolExtensionKey = "zelvo_extension";
inline constexpr std::string_view kToolChainSummaryKey = "zelvo.toolChain.summary";

// The message a piece of an update comes from, written under "zelvo" of the piece's `_meta`.
// Flags are written only when true.
struct ZelvoMessageMeta {
  std::int64_t created = 0;  // Unix seconds
  std::optional<std::string> message_id;
  bool steer = false;
  bool output_token_limit_reached = false;
  // The reply is only the output-limit notice, not model output.
  bool fallback_content = false;
  std::optional<zelvo_provider_types::MessageErrorKind> error_kind;
  bool operator==(const ZelvoMessageMeta&) const = default;
};

ZelvoMessageMeta zelvo_message_meta(const zelvo_provider_types::Message& message, bool steer);
void write_json(zelvo_common::JsonWriter& w, const ZelvoMessageMeta& meta);

// The label of a chain of tool calls, kept in the first request's metadata.
struct ToolChainSummary {
  std::string summary;
  std::uint64_t count = 0;
  bool operator==(const ToolChainSummary&) const = default;
};

// A tool name split into the owning extension and the tool's own part.
struct ToolExtensionName {
  std::string tool;
  std::optional<std::string> extension;
  bool operator==(const ToolExtensionName&) const = default;
};

// Puts the message's record under "zelvo" of `meta`. An object already there keeps its other
// members and the positions of the ones it shares with the record; new members are appended.
// Anything else under "zelvo" is replaced in place. A `meta` that is not an object becomes one.
void add_message_meta(nlohmann::ordered_json& meta, const zelvo_provider_types::Message& message, bool steer);

// A chunk holding `content`, with the message's record (its own steer flag) and its id.
zelvo_acp::ContentChunk content_chunk_for_message(const zelvo_provider_types::Message& message,
                                                  zelvo_acp::ContentBlock content);

// The pending `tool_call` of a request of `message`. With `prefer_summary_title`, the title the
// summary task wrote for the call replaces the one made from its name and arguments.
zelvo_acp::ToolCall tool_call_for_request(const zelvo_provider_types::ToolRequest& request,
                                          const zelvo_provider_types::Message& message, bool prefer_summary_title);

// "developer: shell · ls -la": the tool name made readable, and the most telling argument's first
// line, shortened.
std::string tool_call_title(std::string_view tool_name, const std::optional<nlohmann::ordered_json>& arguments);

// None for a request whose tool call did not parse.
std::optional<ToolExtensionName> tool_extension_name(const zelvo_provider_types::ToolRequest& request);

std::optional<std::string> tool_summary_title(const zelvo_provider_types::ToolRequest& request);

// Present only for a string summary and a whole count greater than 0.
std::optional<ToolChainSummary> tool_chain_summary_of(const zelvo_provider_types::ToolRequest& request);

// The first error item's kind, or creditsExhausted for a creditsExhausted notice before it.
using zelvo_provider_types::message_error_kind;

// A client's prompt text as a message text item: made safe (composed normal form, no tag
// characters); only the audience of the annotations is carried over.
zelvo_provider_types::MessageContent text_item_from_prompt_text(std::string_view text,
                                                                const std::optional<zelvo_acp::Annotations>& annotations);

// The live shell output a tool server sent, when `notification` is exactly such a notification
// and its params read as the record.
std::optional<zelvo::developer::ShellOutputNotificationParams> shell_output_notification_params(
    const zelvo_mcp::ServerNotification& notification);

}  // namespace zelvo::acp
