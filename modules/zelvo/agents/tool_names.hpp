#pragma once

// What every caller of a lease applies to tool names and tool definitions: the exposed name of a
// listed tool, the visibility of a tool to the model and to MCP-app pages, which extension a
// tool belongs to, the tools the code-execution extension may offer its worker, and the aliases
// under which a model may name a tool.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-provider-types/mcp_tool.hpp"

namespace zelvo::agents {

// The listed name unchanged when it is at most 64 bytes of ASCII letters, digits, "_" and "-";
// otherwise its first 55 characters (each invalid one as "_"), "_" and the first 8 hexadecimal
// digits of the BLAKE3 hash of the whole name.
std::string sanitize_tool_name(std::string_view name);

// "<extension key>__<tool name>".
std::string prefixed_tool_name(std::string_view extension_key, std::string_view tool_name);

// A tool as an extension's listing offers it: prefixed with the extension's key unless the
// extension keeps its tools' names, and marked with the key under "_meta"."zelvo_extension".
zelvo_provider_types::mcp::Tool listed_extension_tool(std::string_view extension_key,
                                                      zelvo_provider_types::mcp::Tool tool, bool keep_name);

// Visible unless the tool's "_meta"."ui"."visibility" is present and is not a list holding
// "model" (respectively "app").
bool tool_visible_to_model(const zelvo_provider_types::mcp::Tool& tool);
bool tool_visible_to_app(const zelvo_provider_types::mcp::Tool& tool);

// The text of the tool's "_meta"."zelvo_extension", when it is a string.
std::optional<std::string> tool_extension_mark(const zelvo_provider_types::mcp::Tool& tool);

// The string under "_meta"."ui"."resourceUri": the MCP-app page the tool opens.
std::optional<std::string> tool_app_resource_uri(const zelvo_provider_types::mcp::Tool& tool);

// Whether the tool's "_meta"."zelvo_extension" names the extension (keys compared).
bool tool_belongs_to_extension(const zelvo_provider_types::mcp::Tool& tool, std::string_view extension_name);

// The tools, in order, that open no MCP-app page, are visible to the model, and are neither the
// code-execution extension's own nor the sub-agent tool "delegate" of "summon".
std::vector<zelvo_provider_types::mcp::Tool> select_code_mode_tools(
    std::span<const zelvo_provider_types::mcp::Tool> tools);

// One tool a miss may resolve to: its exposed name and the text of its "zelvo_extension" mark.
struct ToolAliasCandidate {
  std::string name;
  std::optional<std::string> extension;
};

// The one exposed name that `requested` stands for when the model wrote it with blanks around
// it, with "functions." before it, with "." in place of the first "__", or with the extension's
// name joined to it by "." or "__"; none when no candidate, or more than one, matches.
std::optional<std::string> resolve_tool_alias(std::string_view requested, std::span<const ToolAliasCandidate> candidates);

}  // namespace zelvo::agents
