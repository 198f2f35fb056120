#pragma once

// What a tool_call_update says about a finished tool call: its status, content, raw output and
// the files it touched, from the call's result and (when the turn still knows it) its request;
// and the update's `_meta` from what the tool attached to its result for the front end.

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-provider-types/message.hpp"

namespace zelvo::acp {

// The members of a tool_call_update that a result fills; absent ones stay absent on the update.
struct ToolResultUpdateFields {
  zelvo_acp::ToolCallStatus status = zelvo_acp::ToolCallStatus::Completed;
  std::vector<zelvo_acp::ToolCallContent> content;
  std::optional<nlohmann::ordered_json> raw_output;
  std::optional<std::vector<zelvo_acp::ToolCallLocation>> locations;
  bool operator==(const ToolResultUpdateFields&) const = default;
};

// "failed" for an error or a result marked as one, else "completed". An error carries its
// message as the one content item; a result its text, image and embedded-resource items (audio
// and resource links are left out) and its structured content as raw output. Locations come
// from the result's "_meta"."tool_locations", else from the developer extension's write, edit
// and read calls.
ToolResultUpdateFields tool_result_update_fields(
    const zelvo_provider_types::ToolResult<zelvo_provider_types::mcp::CallToolResult>& result,
    const zelvo_provider_types::ToolRequest* request);

// {"zelvo": {...}} made of the result's "_meta" tool-update entry and its sub-agent session id;
// none for an error, a result without "_meta", or when that leaves nothing.
std::optional<nlohmann::ordered_json> tool_update_meta(
    const zelvo_provider_types::ToolResult<zelvo_provider_types::mcp::CallToolResult>& result);

// Sets the fields on `update`.
void apply_tool_result_fields(zelvo_acp::ToolCallUpdate& update, ToolResultUpdateFields fields);

}  // namespace zelvo::acp
