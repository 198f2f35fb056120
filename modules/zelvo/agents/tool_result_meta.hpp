#pragma once

// The reserved entries of a tool result's "_meta": what the agent adds for the front end (the
// MCP-app page of a tool), what it removes from an extension's own result, and the extension
// change a result may carry. Also the record of one extension's load outcome.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-mcp/protocol_records.hpp"
#include "zelvo-provider-types/mcp_types.hpp"
#include "zelvo/agents/extension_manager/extension_mutation.hpp"

namespace zelvo::agents {

inline constexpr std::string_view kToolUpdateMetaKey = "__zelvo_tool_update_meta";

// What the agent learned about the MCP-app page of a tool during a call.
struct ZelvoMcpAppToolAttachment {
  std::string tool_name;  // as the extension knows it, without the prefix
  bool tool_name_is_actual = false;
  std::string extension_name;  // the owning extension's key
  std::string resource_uri;
  std::optional<nlohmann::ordered_json> tool_meta;
  // The page's read result, or why reading it failed; at most one of the two.
  std::optional<zelvo_mcp::ReadResourceResult> resource_result;
  std::optional<std::string> read_error;
  bool operator==(const ZelvoMcpAppToolAttachment&) const = default;
};

// The outcome of loading one extension, as a session's set-up reports it.
struct ExtensionLoadResult {
  std::string name;
  bool success = false;
  std::optional<std::string> error;
  bool operator==(const ExtensionLoadResult&) const = default;
};

void write_json(zelvo_common::JsonWriter& w, const ZelvoMcpAppToolAttachment& attachment);
void write_json(zelvo_common::JsonWriter& w, const ExtensionLoadResult& result);

// The attachment as a JSON value; none when it cannot be written.
std::optional<nlohmann::ordered_json> write_mcp_app_attachment(const ZelvoMcpAppToolAttachment& attachment);

// Removes what only the agent may put into a result: the tool-update entry and "zelvo"."mcpApp"
// (and "zelvo" when that leaves it empty); a "_meta" left empty goes too.
void strip_internal_tool_meta(zelvo_provider_types::mcp::CallToolResult& result);

// Takes "zelvo_extension_mutation" out of the result (dropping a "_meta" left empty) and reads it;
// none when absent or not a valid mutation, which is dropped all the same.
std::optional<ExtensionMutation> take_extension_mutation(zelvo_provider_types::mcp::CallToolResult& result);

// Puts {"mcpApp": attachment} under the tool-update entry, replacing what was there; leaves the
// result unchanged when the attachment cannot be written.
void attach_mcp_app_result(zelvo_provider_types::mcp::CallToolResult& result,
                           const ZelvoMcpAppToolAttachment& attachment);

}  // namespace zelvo::agents
