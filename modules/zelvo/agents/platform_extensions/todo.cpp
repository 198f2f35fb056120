#include "zelvo/agents/platform_extensions/todo.hpp"

#include <charconv>
#include <utility>

#include "platform/environment.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-mcp/extension_client.hpp"
#include "zelvo/session/extension_data.hpp"

namespace zelvo::agents {

namespace {

using zelvo_provider_types::mcp::CallToolResult;

CallToolResult text_reply(std::string text, bool is_error) { return zelvo_mcp::text_tool_result(std::move(text), is_error); }

CallToolResult error_reply(std::string_view message) { return text_reply("Error: " + std::string(message), true); }

std::optional<std::uint64_t> parse_limit(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

zelvo_common::ReadResult<std::string> read_todo_state(const zelvo_common::JsonNode& node) {
  ZELVO_TRY(auto fields, zelvo_common::Fields::scan(node, {"content"}, "struct TodoState"));
  ZELVO_CHECK(fields.check_required({0}));
  return zelvo_common::read_string(*fields.get(0));
}

}  // namespace

std::optional<std::string> TodoState::from_extension_data(const session::ExtensionData& data) {
  const auto* value = data.get(kStateName, kStateVersion);
  if (value == nullptr) return std::nullopt;
  auto content = zelvo_common::read_from_value(*value, read_todo_state);
  if (!content) return std::nullopt;
  return std::move(*content);
}

void write_json(zelvo_common::JsonWriter& w, const TodoState& state) {
  w.begin_object();
  w.member("content", state.content);
  w.end_object();
}

std::uint64_t todo_max_chars() {
  const auto value = platform::get_env(kTodoMaxCharsVar);
  if (!value) return kDefaultTodoMaxChars;
  return parse_limit(*value).value_or(kDefaultTodoMaxChars);
}

boost::asio::awaitable<CallToolResult> todo_call_tool(session::SessionStore& store, std::string session_id,
                                                      std::string tool_name,
                                                      std::optional<nlohmann::ordered_json> arguments) {
  if (tool_name != kTodoWriteTool) co_return error_reply("Unknown tool: " + tool_name);
  if (!arguments) co_return error_reply("Missing arguments");
  const auto content = arguments->is_object() ? arguments->find("content") : arguments->end();
  if (content == arguments->end() || !content->is_string()) {
    co_return error_reply("Missing required parameter: content");
  }

  TodoState state{content->get<std::string>()};
  const std::uint64_t count = zelvo_common::char_count(state.content);
  const std::uint64_t limit = todo_max_chars();
  if (limit != 0 && count > limit) {
    co_return error_reply("Todo list too large: " + std::to_string(count) + " chars (max: " + std::to_string(limit) +
                          ")");
  }
  auto stored = co_await session::store_set_extension_state(store, std::move(session_id), std::move(state));
  if (!stored) co_return error_reply("Failed to update session metadata");
  co_return text_reply("Updated (" + std::to_string(count) + " chars)", false);
}

}  // namespace zelvo::agents
