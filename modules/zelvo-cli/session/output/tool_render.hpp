#pragma once

// How the terminal shows tool calls: a header with the tool and its extension, the call's
// arguments as an indented tree cut to the terminal's width (one argument, one line), the own
// layouts of file edits, delegation, the to-do list and code execution, and the part of a
// tool's result that is meant for the user, limited to 20 lines unless full output is on.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-cli/session/output/console.hpp"
#include "zelvo-cli/session/output/output_settings.hpp"
#include "zelvo-provider-types/message.hpp"

namespace zelvo_cli::output {

// Where the tool printers write and what they know of the terminal there.
struct ToolOutput {
  // Writes one printed piece (a line, mostly).
  std::function<void(std::string_view)> write;
  Painter paint;
  // Whether the output is a terminal: tool results are then indented, cleaned and limited.
  bool terminal = false;
  // The terminal's width; none when no size is known (nothing is cut then).
  std::optional<std::size_t> columns;
  bool show_full_output = false;
  // The user's home directory, shown as "~" in file paths.
  std::optional<std::string> home;
  // ZELVO_CLI_MIN_PRIORITY, read again for every result item; none when unset or unreadable.
  std::function<std::optional<float>()> min_priority;
  // Markdown printing with a theme (error texts of failed tool calls).
  std::function<void(std::string_view, Theme)> markdown;
};

// Standard output as it is at the call: written piece by piece under its lock (a closed pipe
// ignored), styled when it is a terminal, with this thread's full output switch, the
// configuration's priority setting and print_markdown.
ToolOutput stdout_tool_output();

// --- tool requests -------------------------------------------------------------------------------

// Chooses the layout by the tool's full name; a request whose call did not parse shows its error
// text as Markdown.
void render_tool_request(const zelvo_provider_types::ToolRequest& request, Theme theme, bool debug);
void render_tool_request(const ToolOutput& out, const zelvo_provider_types::ToolRequest& request, Theme theme,
                         bool debug);

// An empty line, a dim rule of 40 "─", then "▸", the tool and its extension ("code_execution"
// shows as "Code Mode").
void print_tool_header(const ToolOutput& out, std::string_view full_name);

// The object's entries as a tree indented by four spaces per level from `depth`; nothing for
// arguments that are absent or no object.
void print_tool_arguments(const ToolOutput& out, const std::optional<nlohmann::ordered_json>& arguments,
                          std::size_t depth, bool debug);

// The prefix, then the value (null dim, booleans and numbers yellow, texts green), a text cut to
// the room the terminal leaves after the prefix unless debug or full output is on.
void print_argument_value(const ToolOutput& out, std::string_view prefix, const nlohmann::ordered_json& value,
                          bool debug);

void render_generic_tool_request(const ToolOutput& out, const zelvo_provider_types::ToolRequest& request, bool debug);
void render_delegate_request(const ToolOutput& out, const zelvo_provider_types::ToolRequest& request, bool debug);
void render_task_list_request(const ToolOutput& out, const zelvo_provider_types::ToolRequest& request, bool debug);

// One line per object of a tool graph, numbered from 1: its tool, its description and the
// numbers of the calls it uses.
void print_tool_graph_nodes(const ToolOutput& out, const nlohmann::ordered_json& graph);

// The path as a file layout shows it: "~/" for the home directory, long paths with their middle
// folders cut to one character; unchanged in debug mode.
std::string display_tool_path(std::string_view path, const std::optional<std::string>& home, bool debug);

// --- tool results --------------------------------------------------------------------------------

// A failed call's error text in red; else the result's items for the user whose priority reaches
// ZELVO_CLI_MIN_PRIORITY: in debug mode as a dump, otherwise their texts.
void render_tool_response(const zelvo_provider_types::ToolResponse& response, bool debug);
void render_tool_response(const ToolOutput& out, const zelvo_provider_types::ToolResponse& response, bool debug);

// Four spaces and the line dim, cleaned of escape sequences and control characters.
void print_output_line(const ToolOutput& out, std::string_view line);

// "<code>: <message>", and "(<data as compact JSON>)" when the error carries data.
std::string tool_error_text(const zelvo_provider_types::mcp::ErrorData& error);

// --- text ----------------------------------------------------------------------------------------

// The lines of a text: each ends at "\n" (a "\r" before it dropped); a final line break starts
// no empty line.
std::vector<std::string_view> split_output_lines(std::string_view text);

// The text without escape sequences and without control characters other than the tab
// (U+0000-U+0008, U+000A-U+001F, U+007F-U+009F).
std::string strip_terminal_controls(std::string_view text);

// strip_terminal_controls, with the invisible direction marks (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069) written as "\u" and four lower-case hexadecimal digits.
std::string terminal_safe_text(std::string_view text);

}  // namespace zelvo_cli::output
