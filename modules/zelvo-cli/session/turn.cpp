/*
 * Runs one turn of the conversation, from the user's message to the closing output.
 * `process_user_message` serves typed input and `headless` a single prompt; both put the message
 * at the back of `session.messages` before `process_agent_response` sends a copy of it to the
 * agent and reads the reply stream in a loop. Events are merged back into that same list and shown
 * as text, as one JSON document or as JSON events. One cancellation token joins Ctrl+C, the
 * prompts and the agent's work. After a cancel the stream must be drained before it is dropped and
 * the list repaired.
 */
#include "zelvo-cli/session/turn.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <thread>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/quiet_command.hpp"
#include "platform/terminal_prompt.hpp"
#include "zelvo-cli/cli/usage_events.hpp"
#include "zelvo-cli/session/elicitation.hpp"
#include "zelvo-cli/session/mcp_notifications.hpp"
#include "zelvo-cli/session/output/notification_progress.hpp"
#include "zelvo-cli/session/output/message_render.hpp"
#include "zelvo-cli/session/output/stdout_writer.hpp"
#include "zelvo-cli/session/output/streaming_buffer.hpp"
#include "zelvo-cli/session/output/thinking.hpp"
#include "zelvo-cli/session/tool_confirmation.hpp"
#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/message_json.hpp"
#include "zelvo-provider-types/text_sanitize.hpp"
#include "zelvo/agents/services/turn_start.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/hooks/plugin_hooks.hpp"
#include "zelvo/session/session_usage.hpp"

namespace zelvo_cli {

namespace pt = zelvo_provider_types;
namespace agents = zelvo::agents;

namespace {

constexpr std::string_view kCorrectionReply = "Yes — what would you like me to do?";
constexpr std::string_view kLogTarget = "zelvo_cli::session";

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// The result points into `message`, so it is valid only while that message lives unchanged. Only
// the first confirmation request is found; null means there is none.
const pt::ToolConfirmationData* find_tool_confirmation(const pt::Message& message) {
  for (const auto& item : message.content)
    if (const auto* action = std::get_if<pt::ActionRequired>(&item))
      if (const auto* asked = std::get_if<pt::ToolConfirmationData>(&action->data)) return asked;
  return nullptr;
}

const pt::ElicitationData* find_elicitation_request(const pt::Message& message) {
  for (const auto& item : message.content)
    if (const auto* action = std::get_if<pt::ActionRequired>(&item))
      if (const auto* asked = std::get_if<pt::ElicitationData>(&action->data)) return asked;
  return nullptr;
}

// Text made of whitespace alone does not count, so a first chunk of "\n" leaves the time to first
// token unset until real text arrives.
bool has_visible_text(const pt::Message& message) {
  for (const auto& item : message.content)
    if (const auto* text = std::get_if<pt::TextContent>(&item))
      if (!zelvo_common::trim_whitespace(text->text).empty()) return true;
  return false;
}

std::string two_decimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Cancels the token on the first Ctrl+C while it lives. When the signal cannot be watched the
// turn simply cannot be interrupted.
class CtrlCWatcher {
 public:
  CtrlCWatcher(const boost::asio::any_io_executor& executor, zelvo_common::CancellationToken cancel)
      : set_(std::make_shared<boost::asio::signal_set>(executor)) {
    boost::system::error_code ec;
    set_->add(SIGINT, ec);
    if (ec) return;
    // The wait is started once, so this watcher reacts to a single Ctrl+C. A second one during the
    // wind-down is picked up by the signal set that `drain_after_cancel` opens for itself.
    set_->async_wait([cancel = std::move(cancel)](const boost::system::error_code& error, int) {
      // An error here means the wait was ended by the destructor, not by a signal. Without the
      // check, a turn that finished normally would have its token cancelled.
      if (!error) cancel.cancel();
    });
  }
  ~CtrlCWatcher() {
    boost::system::error_code ignored;
    set_->cancel(ignored);
  }
  CtrlCWatcher(const CtrlCWatcher&) = delete;
  CtrlCWatcher& operator=(const CtrlCWatcher&) = delete;

