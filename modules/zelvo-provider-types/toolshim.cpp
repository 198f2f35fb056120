/*
 * Turns tool calls that a model wrote as plain text into tool requests on the reply.
 * toolshim_augment drives the work: it settles the backend and interpreter, joins the reply's
 * text, then tries marker sections, bare JSON objects and finally the interpreter, stopping at the
 * first stage that settles the reply. The outcome decides the clean-up, since marker calls need
 * their tokens stripped, JSON calls need the items holding them emptied, and interpreted calls may
 * need both. The helpers take a message by value and hand it back, so calls nest without shared
 * state.
 */
#include "zelvo-provider-types/toolshim.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "zelvo-common/text.hpp"
#include "zelvo-common/uuid.hpp"
#include "zelvo-provider-types/toolshim_readers.hpp"

namespace zelvo_provider_types {

namespace {

constexpr std::array<std::string_view, 6> kMarkers = {kToolCallBegin,         kToolCallArgumentBegin,
                                                      kToolCallArgumentEnd,   kToolCallEnd,
                                                      kToolCallsSectionBegin, kToolCallsSectionEnd};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool holds_marker(std::string_view text) {
  return std::ranges::any_of(kMarkers, [&](std::string_view m) { return contains(text, m); });
}

// The two JSON keys must appear with their quotes and in exact case, so prose that merely mentions
// a name and arguments is not a hint. Both may stand anywhere in the text, not necessarily in one
// object.
bool holds_call_hint(std::string_view text) {
  return contains(zelvo_common::ascii_lower(text), "using tool:") ||
         (contains(text, "\"name\"") && contains(text, "\"arguments\""));
}

bool is_blank(std::string_view text) { return zelvo_common::trim_whitespace(text).empty(); }

void remove_blank_text(Message& message) {
  std::erase_if(message.content, [](const MessageContent& item) {
    const auto* text = std::get_if<TextContent>(&item);
    return text != nullptr && is_blank(text->text);
  });
}

template <class F>
void for_each_text(Message& message, F&& f) {
  for (auto& item : message.content)
    if (auto* text = std::get_if<TextContent>(&item)) f(text->text);
}

bool holds_tool_request(const Message& message) {
  return std::ranges::any_of(message.content,
                             [](const MessageContent& item) { return std::holds_alternative<ToolRequest>(item); });
}

}  // namespace

std::string toolshim_strip_text_markers(std::string_view text) {
  std::string out(text);
  // The end marker is looked for after the begin marker, so a stray end before it cannot close the
  // section. Each erase shifts the text, hence the fresh search from the start.
  for (auto begin = out.find(kToolCallsSectionBegin); begin != std::string::npos;
       begin = out.find(kToolCallsSectionBegin)) {
    const auto end = out.find(kToolCallsSectionEnd, begin + kToolCallsSectionBegin.size());
    if (end == std::string::npos) {
      out.erase(begin);
      break;
    }
    out.erase(begin, end + kToolCallsSectionEnd.size() - begin);
  }
  for (const auto marker : kMarkers) {
    // The space keeps the words on both sides of a marker apart, and at + 1 resumes just past it.
    for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) out.replace(at, marker.size(), " ");
  }
  return std::string(zelvo_common::trim_whitespace(out));
}

Message toolshim_strip_markers(Message message) {
  for_each_text(message, [](std::string& text) { text = toolshim_strip_text_markers(text); });
  remove_blank_text(message);
  return message;
}

Message toolshim_clean_tool_text(Message message) {
  bool touched = false;
  for_each_text(message, [&](std::string& text) {
    if (!holds_marker(text) && !holds_call_hint(text)) return;
    touched = true;
    text = toolshim_strip_text_markers(text);
    // A hint that survives the stripping was written outside a marker section, so the whole item
    // goes, including prose around the call.
    if (holds_call_hint(text)) text.clear();
  });
  // A message in which nothing matched keeps even its blank text items.
  if (touched) remove_blank_text(message);
  return message;
}

Message toolshim_drop_tool_call_text(Message message) {
  for_each_text(message, [](std::string& text) {
    if (holds_call_hint(text)) text.clear();
  });
  remove_blank_text(message);
  return message;
}

Message toolshim_add_tool_requests(Message message, const std::vector<mcp::CallToolRequestParams>& calls) {
  for (const auto& call : calls) {
    // The prompts tell the interpreter to answer with this name when the text asks for no tool, so
    // it must not become a request.
    if (call.name == "noop") continue;
    message.content.emplace_back(ToolRequest{zelvo_common::new_uuid_v4(), call, std::nullopt, std::nullopt});
  }
  return message;
}

boost::asio::awaitable<std::expected<Message, ProviderError>> toolshim_augment(Message reply,
                                                                                 std::vector<mcp::Tool> tools,
                                                                                 ToolshimInterpreterFactory interpreters) {
  const auto backend = toolshim_backend();
  if (!backend) co_return std::unexpected(backend.error());
  auto interpreter = interpreters(*backend);
  if (!interpreter) co_return std::unexpected(std::move(interpreter.error()));

  if (tools.empty()) co_return reply;
  const auto text = concat_text(reply);
  if (is_blank(text)) co_return reply;

  auto marked = toolshim_parse_tool_calls(text, tools);
  // Ends the search without adding any request: neither the JSON reading nor the interpreter is
  // tried after this.
  if (marked.missing_code_tool) co_return toolshim_strip_markers(std::move(reply));
  if (!marked.calls.empty()) co_return toolshim_add_tool_requests(toolshim_strip_markers(std::move(reply)), marked.calls);

  const auto written = toolshim_parse_json_calls(text, tools);
  if (!written.empty()) co_return toolshim_add_tool_requests(toolshim_drop_tool_call_text(std::move(reply)), written);

  // A reply that already carries a tool request needs no second model; leftover call text is still
  // cleaned away.
  if (holds_tool_request(reply)) co_return toolshim_clean_tool_text(std::move(reply));

  // The interpreter borrows text and tools; both live in this coroutine's frame, so they outlast
  // the suspension.
  auto interpreted = co_await (*interpreter)->interpret(text, tools);
  if (!interpreted) co_return std::unexpected(std::move(interpreted.error()));
  co_return toolshim_clean_tool_text(toolshim_add_tool_requests(std::move(reply), *interpreted));
}

}  // namespace zelvo_provider_types
