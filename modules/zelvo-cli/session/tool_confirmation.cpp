/*
 * Obtains a decision on one tool call and hands it back to the agent. confirm_tool_call drives it:
 * an interactive turn draws the request on stderr and asks the user, while a headless one is
 * either refused because of the session's mode or allowed once. The decision is submitted first; a
 * cancellation then also stops the turn, lets it drain and makes sure the conversation holds an
 * answer to the call. TurnPromptContext carries the console, the token and the replaceable
 * callbacks these steps share. Two line readers, for the terminal and for a stream, report typed
 * lines in the same form.
 */
#include "zelvo-cli/session/tool_confirmation.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <istream>
#include <ostream>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/terminal_prompt.hpp"
#include "zelvo-cli/session/output/stdout_writer.hpp"
#include "zelvo-cli/session/output/thinking.hpp"
#include "zelvo-cli/session/output/tool_render.hpp"
#include "zelvo-cli/session/turn.hpp"
#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/text_sanitize.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/agents/tool_confirmation_answers.hpp"
#include "zelvo/config/zelvo_mode.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo_cli {

namespace pt = zelvo_provider_types;
namespace agents = zelvo::agents;

namespace {

// These values link the two ends of the question: confirmation_items attaches them to the choices
// and permission_of maps the selected one back, so both must use the same strings.
constexpr std::string_view kAllowOnce = "allow_once";
constexpr std::string_view kAlwaysAllow = "always_allow";
constexpr std::string_view kDenyOnce = "deny_once";
constexpr std::string_view kCancel = "cancel";

// How long a line read waits for a byte before it looks at the token again.
constexpr int kTokenCheckMillis = 100;


// Pieces are views into the text, which must outlive them. There is always at least one: "a\n"
// gives "a" and an empty piece, and an empty text gives one empty piece.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool has_tool_response_for(const std::vector<pt::Message>& messages, std::string_view id) {
  for (const auto& message : messages)
    for (const auto& item : message.content)
      if (const auto* response = std::get_if<pt::ToolResponse>(&item); response && response->id == id) return true;
  return false;
}

agents::ToolConfirmationServices confirmation_services(const CliSession& session) {
  // The lookup captures its own copy of the agent pointer rather than the session reference, so it
  // does not depend on the session object.
  auto services = session.agent;
  agents::SessionProviderLookup lookup = [services](std::string session_id)
      -> boost::asio::awaitable<agents::AgentResult<std::shared_ptr<pt::Provider>>> {
    auto provider = co_await agents::ensure_session_provider(*services->provider_manager, std::move(session_id));
    co_return provider;
  };
  return agents::ToolConfirmationServices{services->store, services->runtime->confirmations(),
                                          services->action_required, std::move(lookup)};
}

std::vector<platform::PromptItem> confirmation_items(bool has_prompt) {
  std::vector<platform::PromptItem> items;
  items.push_back({std::string(kAllowOnce), "Allow", "Allow the tool call once"});
  // A request that comes with its own prompt is not offered "Always Allow", which leaves three
  // choices instead of four.
  if (!has_prompt) items.push_back({std::string(kAlwaysAllow), "Always Allow", "Always allow the tool call"});
  items.push_back({std::string(kDenyOnce), "Deny", "Deny the tool call"});
  items.push_back({std::string(kCancel), "Cancel", "Cancel the AI response and tool call"});
  return items;
}

// Any value other than the first three, not just the cancel one, becomes Cancel, so an unexpected
// value never allows a call.
pt::Permission permission_of(std::string_view value) {
  if (value == kAllowOnce) return pt::Permission::AllowOnce;
  if (value == kAlwaysAllow) return pt::Permission::AlwaysAllow;
  if (value == kDenyOnce) return pt::Permission::DenyOnce;
  return pt::Permission::Cancel;
}

// The approval mode decides a headless turn's answer; one that needs a user at the terminal
// makes the run's configuration invalid.
std::optional<CliError> headless_refusal(const CliSession& session) {
  auto mode = zelvo::config::get_zelvo_mode(session.agent->provider_manager->config());
  if (!mode || (*mode != zelvo::config::ZelvoMode::Approve && *mode != zelvo::config::ZelvoMode::SmartApprove))
    return std::nullopt;
  return CliError("Tool approval required in non-interactive mode with ZelvoMode::" +
                  std::string(zelvo::config::serialize_zelvo_mode(*mode)) +
                  ". This is an invalid configuration — Approve/SmartApprove modes require an interactive terminal. "
                  "Use ZelvoMode::Auto for headless sessions.");
}

