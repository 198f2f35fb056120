#pragma once

// Readers of tool calls that models without native tool calling write as text: calls between
// the marker tokens some models emit, and bare JSON objects with "name" and "arguments". Both
// map the written name onto one of the session's tools, and both notice a request for a
// code-execution tool the session lacks, which they try to turn into a shell call.
//
// Reply text is outside input: nothing here fails; text that cannot be read gives no call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-provider-types/mcp_tool.hpp"
#include "zelvo-provider-types/mcp_types.hpp"

namespace zelvo_provider_types {

inline constexpr std::string_view kToolCallsSectionBegin = "<|tool_calls_section_begin|>";
inline constexpr std::string_view kToolCallsSectionEnd = "<|tool_calls_section_end|>";
inline constexpr std::string_view kToolCallBegin = "<|tool_call_begin|>";
inline constexpr std::string_view kToolCallArgumentBegin = "<|tool_call_argument_begin|>";
inline constexpr std::string_view kToolCallArgumentEnd = "<|tool_call_argument_end|>";
inline constexpr std::string_view kToolCallEnd = "<|tool_call_end|>";

struct MarkerToolCalls {
  std::vector<mcp::CallToolRequestParams> calls;
  // A call asked for a code-execution tool the session lacks and could not become a shell call.
  bool missing_code_tool = false;
};

// Calls written between the marker tokens.
MarkerToolCalls toolshim_parse_tool_calls(std::string_view text, const std::vector<mcp::Tool>& tools);

// Balanced JSON objects in the text that carry a "name" and an "arguments" object.
std::vector<mcp::CallToolRequestParams> toolshim_parse_json_calls(std::string_view text,
                                                                  const std::vector<mcp::Tool>& tools);

// The session tool a model-written name stands for ("functions.developer__shell:0",
// "developer.shell" and "shell" all name "developer__shell"); nothing when none or ambiguous.
std::optional<std::string> toolshim_resolve_tool_name(std::string_view name, const std::vector<mcp::Tool>& tools);

// Short lower-case form of a model-written tool name ("functions.Execute_Code:1" -> "execute_code").
std::string toolshim_canonical_tool_word(std::string_view name);

// Whether some word of the text names a code-execution tool that the tools do not have.
bool toolshim_names_missing_code_tool(std::string_view text, const std::vector<mcp::Tool>& tools);
// Whether some object in the value has such a "name".
bool toolshim_value_names_missing_code_tool(const mcp::Json& value, const std::vector<mcp::Tool>& tools);
// The same over a text of JSON values and prose.
bool toolshim_text_names_missing_code_tool(std::string_view text, const std::vector<mcp::Tool>& tools);

// JSON, retried with invalid escapes inside strings doubled (models write "C:\dir").
std::expected<mcp::Json, std::string> toolshim_parse_lenient_json(std::string_view text);

// The inside of a quoted literal, a backslash keeping the character after it as it is.
std::optional<std::string> toolshim_unquote_literal(std::string_view text);

// A code-execution request whose code is exactly one `Developer.shell({command: '...'})` call,
// as a call of the session's shell tool.
std::optional<mcp::CallToolRequestParams> toolshim_code_call_to_shell(std::string_view name, const mcp::Json& arguments,
                                                                      const std::vector<mcp::Tool>& tools);

// The source text of a syntax-tree node's byte range; nothing when the range is outside the
// source or does not fall on character boundaries.
std::optional<std::string_view> toolshim_node_text(std::uint32_t start_byte, std::uint32_t end_byte,
                                                   std::string_view source);

}  // namespace zelvo_provider_types