 private:
  std::shared_ptr<boost::asio::signal_set> set_;
};

// Completes on the next Ctrl+C; never when the signal cannot be watched.
boost::asio::awaitable<void> next_ctrl_c(boost::asio::signal_set& set) {
  boost::system::error_code ec;
  co_await set.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // Returning on an error would look like a Ctrl+C to the race in `drain_after_cancel`, which
  // would then stop reading at once and lose the rest of the messages.
  if (ec) {
    // Nothing to wait for: park until the race is decided by the stream.
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(24 * 365));
    co_await forever.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

// What the reply loop keeps for one turn.
struct ReplyState {
  output::StreamingBuffer buffer;
  bool thinking_open = false;
  // Addresses already offered in this turn. They are entered before the question is asked, so a
  // refused address is not offered again either.
  std::set<std::string, std::less<>> offered_urls;
  // Set when the state is built, after the stream was obtained, so the time spent starting the
  // reply is not part of the figures in the stats.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> first_token;
  // Overwritten by each usage event, also while draining, so it holds the latest report and not a
  // sum.
  std::optional<zelvo::session::InferenceUsage> last_usage;
  std::optional<CliError> stored_error;
};

// Reads the totals from the session store. When that fails the default totals are returned, so the
// closing JSON output is still written.
boost::asio::awaitable<output::TurnUsageTotals> usage_totals(CliSession& session) {
  output::TurnUsageTotals totals;
  auto tree = co_await zelvo::session::session_usage_tree(*session.agent->store, session.session_id);
  if (tree) {
    totals = output::TurnUsageTotals{tree->usage.total_tokens,
                                     tree->usage.input_tokens,
                                     tree->usage.output_tokens,
                                     tree->usage.cache_read_input_tokens,
                                     tree->usage.cache_write_input_tokens,
                                     tree->cost};
  }
  co_return totals;
}

// After a cancel the turn winds down on its own: the rest of its stream is read without showing
// anything, its messages kept in the conversation copy (requests for the user dropped). A
// further Ctrl+C stops the reading.
boost::asio::awaitable<void> drain_after_cancel(agents::ReplyStream& stream, CliSession& session,
                                                std::optional<zelvo::session::InferenceUsage>& last_usage) {
  using boost::asio::experimental::awaitable_operators::operator||;
  // A set of its own is needed because the turn's `CtrlCWatcher` has spent its only wait by the
  // time a Ctrl+C has led here.
  boost::asio::signal_set interrupt(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  interrupt.add(SIGINT, ec);
  while (true) {
    // Whichever finishes first decides: index 0 is a stream item, index 1 a further Ctrl+C.
    auto raced = co_await (stream.next() || next_ctrl_c(interrupt));
    if (raced.index() == 1) break;
    auto item = std::move(std::get<0>(raced));
    if (!item) break;
    // An error item is passed over, and reading goes on until the stream reports its end with an
    // empty item.
    if (!*item) continue;
    if (auto* message_event = std::get_if<zelvo::session::MessageEvent>(&**item)) {
      if (!find_tool_confirmation(message_event->message) && !find_elicitation_request(message_event->message))
        pt::accumulate_message(session.messages, std::move(message_event->message));
    } else if (auto* usage = std::get_if<zelvo::session::UsageUpdateEvent>(&**item)) {
      last_usage = usage->usage;
    } else if (auto* replaced = std::get_if<zelvo::session::HistoryReplacedEvent>(&**item)) {
      // Replaces the whole copy, including messages added earlier in this loop. Later messages are
      // then added to the new list.
      session.messages = std::move(replaced->conversation);
    }
  }
}

boost::asio::awaitable<agents::AgentResult<agents::ReplyStreamPtr>> start_reply(CliSession& session, pt::Message message,
                                                                                zelvo_common::CancellationToken cancel) {
  agents::SessionConfig config{session.session_id, session.schedule_id, session.max_turns};
  auto started = co_await agents::start_turn(session.agent, std::move(message), std::move(config), std::move(cancel));
  co_return started;
}

void render_stream_error(const output::Console& console, const std::string& text, bool as_event) {
  if (as_event) output::emit_stream_event(output::StreamErrorEvent{text});
  else {
    console.err << "Error: " << text << "\n";
    console.err.flush();
  }
}

// Offers once per turn and address to open the top-up page of a creditsExhausted notice.
boost::asio::awaitable<void> offer_top_up(const output::Console& console, const pt::Message& message, bool interactive,
                                          std::set<std::string, std::less<>>& offered_urls) {
  if (!interactive || !stdout_is_terminal()) co_return;
  auto url = top_up_url(message);
  // `insert` reports false for an address already in the set, so the test and the entry are one
  // step.
  if (!url || !offered_urls.insert(*url).second) co_return;
  auto ask = [] { return platform::terminal_prompts()->confirm("Open the top-up URL in your browser?", false); };
  // The question waits for the user, so it runs as blocking work instead of holding up the
  // coroutine's thread.
  auto answer = co_await zelvo_common::run_blocking(ask);
  if (!answer || !*answer) co_return;
  auto open = [address = *url] { return platform::open_in_browser(address); };
  auto opened = co_await zelvo_common::run_blocking(open);
  if (!opened) print_notice(console, "Could not open browser automatically. Visit the URL above.", output::Color::Yellow, true);
}

}  // namespace

// Brings the message list into a state from which the conversation can go on after a cancel or a
// stream error. Open tool requests get failed answers; otherwise a trailing user message is taken
// back. Both paths end with the assistant's correction reply. For example, with user U1, assistant
// A1, user U2, the text message U2 is removed and the reply is added after A1. A list that ends in
// an assistant message without tool requests is left as it is.
void repair_interrupted_turn(CliSession& session, bool interrupt, const output::Console& console) {
  if (interrupt) {
    // The cache carries its own lock, held only for this block and released before the messages
    // are touched.
    std::unique_lock lock(session.completion_cache->lock);
    session.completion_cache->cache.hint = HintState::Interrupted;
  }
  auto reply = [&] {
    auto answer = pt::with_text(pt::new_assistant_message(), kCorrectionReply);
    pt::accumulate_message(session.messages, answer);
    output::render_message(console, answer, session.debug);
  };
  auto& messages = session.messages;
  if (!messages.empty() && messages.back().role == pt::Role::Assistant) {
    std::vector<std::string> open;
    // Any tool request in the last message is still open, since no later message exists that could
    // hold its answer.
    for (const auto& item : messages.back().content)
      if (const auto* request = std::get_if<pt::ToolRequest>(&item)) open.push_back(request->id);
    if (!open.empty()) {
      // All answers go into one user message. Requests "a" and "b" give a message with two failed
      // responses that carry the ids "a" and "b", so each request keeps its matching response.
      auto answers = pt::new_user_message();
      for (const auto& id : open) {
        pt::mcp::ErrorData error;
        error.code = -32603;
        error.message = interrupt ? "Interrupted by the user to make a correction"
                                  : "An uncaught error happened during tool use";
        pt::ToolResult<pt::mcp::CallToolResult> result = std::unexpected(std::move(error));
        pt::sanitize_message_text(result);
        answers.content.emplace_back(pt::ToolResponse{id, std::move(result), std::nullopt});
      }
      pt::accumulate_message(messages, std::move(answers));
      reply();
      return;
    }
  }
  while (!messages.empty() && messages.back().metadata.turn_context) messages.pop_back();
  // The loop above has removed trailing turn context messages, so this sees the last real message.
  // Unless that is a user message with content, there is nothing to take back and no reply is
  // added. The emptiness check also keeps `front()` below valid.
  if (messages.empty() || messages.back().role != pt::Role::User || messages.back().content.empty()) return;
  // A message that starts with a tool response stays, because removing it would leave the request
  // it answers open again. Other user messages are dropped, so the unanswered input is not sent
  // along with the next one.
  if (!std::holds_alternative<pt::ToolResponse>(messages.back().content.front())) messages.pop_back();
  reply();
}

// Decides whether the turn counts as failed. Interactive turns report no error from here, so the
// session goes on after a cancel or a stream error.
std::optional<CliError> turn_outcome(bool interactive, bool cancelled, std::optional<CliError> stored_error,
                                     const CliSession& session) {
  if (interactive) return std::nullopt;
  // Must come before the cancel check: a stream error also cancels the token, and in the other
  // order it would be reported as an interruption.
  if (stored_error) return stored_error;
  if (cancelled) return CliError("Headless run interrupted");
  // An error can also arrive as content of the last message, without the stream failing. The first
  // one found there becomes the result.
  if (!session.messages.empty())
    for (const auto& item : session.messages.back().content)
      if (const auto* error = std::get_if<pt::ErrorContent>(&item)) return CliError(error->message);
  return std::nullopt;
}

// The text gets a blank line around it, and one more line break when standard output is not a
// terminal: "Hi" becomes "\nHi\n\n" on a terminal and "\nHi\n\n\n" in a pipe.
void print_notice(const output::Console& console, std::string_view text, std::optional<output::Color> color, bool dim) {
  const std::string form = "\n" + std::string(text) + "\n\n";
  if (stdout_is_terminal()) {
    output::write_stdout(console.out_paint(form, output::Style{color.value_or(output::Color::None), false, dim}));
  } else {
    output::write_stdout(form + "\n");
  }
}

// Logs a start for a tool request and a completion for a tool response. A response carries only
// the request's id, so the tool's name is looked up in `messages`; `message` itself is not
// searched.
void record_tool_metrics(const pt::Message& message, const std::vector<pt::Message>& messages) {
  for (const auto& item : message.content) {
    if (const auto* request = std::get_if<pt::ToolRequest>(&item)) {
      // A request whose call is an error has no tool name to report and is not counted as started.
      if (!request->tool_call) continue;
      log_usage_event(kLogTarget, "Tool call started",
                      {{"monotonic_counter.zelvo.tool_calls", "1"}, {"tool_name", request->tool_call->name}});
    } else if (const auto* response = std::get_if<pt::ToolResponse>(&item)) {
      std::string name = "unknown";
      bool found = false;
      // Searches from the newest message back, so if an id occurs twice the latest request gives
      // the name. Without a match the name stays "unknown".
      for (auto earlier = messages.rbegin(); earlier != messages.rend() && !found; ++earlier) {
        for (const auto& candidate : earlier->content) {
          const auto* asked = std::get_if<pt::ToolRequest>(&candidate);
          if (asked != nullptr && asked->id == response->id && asked->tool_call) {
            name = asked->tool_call->name;
            found = true;
            break;
          }
        }
      }
      log_usage_event(kLogTarget, "Tool call completed",
                      {{"monotonic_counter.zelvo.tool_completions", "1"},
                       {"tool_name", name},
                       {"result", response->tool_result ? "success" : "error"}});
    }
  }
}

std::optional<std::string> top_up_url(const pt::Message& message) {
  for (const auto& item : message.content) {
    const auto* notice = std::get_if<pt::SystemNotificationContent>(&item);
    if (notice == nullptr || notice->notification_type != pt::SystemNotificationType::CreditsExhausted) continue;
    // A notice without usable data does not end the search; a later notice in the same message may
    // still hold the address.
    if (!notice->data || !notice->data->is_object()) continue;
    const auto url = notice->data->find("top_up_url");
    if (url != notice->data->end() && url->is_string()) return url->get<std::string>();
  }
  return std::nullopt;
}

void ring_bell() {
  auto bell = zelvo::config::Config::global().get_param<bool>("ZELVO_CLI_BELL");
  // An unset or unreadable setting counts as off. The terminal check keeps the bell byte out of
  // files and pipes.
  if (!bell || !*bell || !stdout_is_terminal()) return;
  [[maybe_unused]] auto written = output::write_piece(STDOUT_FILENO, "stdout", "\x07", output::BrokenPipe::Ignore);
}

// Writes to standard error, so the figures do not mix with a reply that is piped from standard
// output.
void print_turn_stats(const output::Console& console, std::chrono::steady_clock::time_point started,
                      std::optional<std::chrono::steady_clock::time_point> first_token,
                      const std::optional<zelvo::session::InferenceUsage>& last_usage) {
  std::optional<std::int64_t> tokens;
  // A missing or negative count leaves `tokens` empty. The rate is then shown as unavailable and
  // the line with the output tokens is left out.
  if (last_usage && last_usage->usage.output_tokens && *last_usage->usage.output_tokens >= 0)
    tokens = *last_usage->usage.output_tokens;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string text = "\nStats:\n";
  if (first_token)
    text += "  Time to first token: " + two_decimals(std::chrono::duration<double>(*first_token - started).count()) +
            "s\n";
  else
    text += "  Time to first token: unavailable\n";
  if (tokens) {
    // The rate covers the whole time since `started`, including tool runs and waiting for the
    // user: 300 tokens in 12 seconds give 25.00. The check avoids a division by zero.
    const double rate = seconds > 0 ? static_cast<double>(*tokens) / seconds : 0.0;
    text += "  Tokens/sec: " + two_decimals(rate) + "\n";
    text += "  Output tokens: " + std::to_string(*tokens) + "\n";
  } else {
    text += "  Tokens/sec: unavailable\n";
  }
  console.err << text;
  console.err.flush();
}

// Builds one object with the messages and a `metadata` object, in which the usage totals and the
// status sit side by side. The caller adds the final line break.
std::string write_json_output(const std::vector<pt::Message>& messages, const JsonOutputMetadata& metadata) {
  std::string out;
  zelvo_common::TextJsonWriter w(out, true);
  w.begin_object();
  w.key("messages");
  w.begin_array();
  for (const auto& message : messages) pt::write_json(w, message);
  w.end_array();
  w.key("metadata");
  w.begin_object();
  output::write_usage_totals(w, metadata.usage);
  w.member("status", metadata.status);
  w.end_object();
  w.end_object();
  return out;
}

std::string format_turn_duration(std::chrono::duration<double> elapsed) {
  const double total = elapsed.count();
  // The fraction is cut off, not rounded. So 59.9 seconds still prints as "59.90s", 60 as "1m 00s"
  // and 125.7 as "2m 05s".
  const auto seconds = static_cast<long long>(total);
  if (seconds > 59) {
    char text[64];
    std::snprintf(text, sizeof text, "%lldm %02llds", seconds / 60, seconds % 60);
    return text;
  }
  return two_decimals(total) + "s";
}

// Runs the configured shell line with the status appended as its last word, and does nothing when
// no hook is configured.
void notify_status_hook(std::string_view status) {
  auto hook = zelvo::config::Config::global().get_param<std::string>("ZELVO_STATUS_HOOK");
  if (!hook) return;
  std::string line = *hook + " " + std::string(status);
  try {
    // The thread is detached so that a slow hook does not hold up the turn. It owns its copy of
    // the line, since this function returns without waiting for it.
    std::thread([line = std::move(line)] { [[maybe_unused]] auto ran = platform::run_quiet_shell_line(line); })
        .detach();
  } catch (const std::system_error& error) {
    // Without a thread the status is not sent; the session goes on.
    zelvo_common::log_target(kLogTarget)->debug("status hook not run: {}", error.what());
  }
}

// Sends the last message of the session and handles the reply until the stream ends, fails or is
// cancelled. The caller must have added the message already. An error is returned when the turn
// cannot start, when a prompt step fails, or when `turn_outcome` finds one.
boost::asio::awaitable<CliResult> process_agent_response(CliSession& session, zelvo_common::CancellationToken cancel,
                                                         bool interactive, const output::Console& console) {
  const bool json = session.output_format == "json";
  const bool stream_json = session.output_format == "stream-json";
  // Any format other than the two JSON names is treated as text.
  const bool text_mode = !json && !stream_json;
  if (session.messages.empty()) co_return std::unexpected(CliError("No user message"));

  // Lives until this coroutine ends, so Ctrl+C cancels the token also while the reply is being
  // started and while tools run.
  CtrlCWatcher watcher(co_await boost::asio::this_coro::executor, cancel);

  auto started = co_await zelvo_common::session_context_scope(session.session_id,
                                                              start_reply(session, session.messages.back(), cancel));
  if (!started) co_return std::unexpected(CliError(started.error().message));
  auto stream = agents::reply_event_filter(std::move(*started));
  ReplyState state;
  output::NotificationProgress progress;
  TurnPromptContext prompt_turn(console, cancel, interactive);
  // Captures locals of this coroutine by reference, and `*stream` must still be set when it is
  // called. Prompt steps therefore have to run before `stream.reset()`.
  prompt_turn.drain_after_cancel = [&stream, &session, &state] {
    return drain_after_cancel(*stream, session, state.last_usage);
  };
  prompt_turn.clear_progress = [&progress] { [[maybe_unused]] auto cleared = progress.clear(); };

  while (true) {
    auto raced = co_await zelvo_common::run_unless_cancelled(cancel, stream->next());
    // An empty result means that the token was cancelled before the next item came. Draining comes
    // first so that the repair sees the messages that still arrived, for example a tool request
    // that needs an answer.
    if (!raced) {
      co_await drain_after_cancel(*stream, session, state.last_usage);
      stream.reset();
      repair_interrupted_turn(session, true, console);
      break;
    }
    auto item = std::move(*raced);
    if (!item) break;
    if (!*item) {
      const std::string text = item->error().message;
      // In a headless stream-json run nothing is shown here, because the error event is sent once
      // after the loop from `outcome`. An interactive stream-json turn has no outcome, so it gets
      // its event now; the text and json formats get a line on standard error.
      if (!(stream_json && !interactive)) render_stream_error(console, text, interactive && stream_json);
      cancel.cancel();
      stream.reset();
      repair_interrupted_turn(session, false, console);
      if (!stream_json) {
        output::render_cli_error(console,
                                 "The error above was an exception we were not able to handle.\n"
                                 "These errors are often related to connection or authentication\n"
                                 "We've removed the conversation up to the most recent user message\n"
                                 "- depending on the error you may be able to continue");
      }
      state.stored_error = CliError(text);
      break;
    }
    auto& event = **item;
    if (auto* message_event = std::get_if<zelvo::session::MessageEvent>(&event)) {
      auto& message = message_event->message;
      // Taken only once, and before the prompt branches, so that text arriving together with a
      // request counts too.
      if (!state.first_token && has_visible_text(message)) state.first_token = std::chrono::steady_clock::now();
      if (const auto* asked = find_tool_confirmation(message)) {
        const pt::ToolConfirmationData request = *asked;
        auto step = co_await confirm_tool_call(session, request, prompt_turn);
        if (!step) co_return std::unexpected(std::move(step.error()));
        if (*step == PromptStep::EndTurn) {
          stream.reset();
          break;
        }
        // Skips the code below, so the message that carried the request is neither added to the
        // conversation nor rendered.
        continue;
      }
      if (const auto* asked = find_elicitation_request(message)) {
        const pt::ElicitationData request = *asked;
        auto step = co_await answer_elicitation(session, request, prompt_turn);
        if (!step) co_return std::unexpected(std::move(step.error()));
        if (*step == PromptStep::EndTurn) {
          stream.reset();
          break;
        }
        continue;
      }
      // Runs before the message joins the list, so the name of a tool is looked up among the
      // earlier messages.
      record_tool_metrics(message, session.messages);
      pt::accumulate_message(session.messages, message);
      if (interactive) output::hide_thinking();
      // Progress bars are removed before the message is written, so that the two do not mix on the
      // screen.
      [[maybe_unused]] auto cleared = progress.clear();
      if (stream_json) {
        output::emit_stream_event(output::StreamMessageEvent{message});
      } else if (text_mode) {
        output::render_message_streaming(console, message, state.buffer, state.thinking_open, session.debug);
        co_await offer_top_up(console, message, interactive, state.offered_urls);
      }
    } else if (auto* replaced = std::get_if<zelvo::session::HistoryReplacedEvent>(&event)) {
      session.messages = std::move(replaced->conversation);
    } else if (auto* note = std::get_if<zelvo::session::McpNotificationEvent>(&event)) {
      handle_mcp_notification(note->request_id, note->notification, progress, stream_json, interactive, json,
                              session.debug);
    } else if (auto* usage = std::get_if<zelvo::session::UsageUpdateEvent>(&event)) {
      state.last_usage = usage->usage;
    }
  }

  auto outcome = turn_outcome(interactive, cancel.is_cancelled(), state.stored_error, session);
  // `outcome` is empty for interactive turns, so an error already sent from the loop is not sent a
  // second time.
  if (outcome && stream_json) output::emit_stream_event(output::StreamErrorEvent{outcome->message});
  if (json) {
    auto totals = co_await usage_totals(session);
    JsonOutputMetadata metadata;
    metadata.usage = totals;
    // The document is written for a failed turn too, with the messages so far; only the status
    // tells the difference.
    if (outcome) metadata.status = "error";
    output::write_stdout(write_json_output(visible_messages_merged(session.messages), metadata) + "\n");
  } else if (text_mode) {
    output::flush_streaming_buffer(state.buffer);
    output::write_stdout("\n");
    if (session.show_stats) print_turn_stats(console, state.started, state.first_token, state.last_usage);
  }
  // A turn with an outcome has already closed with its error event, so it gets no completion
  // event.
  if (stream_json && !outcome) {
    auto totals = co_await usage_totals(session);
    output::emit_stream_event(output::StreamCompleteEvent{totals});
  }
  if (interactive) ring_bell();
  if (outcome) co_return std::unexpected(std::move(*outcome));
  co_return CliResult{};
}

boost::asio::awaitable<CliResult> process_message(CliSession& session, pt::Message message,
                                                  zelvo_common::CancellationToken cancel, bool interactive,
                                                  const output::Console& console) {
  // Loading comes before the message is added, so a failure here leaves the conversation
  // unchanged.
  auto loaded = co_await await_extension_loading(session, interactive, console);
  if (!loaded) co_return loaded;
  auto turn_token = cancel;
  pt::accumulate_message(session.messages, std::move(message));
  auto result = co_await process_agent_response(session, turn_token, interactive, console);
  co_return result;
}

boost::asio::awaitable<CliResult> process_user_message(CliSession& session, std::string text,
                                                       const std::function<void()>& save_history,
                                                       const output::Console& console) {
  if (save_history) save_history();
  pt::accumulate_message(session.messages, pt::with_text(pt::new_user_message(), text));
  // Done before the thinking display is shown, so the early return on a failure has no display to
  // clear.
  auto provider = co_await agents::ensure_session_provider(*session.agent->provider_manager, session.session_id);
  if (!provider) co_return std::unexpected(CliError(provider.error().message));
  output::write_stdout("\n");
  notify_status_hook("thinking");
  output::show_thinking();
  const auto started = std::chrono::steady_clock::now();
  // A new token for each message: a cancelled token stays cancelled and would stop the next turn
  // at its start.
  zelvo_common::CancellationToken cancel;
  auto result = co_await process_agent_response(session, cancel, true, console);
  // Must come before the result check, so that the display is also removed when the turn returns
  // an error.
  output::hide_thinking();
  if (!result) co_return result;
  // Measures the whole turn, including the time the user took to answer prompts.
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
  output::write_stdout(console.out_paint("  \xE2\x8F\xB1 " + format_turn_duration(elapsed), output::kDim) + "\n");
  co_return CliResult{};
}

boost::asio::awaitable<CliResult> headless(CliSession& session, std::string prompt, const output::Console& console) {
  auto message = pt::with_text(pt::new_user_message(), prompt);
  zelvo_common::CancellationToken cancel;
  auto result = co_await process_message(session, std::move(message), cancel, false, console);
  // The session end hooks run whether or not the turn succeeded, and its result is returned only
  // after they finish.
  if (const auto& hooks = session.agent->plugin_hooks; hooks && hooks->has_rules(zelvo::hooks::HookEvent::SessionEnd)) {
    co_await hooks->run_hook_event(zelvo::hooks::HookContext::for_event(zelvo::hooks::HookEvent::SessionEnd,
                                                                        session.session_id));
  }
  co_return result;
}

}  // namespace zelvo_cli
