#include "zelvo-cli/session/turn.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <utility>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zelvo-cli/session/output/message_render.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/message_json.hpp"
#include "zelvo/agents/services/turn_start.hpp"
#include "zelvo/agents/tool_confirmation_answers.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/zelvo_mode.hpp"
#include "zelvo/hooks/plugin_hooks.hpp"
#include "zelvo/session/session_usage.hpp"

namespace zelvo_cli {

namespace pt = zelvo_provider_types;
namespace agents = zelvo::agents;

namespace {

constexpr std::string_view kCorrectionReply = "Yes — what would you like me to do?";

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

// After an interrupted or failed turn the conversation copy must end where the model can go on:
// open tool requests get error answers, a dangling user message is taken back.
void repair_interrupted_turn(CliSession& session, bool interrupt, const output::Console& console) {
  if (interrupt) {
    std::unique_lock lock(session.completion_cache->lock);
    session.completion_cache->cache.hint = HintState::Interrupted;
  }
  auto reply = [&] {
    auto answer = pt::with_text(pt::new_assistant_message(), kCorrectionReply);
    session.messages.push_back(answer);
    output::render_message(console, answer, session.debug);
  };
  auto& messages = session.messages;
  if (!messages.empty() && messages.back().role == pt::Role::Assistant) {
    std::vector<std::string> open;
    for (const auto& item : messages.back().content)
      if (const auto* request = std::get_if<pt::ToolRequest>(&item)) open.push_back(request->id);
    if (!open.empty()) {
      auto answers = pt::new_user_message();
      for (const auto& id : open) {
        pt::mcp::ErrorData error;
        error.code = -32603;
        error.message = interrupt ? "Interrupted by the user to make a correction"
                                  : "An uncaught error happened during tool use";
        answers.content.emplace_back(pt::ToolResponse{id, std::unexpected(std::move(error)), std::nullopt});
      }
      pt::accumulate_message(messages, std::move(answers));
      reply();
      return;
    }
  }
  while (!messages.empty() && messages.back().metadata.turn_context) messages.pop_back();
  if (messages.empty() || messages.back().role != pt::Role::User || messages.back().content.empty()) return;
  if (!std::holds_alternative<pt::ToolResponse>(messages.back().content.front())) messages.pop_back();
  reply();
}

std::optional<CliError> turn_outcome(bool interactive, bool cancelled, std::optional<CliError> stored_error,
                                     const CliSession& session) {
  if (interactive) return std::nullopt;
  if (stored_error) return stored_error;
  if (cancelled) return CliError("Headless run interrupted");
  if (!session.messages.empty())
    for (const auto& item : session.messages.back().content)
      if (const auto* error = std::get_if<pt::ErrorContent>(&item)) return CliError(error->message);
  return std::nullopt;
}

boost::asio::awaitable<JsonOutputMetadata> usage_metadata(CliSession& session) {
  JsonOutputMetadata metadata;
  auto totals = co_await zelvo::session::session_usage_tree(*session.agent->store, session.session_id);
  if (totals) {
    metadata.usage = output::TurnUsageTotals{totals->usage.total_tokens,
                                             totals->usage.input_tokens,
                                             totals->usage.output_tokens,
                                             totals->usage.cache_read_input_tokens,
                                             totals->usage.cache_write_input_tokens,
                                             totals->cost};
  }
  co_return metadata;
}

agents::ToolConfirmationServices confirmation_services(const CliSession& session) {
  auto services = session.agent;
  agents::SessionProviderLookup lookup = [services](std::string session_id)
      -> boost::asio::awaitable<agents::AgentResult<std::shared_ptr<pt::Provider>>> {
    auto provider = co_await agents::ensure_session_provider(*services->provider_manager, std::move(session_id));
    co_return provider;
  };
  return agents::ToolConfirmationServices{services->store, services->runtime->confirmations(),
                                          services->action_required, std::move(lookup)};
}

// What a headless turn answers a tool confirmation with: the configured approval mode decides, as
// nobody is at the terminal to ask.
boost::asio::awaitable<std::optional<CliError>> answer_headless_confirmation(CliSession& session,
                                                                             const pt::ToolConfirmationData& asked,
                                                                             const zelvo_common::CancellationToken& cancel) {
  auto mode = zelvo::config::get_zelvo_mode(session.agent->provider_manager->config());
  if (mode && (*mode == zelvo::config::ZelvoMode::Approve || *mode == zelvo::config::ZelvoMode::SmartApprove)) {
    cancel.cancel();
    co_return CliError("Tool approval required in non-interactive mode with ZelvoMode::" +
                       std::string(zelvo::config::serialize_zelvo_mode(*mode)) +
                       ". This is an invalid configuration — Approve/SmartApprove modes require an interactive "
                       "terminal. Use ZelvoMode::Auto for headless sessions.");
  }
  zelvo_common::log_target("zelvo_cli::session")->warn("Tool confirmation required in non-interactive mode, auto-allowing");
  auto submitted = co_await agents::submit_tool_confirmation(confirmation_services(session), session.session_id,
                                                             asked.id, pt::Permission::AllowOnce);
  if (!submitted) co_return CliError(submitted.error().message);
  co_return std::nullopt;
}

// After a cancel the turn winds down on its own: the rest of its stream is read without showing
// anything, its messages kept in the conversation copy (requests for the user dropped).
boost::asio::awaitable<void> drain_after_cancel(agents::ReplyStream& stream, CliSession& session) {
  while (true) {
    auto item = co_await stream.next();
    if (!item) break;
    if (!*item) continue;
    if (auto* message_event = std::get_if<zelvo::session::MessageEvent>(&**item)) {
      if (!find_tool_confirmation(message_event->message) && !find_elicitation_request(message_event->message))
        pt::accumulate_message(session.messages, std::move(message_event->message));
    } else if (auto* replaced = std::get_if<zelvo::session::HistoryReplacedEvent>(&**item)) {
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

}  // namespace

void print_turn_stats(const output::Console& console, std::chrono::steady_clock::time_point started,
                      std::optional<std::chrono::steady_clock::time_point> first_token,
                      const std::optional<zelvo::session::InferenceUsage>& last_usage) {
  std::optional<std::int64_t> tokens;
  if (last_usage && last_usage->usage.output_tokens && *last_usage->usage.output_tokens >= 0)
    tokens = *last_usage->usage.output_tokens;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto& err = console.err;
  err << "\nStats:\n";
  if (first_token)
    err << "  Time to first token: " << two_decimals(std::chrono::duration<double>(*first_token - started).count())
        << "s\n";
  else
    err << "  Time to first token: unavailable\n";
  if (tokens) {
    const double rate = seconds > 0 ? static_cast<double>(*tokens) / seconds : 0.0;
    err << "  Tokens/sec: " << two_decimals(rate) << "\n";
    err << "  Output tokens: " << *tokens << "\n";
  } else {
    err << "  Tokens/sec: unavailable\n";
  }
  err.flush();
}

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

boost::asio::awaitable<CliResult> process_agent_response(CliSession& session, zelvo_common::CancellationToken cancel,
                                                         bool interactive, const output::Console& console) {
  const bool json = session.output_format == "json";
  if (session.output_format == "stream-json") {
    co_return std::unexpected(CliError("the stream-json output format is not available in this build"));
  }
  if (session.messages.empty()) co_return std::unexpected(CliError("No user message"));

  // Ctrl+C cancels the turn while it runs.
  auto executor = co_await boost::asio::this_coro::executor;
  auto interrupt = std::make_shared<boost::asio::signal_set>(executor, SIGINT);
  interrupt->async_wait([cancel](const boost::system::error_code& ec, int) {
    if (!ec) cancel.cancel();
  });
  struct StopWatching {
    std::shared_ptr<boost::asio::signal_set> set;
    ~StopWatching() {
      boost::system::error_code ignored;
      set->cancel(ignored);
    }
  } stop_watching{interrupt};

  auto started = co_await zelvo_common::session_context_scope(session.session_id,
                                                              start_reply(session, session.messages.back(), cancel));
  if (!started) co_return std::unexpected(CliError(started.error().message));
  auto stream = agents::reply_event_filter(std::move(*started));
  const auto turn_started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> first_token;
  std::optional<zelvo::session::InferenceUsage> last_usage;

  std::optional<CliError> stored_error;
  while (true) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!*item) {
      const std::string text = item->error().message;
      console.err << "Error: " << text << "\n";
      console.err.flush();
      cancel.cancel();
      stream.reset();
      repair_interrupted_turn(session, false, console);
      output::render_cli_error(console,
                               "The error above was an exception we were not able to handle.\n"
                               "These errors are often related to connection or authentication\n"
                               "We've removed the conversation up to the most recent user message\n"
                               "- depending on the error you may be able to continue");
      stored_error = CliError(text);
      break;
    }
    auto& event = **item;
    if (auto* message_event = std::get_if<zelvo::session::MessageEvent>(&event)) {
      auto& message = message_event->message;
      if (!first_token && has_visible_text(message)) first_token = std::chrono::steady_clock::now();
      if (const auto* asked = find_tool_confirmation(message)) {
        if (interactive) {
          co_return std::unexpected(CliError("asking for tool confirmations in the terminal is not available in this build"));
        }
        auto refused = co_await answer_headless_confirmation(session, *asked, cancel);
        if (refused) {
          co_await drain_after_cancel(*stream, session);
          co_return std::unexpected(std::move(*refused));
        }
        continue;
      }
      if (find_elicitation_request(message)) {
        zelvo_common::log_target("zelvo_cli::session")->warn("Elicitation requested in non-interactive mode, cancelling");
        cancel.cancel();
        co_await drain_after_cancel(*stream, session);
        co_return std::unexpected(
            CliError("Elicitation requested but no interactive terminal is available to collect user input"));
      }
      pt::accumulate_message(session.messages, message);
      if (!json) output::render_message_streaming(console, message, session.debug);
    } else if (auto* replaced = std::get_if<zelvo::session::HistoryReplacedEvent>(&event)) {
      session.messages = replaced->conversation;
    } else if (auto* usage = std::get_if<zelvo::session::UsageUpdateEvent>(&event)) {
      last_usage = usage->usage;
    }
  }
  if (!stored_error && cancel.is_cancelled()) repair_interrupted_turn(session, true, console);

  auto outcome = turn_outcome(interactive, cancel.is_cancelled(), std::move(stored_error), session);
  if (json) {
    auto metadata = co_await usage_metadata(session);
    metadata.status = outcome ? "error" : "completed";
    console.out << write_json_output(visible_messages_merged(session.messages), metadata) << "\n";
    console.out.flush();
  } else {
    console.out << "\n";
    console.out.flush();
    if (session.show_stats) print_turn_stats(console, turn_started, first_token, last_usage);
  }
  if (outcome) co_return std::unexpected(std::move(*outcome));
  co_return CliResult{};
}

boost::asio::awaitable<CliResult> process_message(CliSession& session, pt::Message message,
                                                  zelvo_common::CancellationToken cancel, bool interactive,
                                                  const output::Console& console) {
  auto loaded = co_await await_extension_loading(session, interactive, console);
  if (!loaded) co_return loaded;
  pt::accumulate_message(session.messages, std::move(message));
  auto result = co_await process_agent_response(session, cancel, interactive, console);
  co_return result;
}

boost::asio::awaitable<CliResult> headless(CliSession& session, std::string prompt, const output::Console& console) {
  auto message = pt::with_text(pt::new_user_message(), prompt);
  zelvo_common::CancellationToken cancel;
  auto result = co_await process_message(session, std::move(message), cancel, false, console);
  if (const auto& hooks = session.agent->plugin_hooks; hooks && hooks->has_rules(zelvo::hooks::HookEvent::SessionEnd)) {
    co_await hooks->run_hook_event(zelvo::hooks::HookContext::for_event(zelvo::hooks::HookEvent::SessionEnd,
                                                                        session.session_id));
  }
  co_return result;
}

}  // namespace zelvo_cli
