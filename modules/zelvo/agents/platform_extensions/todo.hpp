#pragma once

// The `todo` platform extension's tool: todo_write replaces the session's whole to-do text,
// which lives in the session's extension data (todo.v0), not in the conversation, so it survives
// turns, compaction and resumption.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-provider-types/mcp_types.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::agents {

inline constexpr std::string_view kTodoWriteTool = "todo_write";
inline constexpr std::string_view kTodoMaxCharsVar = "ZELVO_TODO_MAX_CHARS";
inline constexpr std::uint64_t kDefaultTodoMaxChars = 50'000;

struct TodoState {
  static constexpr std::string_view kStateName = "todo";
  static constexpr std::string_view kStateVersion = "v0";

  std::string content;
  bool operator==(const TodoState&) const = default;

  // The stored text; none when the entry is absent or does not read as this record.
  static std::optional<std::string> from_extension_data(const session::ExtensionData& data);
};

// {"content":"..."}.
void write_json(zelvo_common::JsonWriter& w, const TodoState& state);

// The size limit in characters, read from the environment on every call: an unsigned decimal
// (an optional "+" and digits only, up to 2^64-1), else the default. 0 switches the check off.
std::uint64_t todo_max_chars();

// The call-tool operation of the extension for the session `session_id`. Never fails: every
// problem is a reply with one text item "Error: ..." and the error flag set. The store's own
// failure is reported only as "Failed to update session metadata".
boost::asio::awaitable<zelvo_provider_types::mcp::CallToolResult> todo_call_tool(
    session::SessionStore& store, std::string session_id, std::string tool_name,
    std::optional<nlohmann::ordered_json> arguments);

}  // namespace zelvo::agents