// The answer that closes the cancelled call in the conversation, unless the rest of the turn
// already answered it.
pt::Message cancelled_call_response(const std::string& request_id) {
  pt::mcp::ErrorData error;
  error.code = -32600;
  error.message = "Tool call cancelled by user";
  pt::ToolResult<pt::mcp::CallToolResult> result = std::unexpected(std::move(error));
  pt::sanitize_message_text(result);
  // The answer is a user message holding an error result under the call's id, the same id that
  // has_tool_response_for searches for.
  return pt::message_with_content(pt::new_user_message(), pt::ToolResponse{request_id, std::move(result), std::nullopt});
}

// Meant to follow turn.cancel.cancel(), as both callers do. Without a callback it returns at once.
boost::asio::awaitable<void> drain(TurnPromptContext& turn) {
  if (turn.drain_after_cancel) co_await turn.drain_after_cancel();
}

}  // namespace

// Reads straight from the descriptor, one byte at a time, so nothing after the line break is
// consumed. Typing "ab" and Enter returns "ab" without the break.
LineReader stdin_line_reader() {
  return [](const zelvo_common::CancellationToken& cancel) -> std::expected<TypedLine, std::string> {
    TypedLine line;
    for (;;) {
      if (cancel.is_cancelled()) return TypedLine{LineEnd::Interrupted, {}};
      pollfd ready{STDIN_FILENO, POLLIN, 0};
      const int polled = ::poll(&ready, 1, kTokenCheckMillis);
      if (polled < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::error_code(errno, std::system_category()).message());
      }
      // A timeout goes back to the token check, so a cancellation while nobody types is noticed
      // within about 100 ms instead of waiting for a key.
      if (polled == 0) continue;
      char byte = 0;
      const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(std::error_code(errno, std::system_category()).message());
      }
      // End of input hands over whatever was typed before it, possibly nothing.
      if (n == 0) return TypedLine{LineEnd::InputEnded, std::move(line.text)};
      if (byte == '\n') return line;
      // An interrupt character discards the part of the line already typed.
      if (byte == '\x03') return TypedLine{LineEnd::Interrupted, {}};
      line.text.push_back(byte);
    }
  };
}

// The reader keeps a reference to the stream, which must outlive it. The token is checked once,
// before getline, so a cancellation during the read has no effect until the next call.
LineReader stream_line_reader(std::istream& in) {
  return [&in](const zelvo_common::CancellationToken& cancel) -> std::expected<TypedLine, std::string> {
    if (cancel.is_cancelled()) return TypedLine{LineEnd::Interrupted, {}};
    std::string text;
    std::getline(in, text);
    // A line the input ended in before its line break counts as ended input.
    if (in.eof()) return TypedLine{LineEnd::InputEnded, std::move(text)};
    if (!in) return std::unexpected(std::string("cannot read the input"));
    if (text.find('\x03') != std::string::npos) return TypedLine{LineEnd::Interrupted, {}};
    return TypedLine{LineEnd::Line, std::move(text)};
  };
}

// Sets up the process's own terminal, line reader, bell and notice printer as defaults. The notice
// callback holds a copy of the console rather than a pointer to this object.
TurnPromptContext::TurnPromptContext(output::Console console_streams, zelvo_common::CancellationToken token,
                                     bool interactive_turn)
    : console(std::move(console_streams)),
      cancel(std::move(token)),
      interactive(interactive_turn),
      stdin_is_terminal(::isatty(STDIN_FILENO) == 1),
      stderr_is_terminal(::isatty(STDERR_FILENO) == 1),
      prompts(platform::terminal_prompts()),
      read_line(stdin_line_reader()),
      ring_bell(&zelvo_cli::ring_bell),
      print_notice([shown = console](std::string_view text, std::optional<output::Color> color, bool dim) {
        zelvo_cli::print_notice(shown, text, color, dim);
      }) {}

