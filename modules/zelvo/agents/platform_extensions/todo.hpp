#pragma once

// The `todo` platform extension's tool: todo_write replaces the session's whole to-do text,
// which lives in the session's extension data (todo.v0), not in the conversation, so it survives
// turns, compaction and resumption.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-mcp/extension_client.hpp"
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

// The `todo` platform extension: the one tool todo_write, and the stored text as turn context.
class TodoExtension final : public zelvo_mcp::ExtensionClient {
 public:
  explicit TodoExtension(std::shared_ptr<session::SessionStore> store);

  boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::ListToolsResult>> list_tools(
      std::string session_id, std::optional<std::string> cursor, zelvo_common::CancellationToken cancel) override;
  boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_provider_types::mcp::CallToolResult>> call_tool(
      const zelvo_mcp::ToolCallContext& context, std::string name, std::optional<nlohmann::ordered_json> arguments,
      zelvo_common::CancellationToken cancel) override;
  std::optional<zelvo_mcp::InitializeResult> get_info() const override;
  // "Planning notes ..." with the stored text, or the "(none)" note; nothing when the session
  // cannot be read.
  boost::asio::awaitable<std::optional<std::string>> turn_context(
      std::string session_id, std::vector<zelvo_provider_types::mcp::Tool> other_tools) override;

 private:
  std::shared_ptr<session::SessionStore> store_;
};

}  // namespace zelvo::agents
