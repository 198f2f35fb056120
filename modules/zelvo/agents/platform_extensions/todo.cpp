#include "zelvo/agents/platform_extensions/todo.hpp"

#include <charconv>
#include <utility>

#include "platform/environment.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-mcp/tool_schema.hpp"
#include "zelvo/agents/platform_extensions/platform_extension_registry.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/extension_data.hpp"

namespace zelvo::agents {

namespace {

using zelvo_provider_types::mcp::CallToolResult;

CallToolResult text_reply(std::string text, bool is_error) { return zelvo_mcp::text_tool_result(std::move(text), is_error); }

CallToolResult error_reply(std::string_view message) { return text_reply("Error: " + std::string(message), true); }

// For example, "+100" gives 100, while "+" alone, "++5", "-5" and "12 " give none.
// 18446744073709551616 is one past the largest value, so from_chars reports it as out of range and
// the result is none as well.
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
  // The 0 is the place of content in the list given to scan. This check must come first, since the
  // next line dereferences the field.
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
  // A value that does not parse is passed over without a message: "abc" gives 50000, whereas "0"
  // parses and stays 0.
  return parse_limit(*value).value_or(kDefaultTodoMaxChars);
}

boost::asio::awaitable<CallToolResult> todo_call_tool(session::SessionStore& store, std::string session_id,
                                                      std::string tool_name,
                                                      std::optional<nlohmann::ordered_json> arguments) {
  if (tool_name != kTodoWriteTool) co_return error_reply("Unknown tool: " + tool_name);
  if (!arguments) co_return error_reply("Missing arguments");
  // Arguments that are no object, such as an array, get the end iterator and so share the reply
  // for a missing content. An empty string is accepted and clears the list.
  const auto content = arguments->is_object() ? arguments->find("content") : arguments->end();
  if (content == arguments->end() || !content->is_string()) {
    co_return error_reply("Missing required parameter: content");
  }

  TodoState state{content->get<std::string>()};
  // Counted before state is moved away, because the success reply still needs the number.
  const std::uint64_t count = zelvo_common::char_count(state.content);
  const std::uint64_t limit = todo_max_chars();
  // A text of exactly the limit passes: at 50000, a text of 50000 characters is stored and one of
  // 50001 is refused, leaving the earlier text in place.
  if (limit != 0 && count > limit) {
    co_return error_reply("Todo list too large: " + std::to_string(count) + " chars (max: " + std::to_string(limit) +
                          ")");
  }
  auto stored = co_await session::store_set_extension_state(store, std::move(session_id), std::move(state));
  if (!stored) co_return error_reply("Failed to update session metadata");
  co_return text_reply("Updated (" + std::to_string(count) + " chars)", false);
}

namespace {

constexpr std::string_view kTodoInstructions =
    "Your todo content is automatically available in your context.\n\nUse it as brief planning notes for yourself:\n"
    "- When given a multi-step task, you may jot a short plan\n- Update it only if your plan changes\n"
    "- Items never need to be checked off, closed out, or verified\n"
    "- Never redo or re-verify completed work because of these notes\n";

constexpr std::string_view kTodoWriteDescription =
    "Overwrite the entire TODO content.\n\nThe content persists across conversation turns and compaction. Use this "
    "for:\n- A short plan for a multi-step task, rewritten only when the plan changes\n- Durable notes and reminders "
    "you want to keep in view\n\nWARNING: This operation completely replaces the existing content. Always include\n"
    "all content you want to keep, not just the changes.\n";

zelvo_provider_types::mcp::Tool todo_write_tool() {
  zelvo_provider_types::mcp::Tool tool;
  tool.name = std::string(kTodoWriteTool);
  tool.description = std::string(kTodoWriteDescription);
  tool.input_schema = zelvo_mcp::record_schema("TodoWriteParams", {{"content", {{"type", "string"}}}}, {"content"});
  tool.annotations = zelvo_provider_types::mcp::ToolAnnotations{"Write TODO", false, true, false, false};
  return tool;
}

}  // namespace

TodoExtension::TodoExtension(std::shared_ptr<session::SessionStore> store) : store_(std::move(store)) {}

boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::ListToolsResult>> TodoExtension::list_tools(
    std::string, std::optional<std::string>, zelvo_common::CancellationToken) {
  zelvo_mcp::ListToolsResult page;
  // The cursor is ignored because the single tool fits on one page.
  page.tools.push_back(todo_write_tool());
  co_return page;
}

boost::asio::awaitable<zelvo_mcp::RequestResult<CallToolResult>> TodoExtension::call_tool(
    const zelvo_mcp::ToolCallContext& context, std::string name, std::optional<nlohmann::ordered_json> arguments,
    zelvo_common::CancellationToken) {
  // Problems travel inside the result as text marked as an error, not as a failed request.
  auto result = co_await todo_call_tool(*store_, context.session_id, std::move(name), std::move(arguments));
  co_return result;
}

std::optional<zelvo_mcp::InitializeResult> TodoExtension::get_info() const {
  return zelvo_mcp::in_process_server_info("todo", "Todo", "1.0.0", std::string(kTodoInstructions));
}

boost::asio::awaitable<std::optional<std::string>> TodoExtension::turn_context(
    std::string session_id, std::vector<zelvo_provider_types::mcp::Tool>) {
  auto session = co_await session::get_session(*store_, std::move(session_id), false);
  if (!session) co_return std::nullopt;
  const auto content = TodoState::from_extension_data(session->extension_data);
  // Trimming only decides whether there is anything to show; the text itself is sent with its
  // whitespace intact. A list of blanks and line breaks therefore gives the (none) note.
  if (content && !zelvo_common::trim_whitespace(*content).empty())
    co_return "Planning notes (for your reference; items need not be closed out):\n" + *content + "\n";
  co_return std::string("Current tasks and notes:\n(none)\n");
}

}  // namespace zelvo::agents