void render_tool_approval_request(const output::Console& console, std::string_view tool_name,
                                  const nlohmann::ordered_json& arguments, const std::optional<std::string>& prompt) {
  const auto& paint = console.err_paint;
  std::string text = "\n";
  if (prompt) {
    text += "  " + paint("Provider-provided approval notice", output::kBold) + "\n";
    // Text is passed through terminal_safe_text before it is painted, so that the styling is added
    // afterwards and does not go through that conversion. Working line by line also lets each line
    // carry the indentation.
    for (const auto piece : split_lines(*prompt)) text += "    " + paint(output::terminal_safe_text(piece), output::kDim) + "\n";
    text += "\n";
  }
  text += "  " + paint("Tool approval request", output::kBold) + "\n";
  // The ordered object keeps tool_name ahead of arguments in the printed JSON.
  nlohmann::ordered_json shown = nlohmann::ordered_json::object();
  shown["tool_name"] = std::string(tool_name);
  shown["arguments"] = arguments;
  // Text that is not UTF-8 is shown with replacement characters rather than failing the prompt.
  const std::string json = shown.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  for (const auto line : split_lines(json)) text += "    " + paint(output::terminal_safe_text(line), output::kDim) + "\n";
  text += "\n";
  // The request is built as one string and written in a single call.
  output::write_stderr(text);
}

boost::asio::awaitable<std::expected<pt::Permission, CliError>> prompt_tool_confirmation(
    const pt::ToolConfirmationData& request, TurnPromptContext& turn) {
  // The indicator is taken down before the bell and the request, so it does not mix with the
  // question.
  output::hide_thinking();
  if (turn.ring_bell) turn.ring_bell();
  render_tool_approval_request(turn.console, request.tool_name, request.arguments, request.prompt);
  std::string question = request.prompt ? "Do you allow this tool call?"
                                        : "Pelloran would like to call the above tool, do you allow?";
  // The question and choices are moved into the lambda, so the blocking call has its own data and
  // does not refer back to the request.
  auto ask = [prompts = turn.prompts, question = std::move(question), items = confirmation_items(request.prompt.has_value())]() {
    return prompts->select(question, items);
  };
  auto answer = co_await zelvo_common::run_blocking(std::move(ask));
  if (!answer) {
    // Interrupting the question is an answer, Cancel; any other prompt failure is returned as an
    // error.
    if (answer.error() == platform::kPromptInterrupted) co_return pt::Permission::Cancel;
    co_return std::unexpected(CliError(std::move(answer.error())));
  }
  co_return permission_of(*answer);
}

// Returns Continue for an allowed call and also for a denied one, since the agent carries on after
// a denial. Only Cancel leads to EndTurn.
boost::asio::awaitable<PromptStepResult> confirm_tool_call(CliSession& session, const pt::ToolConfirmationData& request,
                                                           TurnPromptContext& turn) {
  pt::Permission permission = pt::Permission::AllowOnce;
  if (turn.interactive) {
    auto chosen = co_await prompt_tool_confirmation(request, turn);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    permission = *chosen;
    if (permission == pt::Permission::Cancel && turn.print_notice)
      turn.print_notice("Tool call cancelled. Returning to chat...", output::Color::Yellow, true);
  } else {
    if (auto refused = headless_refusal(session)) {
      // A refused headless turn is stopped and drained before the error is returned, and no
      // decision is submitted for the call.
      turn.cancel.cancel();
      co_await drain(turn);
      co_return std::unexpected(std::move(*refused));
    }
    zelvo_common::log_target("zelvo_cli::session")->warn("Tool confirmation required in non-interactive mode, auto-allowing");
  }

  // Cancel is submitted like any other decision, and before the token is cancelled below.
  auto submitted = co_await agents::submit_tool_confirmation(confirmation_services(session), session.session_id,
                                                             request.id, permission);
  if (!submitted) co_return std::unexpected(CliError(submitted.error().message));
  if (permission != pt::Permission::Cancel) co_return PromptStep::Continue;

  turn.cancel.cancel();
  co_await drain(turn);
  // Checked after the drain, because the rest of the turn may have added the answer by then;
  // adding another would give the same call two responses.
  if (!has_tool_response_for(session.messages, request.id)) {
    auto response = cancelled_call_response(request.id);
    // The store comes first, so if it fails session.messages does not gain an answer that was not
    // saved.
    auto stored = co_await zelvo::session::add_message(*session.agent->store, session.session_id, response);
    if (!stored) co_return std::unexpected(CliError(stored.error().display()));
    pt::accumulate_message(session.messages, std::move(response));
  }
  co_return PromptStep::EndTurn;
}

}  // namespace zelvo_cli
