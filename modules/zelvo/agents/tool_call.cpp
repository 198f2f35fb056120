/*
 * Takes a tool call from its start to its recorded answer. complete_tool_call wraps the raw call:
 * exceptions become error outcomes, long texts move to files, the response is stored in the shared
 * PendingToolOutput, and the span and hooks follow. tool_call_event_stream races a handle's result
 * against its side streams and puts all of them on one channel, with the result last. The pending
 * output is touched by several parties, so it is read and written under its mutex.
 */
#include "zelvo/agents/tool_call.hpp"

#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo/agents/machine/machine.hpp"
#include "zelvo/agents/state_machine/session.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo::agents {

namespace mcp = zelvo_provider_types::mcp;
using zelvo_provider_types::Message;
using zelvo_provider_types::ToolResponse;
using Json = nlohmann::ordered_json;

namespace {

const std::shared_ptr<spdlog::logger>& tool_log() {
  static const auto logger = zelvo_common::log_target("zelvo::agents::tool_execution");
  return logger;
}

mcp::Content text_content(std::string text) { return mcp::TextContent{std::move(text), std::nullopt, std::nullopt}; }

// The limit counts characters and is inclusive: with a limit of 200000, a text of 200000 stays
// inline and one of 200001 goes to a file. The replacement carries only text; the other fields of
// the original item are not copied.
mcp::Content spilled_item(const mcp::TextContent& item, std::size_t limit, const std::filesystem::path& dir) {
  const auto count = zelvo_common::char_count(item.text);
  if (count <= limit) return item;
  auto written = platform::write_new_file(dir, "zelvo_mcp_response_", ".txt", item.text);
  if (!written) {
    // The full text stays in the result when the file cannot be written, so the answer is not
    // lost.
    tool_log()->warn("Failed to write large tool response to file error={}", written.error().message());
    return text_content("Warning: Failed to write large response to file: " + written.error().message() +
                        ". Showing full content instead.\n\n" + item.text);
  }
  return text_content("The response returned from the tool call was larger (" + std::to_string(count) +
                      " characters) and is stored in the file which you can use other tools to examine or search "
                      "in: " +
                      written->string());
}

// The extension's answer; a client that throws answers with an internal error instead of
// taking the turn down. Cancellation of the waiting task passes through.
boost::asio::awaitable<CallToolOutcome> guarded_call(boost::asio::awaitable<CallToolOutcome> call) {
  std::string failure;
  try {
    auto answer = co_await std::move(call);
    co_return answer;
  } catch (const boost::system::system_error&) {
    // system_error derives from std::exception, so this handler has to come first; otherwise a
    // cancellation, which Asio reports as a system_error, would be turned into a tool failure.
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(zelvo_mcp::make_error(zelvo_mcp::kInternalError, "Tool call failed: " + failure));
}

// The next item of a stream: `receive` of a channel, `next` of an action-required guard.
template <class Stream>
auto next_item(Stream& source) {
  // Decided at compile time by whether the type has receive(), so one forward_items serves all
  // three streams.
  if constexpr (requires { source.receive(); }) {
    return source.receive();
  } else {
    return source.next();
  }
}

// Forwards a call's stream to the batch; once the stream ends it waits for the call's result to
// end the race.
template <class Stream>
boost::asio::awaitable<void> forward_items(Stream* source, const zelvo_common::UnboundedSender<ToolCallEvent>* out,
                                           const std::string* request_id) {
  // A null source stands for a missing stream and goes straight to the wait below.
  if (source)
    while (auto item = co_await next_item(*source)) out->send(ToolCallEvent{*request_id, std::move(*item)});
  // Nobody cancels this local token, so the coroutine ends only when the race is over. Returning
  // once the stream ends would win the race and cancel a call that is still running.
  const zelvo_common::CancellationToken never;
  co_await never.cancelled_or_abandoned();
}

// The forwarders hold pointers into the handle, the sender and the id, so the caller must keep all
// three alive until this coroutine ends.
boost::asio::awaitable<CallToolOutcome> race_call(ToolCallHandle& handle,
                                                  const zelvo_common::UnboundedSender<ToolCallEvent>& out,
                                                  const std::string& request_id) {
  using boost::asio::experimental::awaitable_operators::operator||;
  auto* notifications = handle.notifications ? &*handle.notifications : nullptr;
  auto* messages = handle.messages ? &*handle.messages : nullptr;
  auto* action_required = handle.action_required ? &*handle.action_required : nullptr;
  // The operator finishes with the first branch that succeeds and cancels the rest. Since the
  // forwarders do not return by themselves, the winner is the result, at index 0 of the variant.
  auto raced = co_await (std::move(handle.result) || forward_items(notifications, &out, &request_id) ||
                         forward_items(messages, &out, &request_id) ||
                         forward_items(action_required, &out, &request_id));
  co_return std::move(std::get<0>(raced));
}

}  // namespace

boost::asio::awaitable<CallToolOutcome> completed_result(CallToolOutcome outcome) { co_return outcome; }

void record_tool_response(PendingToolOutput& pending, std::string_view request_id, CallToolOutcome result,
                          const std::optional<Json>& metadata) {
  std::lock_guard lock(pending.mutex);
  // The first response creates the message and its id; later ones of the batch are added to the
  // same message.
  if (!pending.response) {
    pending.response = zelvo_provider_types::new_user_message();
    pending.response->id = new_message_id();
  }
  // Responses for "a", "b" and again "a" leave two items, with the first "a" kept. The check and
  // the append share one lock, so two tasks cannot both add the same id.
  for (const auto& item : pending.response->content)
    if (const auto* response = std::get_if<ToolResponse>(&item); response && response->id == request_id) return;
  pending.response->content.push_back(zelvo_mcp::tool_response_item(std::string(request_id), std::move(result), metadata));
}

// Both fields are taken under one lock and so belong to the same moment. A response recorded
// afterwards starts a new message, and ids taken out earlier no longer count as duplicates.
std::pair<std::vector<Message>, std::optional<Message>> take_pending_output(PendingToolOutput& pending) {
  std::lock_guard lock(pending.mutex);
  return {std::exchange(pending.messages, {}), std::exchange(pending.response, std::nullopt)};
}

// Unlike record_tool_response, this does not look for an existing response with the same id.
Message push_tool_response(Message message, std::string request_id, CallToolOutcome result,
                           std::optional<Json> metadata) {
  message.content.push_back(zelvo_mcp::tool_response_item(std::move(request_id), std::move(result), std::move(metadata)));
  return message;
}

tracing::SpanPtr execute_tool_span(std::string_view tool_name, std::string_view request_id,
                                   std::string_view session_id, tracing::SpanPtr parent) {
  // The field names are listed when the span is created, although arguments, result and error type
  // are recorded only later, by the functions below and complete_tool_call.
  auto span = std::make_shared<tracing::Span>(
      "execute_tool",
      std::initializer_list<std::string_view>{"gen_ai.operation.name", "gen_ai.tool.name", "gen_ai.tool.call.id",
                                              "session.id", "gen_ai.tool.call.arguments", "gen_ai.tool.call.result",
                                              "error.type"},
      std::move(parent));
  span->record("gen_ai.operation.name", "execute_tool");
  span->record("gen_ai.tool.name", tool_name.empty() ? "unknown" : std::string(tool_name));
  span->record("gen_ai.tool.call.id", std::string(request_id));
  span->record("session.id", std::string(session_id));
  return span;
}

void record_tool_span_arguments(const tracing::SpanPtr& span, const std::optional<Json>& arguments) {
  if (!capture_message_content_enabled()) return;
  tracing::record(span, "gen_ai.tool.call.arguments", arguments ? *arguments : Json::object());
}

void record_tool_span_result(const tracing::SpanPtr& span, const CallToolOutcome& result) {
  // Failed calls are left out here; complete_tool_call marks them with "error.type" instead.
  if (!result || result->is_error.value_or(false) || !capture_message_content_enabled()) return;
  tracing::record(span, "gen_ai.tool.call.result", zelvo_common::to_compact_json(*result));
}

std::size_t max_tool_response_size() { return max_tool_response_size(config::Config::global()); }

std::size_t max_tool_response_size(const config::Config& config) {
  return config.get_param_as("ZELVO_MAX_TOOL_RESPONSE_SIZE", zelvo_common::read_usize)
      .value_or(kDefaultMaxToolResponseSize);
}

CallToolOutcome spill_large_tool_response(CallToolOutcome result, std::size_t limit, const std::filesystem::path& dir) {
  if (!result) return result;
  // Each text is measured alone: with a limit of 10, two texts of 8 both stay. A result flagged as
  // error is treated the same way. The assignment is sound because spilled_item has finished
  // reading the old text before its new value replaces the item.
  for (auto& item : result->content)
    if (const auto* text = std::get_if<mcp::TextContent>(&item)) item = spilled_item(*text, limit, dir);
  return result;
}

CallToolOutcome spill_large_tool_response(CallToolOutcome result) {
  // An error has no texts to move, so neither the directory nor the configuration is looked up.
  if (!result) return result;
  // The error_code overload reports a missing directory through ec instead of throwing.
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  // A missing temporary directory fails the write, which reports it in the result.
  if (ec) dir = platform::get_env("TMPDIR").value_or("/tmp");
  return spill_large_tool_response(std::move(result), max_tool_response_size(), dir);
}

// The spill comes before everything else, so the recorded response, the span and the hooks all get
// the shortened texts rather than the oversized ones.
boost::asio::awaitable<CallToolOutcome> complete_tool_call(boost::asio::awaitable<CallToolOutcome> call,
                                                           ToolCallCompletion completion) {
  auto answer = co_await guarded_call(std::move(call));
  auto result = spill_large_tool_response(std::move(answer));
  // Recorded before the hooks run, so a turn cancelled meanwhile keeps the response.
  record_tool_response(*completion.pending_output, completion.request_id, result, completion.metadata);

  record_tool_span_result(completion.span, result);
  // Separates a call that gave no result from a tool that answered with its error flag set; a
  // success leaves "error.type" unset.
  if (!result) {
    tracing::record(completion.span, "error.type", "tool_execution_error");
  } else if (result->is_error.value_or(false)) {
    tracing::record(completion.span, "error.type", "tool_error");
  }

  const auto event = co_await run_after_tool_hooks(completion.hooks, completion.session, completion.tool_name,
                                                   completion.arguments, result);
  // The effect hooks run only after a PostToolUse event; any other event ends the step here.
  if (event == hooks::HookEvent::PostToolUse)
    co_await run_after_effect_hooks(completion.hooks, completion.session, completion.tool_name, completion.arguments);
  co_return result;
}

// The parameters are taken by value so that they live in this coroutine's frame, where race_call
// refers to them.
boost::asio::awaitable<void> tool_call_event_stream(std::string request_id, ToolCallHandle handle,
                                                    zelvo_common::UnboundedSender<ToolCallEvent> out,
                                                    zelvo_common::CancellationToken cancel) {
  auto result =
      co_await zelvo_common::run_with_grace_after_cancel(cancel, kCancelledCallGrace, race_call(handle, out, request_id));
  // An empty result means that the grace period ran out. The token is checked as well, because a
  // call may still finish within that period and its result must not be sent.
  if (!result || cancel.is_cancelled()) co_return;
  // The id is moved only now, since the forwarders read it for as long as the race lasts.
  out.send(ToolCallEvent{std::move(request_id), std::move(*result)});
}

}  // namespace zelvo::agents
