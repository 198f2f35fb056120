/*
 * Opens sessions for a client, by creating, loading or forking one, and pairs the answer with
 * notifications that follow it. Creation is spelled out here: the working directory and the
 * request's meta are checked, the session is stored and configured, its agent is restored, and the
 * answer is built from the session as then reloaded. A failure once the session is stored deletes
 * it again, while an earlier one has nothing to undo. Loading and forking leave their steps to
 * other functions and share only the ending, which attaches the setup notifications to a
 * successful answer and none to an error.
 */
#include <filesystem>

#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/dispatch/request_meta.hpp"
#include "zelvo/acp/server/dispatch/session_work.hpp"
#include "zelvo/acp/server/new_session/new_session_setup.hpp"
#include "zelvo/acp/server/working_dir.hpp"
#include "zelvo/acp/server/config_options.hpp"
#include "zelvo/acp/server/fork_session/fork_session.hpp"
#include "zelvo/acp/server/load_session/load_session.hpp"
#include "zelvo/acp/server/session_agents.hpp"
#include "zelvo/acp/server/session_meta.hpp"
#include "zelvo/acp/server/setup_notifications.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/session_release.hpp"
#include "zelvo/config/zelvo_mode.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_deletion.hpp"
#include "zelvo/acp/server/log_targets.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

// The session's type from `hidden`, else `client`, of the request's `_meta`.
MetaResult<session::SessionType> read_new_session_type(const std::optional<Json>& meta) {
  // The order decides which error is reported: a "hidden" of the wrong type is refused before
  // "client" is looked at.
  auto hidden = meta_bool(meta, "hidden");
  if (!hidden) return std::unexpected(std::move(hidden.error()));
  // A true "hidden" settles the type without reading "client", so {"hidden": true, "client": 5}
  // gives Hidden and no error, while {"hidden": false, "client": 5} is refused.
  if (hidden->value_or(false)) return session::SessionType::Hidden;
  auto client = meta_string(meta, "client");
  if (!client) return std::unexpected(std::move(client.error()));
  // Only the presence of "client" counts, not its text: a string makes the session User, a null or
  // missing key makes it Acp.
  return *client ? session::SessionType::User : session::SessionType::Acp;
}

// What the rest of the request's `_meta` says of the new session, read after its recipe.
struct NewSessionMeta {
  // Trimmed, and none when the client gave no title or a blank one; new_session_steps also clears
  // it when the recipe brings its own.
  std::optional<std::string> title;
  std::optional<std::string> project_id;
  std::vector<std::pair<std::string, std::string>> tags;
};

// Stops at the first key that is wrong, in the order title, project, tags, and returns that key's
// error; nothing read before it is kept.
MetaResult<NewSessionMeta> read_new_session_meta(const std::optional<Json>& meta) {
  NewSessionMeta read;
  auto title = meta_string(meta, "sessionTitle");
  if (!title) return std::unexpected(std::move(title.error()));
  if (*title) {
    // "  Plan  " becomes "Plan", while a title of spaces alone stays unset, so the session falls
    // back to the default name instead of showing a blank one.
    auto trimmed = zelvo_common::trim_whitespace(**title);
    if (!trimmed.empty()) read.title = std::string(trimmed);
  }
  auto project = meta_string(meta, "projectId");
  if (!project) return std::unexpected(std::move(project.error()));
  // Unlike the title, the project id is taken as sent, without trimming.
  read.project_id = std::move(*project);
  auto tags = meta_tags(meta);
  if (!tags) return std::unexpected(std::move(tags.error()));
  read.tags = std::move(*tags);
  return read;
}

// A session made by a new-session work that failed later goes again.
boost::asio::awaitable<void> clean_up_new_session(agents::AgentServices& services, std::string session_id) {
  // A failed deletion is logged and does not stop the release below, so the session's services are
  // let go either way. The caller then still answers with the error that made the clean-up
  // necessary.
  auto deleted = co_await session::delete_session(*services.store, session_id);
  if (!deleted) {
    new_session_log()->warn("Failed to delete session during new-session cleanup session_id={} error={}", session_id,
                       deleted.error().display());
  }
  co_await agents::release_session_locked(services, session_id);
}

// The warnings of a setup that failed after the answer.
constexpr std::string_view kSetupWarning = "Failed to send ACP session setup notifications";
// A text of its own lets the log tell a failed setup after a fork from one after a new or loaded
// session.
constexpr std::string_view kForkSetupWarning = "Failed to send ACP forked session setup notifications";

// After the answer: the usage and command notifications of the session. A failure is only logged;
// the session stays open.
boost::asio::awaitable<void> send_session_setup(std::shared_ptr<AcpServer> agent, ConnectionContext connection,
                                                std::string session_id, std::string_view warning) {
  // The snapshot is loaded when the follow-up runs, so it shows the session as it is after the
  // answer and not as it was when the answer was built.
  auto snapshot = co_await load_setup_snapshot(agent, session_id);
  if (!snapshot) {
    dispatch_log()->warn("{} session_id={} error={}", warning, session_id, snapshot.error().display());
    co_return;
  }
  bool custom = AcpServer::flag(agent->supports_custom_notifications);
  auto sent = co_await send_setup_notifications(std::move(connection), std::move(snapshot->session),
                                                std::move(snapshot->usage_totals), snapshot->context_limit, custom);
  if (!sent) dispatch_log()->warn("{} session_id={} error={}", warning, session_id, sent.error().display());
}

// The opening work's end: its answer, followed by the session's setup when it succeeded.
template <class Answer>
NotifyingWorkResult<Answer> answer_then_set_up(AcpResult<Answer> outcome, std::shared_ptr<AcpServer> agent,
                                               ConnectionContext connection, std::string session_id,
                                               std::string_view warning) {
  // The work's own result, success or error, becomes the value of the outer expected. The outer
  // error is kept for a lost transport, which this function never reports.
  NotifyingWorkResult<Answer> result{std::move(outcome), nullptr};
  // The arrow reaches through the outer expected to the work's result. Testing result.outcome
  // itself would be true for a failed work too, and would send a setup for a session that did not
  // open.
  if (result.outcome->has_value()) {
    // The captures are copies because the callback runs after this function has returned; the
    // shared pointer keeps the server alive until then. The warning is only a view, so callers
    // must pass text that outlives the work, as the two constants do.
    result.after_answer = [agent, connection, session_id, warning] {
      return send_session_setup(agent, connection, session_id, warning);
    };
  }
  return result;
}

// What the new session answers once it is set up: its agent restored on this connection, its
// options and its meta.
boost::asio::awaitable<AcpResult<zelvo_acp::NewSessionResponse>> open_new_session(std::shared_ptr<AcpServer> agent,
                                                                                 ConnectionContext connection,
                                                                                 std::string session_id) {
  // The restore below takes over this copy of the session, so it cannot be used for the answer.
  auto reloaded = co_await reload_session(agent, session_id);
  if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
  auto results = co_await restore_loaded_session_agent(agent, connection, std::move(*reloaded));
  if (!results) co_return std::unexpected(std::move(results.error()));
  // Read a second time so that the options and the meta describe the session as the restore left
  // it.
  auto session = co_await reload_session(agent, session_id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto effort = co_await session_thinking_effort_state(agent->services(), *session);
  auto options = co_await build_session_config_options(agent, *session, std::move(effort));
  if (!options) co_return std::unexpected(std::move(options.error()));
  zelvo_acp::NewSessionResponse response;
  response.session_id = session->id;
  response.modes = std::move(options->modes);
  // With no options the field stays unset, so the answer carries none instead of an empty list.
  if (!options->config_options.empty()) response.config_options = std::move(options->config_options);
  response.meta = build_load_session_meta(*session, *results);
  co_return response;
}

// The refusals up to create_session return directly, since no session is stored yet. From there on
// an error must pass through the clean-up at the end, so a new step after the creation should set
// the result and not return early.
boost::asio::awaitable<AcpResult<zelvo_acp::NewSessionResponse>> new_session_steps(std::shared_ptr<AcpServer> agent,
                                                                                  zelvo_acp::NewSessionRequest request,
                                                                                  ConnectionContext connection) {
  // A path in the server's configuration wins over the client's: with /srv/a configured and a cwd
  // of /home/b the session works in /srv/a. Only the chosen directory is validated, so a bad cwd
  // goes unnoticed when it is overridden.
  std::filesystem::path working_dir = agent->config().path ? *agent->config().path : std::filesystem::path(request.cwd);
  auto valid = validate_working_dir(working_dir);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  auto type = read_new_session_type(request.meta);
  if (!type) co_return std::unexpected(std::move(type.error()));
  auto mode = config::get_zelvo_mode().value_or(config::ZelvoMode::Auto);
  // The recipe is resolved between the two readings of the meta, so a recipe error is reported
  // before a wrong "projectId" but after a wrong "hidden".
  auto recipe = co_await resolve_new_session_recipe(agent, request.meta);
  if (!recipe) co_return std::unexpected(std::move(recipe.error()));
  auto meta = read_new_session_meta(request.meta);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  // The client's title gives way to a recipe that has a title of its own.
  if (*recipe && !zelvo_common::trim_whitespace((*recipe)->recipe.title).empty()) meta->title.reset();

  // Copied before the title is moved into the settings below. When a recipe title displaced the
  // client's, the session is created as "New Chat" and the settings carry no title.
  std::string name = meta->title.value_or("New Chat");
  NewSessionSettings settings;
  settings.recipe = std::move(*recipe);
  settings.title = std::move(meta->title);
  settings.project_id = std::move(meta->project_id);
  settings.tags = std::move(meta->tags);

  auto& services = agent->services();
  auto created = co_await session::create_session(*services.store, working_dir, std::move(name), *type, mode);
  if (!created) {
    co_return std::unexpected(internal_error(Json(with_context("Failed to create session", created.error().display()))));
  }
  // Kept apart because the created session is moved into the configuration, while the id is still
  // needed to open the session or clean it up.
  std::string session_id = created->id;
  auto set_up = co_await configure_new_session(agent, connection, std::move(*created), std::move(request), std::move(settings));
  // Starts as an error, since a default-made result would count as a success; both branches below
  // replace it.
  AcpResult<zelvo_acp::NewSessionResponse> opened = std::unexpected(ErrorObject{});
  if (set_up) {
    opened = co_await open_new_session(agent, connection, session_id);
  } else {
    opened = std::unexpected(std::move(set_up.error()));
  }
  // Covers a failed configuration and a failed opening alike. The clean-up returns nothing, so the
  // first error is what the client gets.
  if (!opened) co_await clean_up_new_session(services, session_id);
  co_return opened;
}

}  // namespace

// The id is read before the outcome is moved on. A failure has no id, and the empty one passed
// then is not used, because no follow-up is attached to an error.
boost::asio::awaitable<NotifyingWorkResult<zelvo_acp::NewSessionResponse>> new_session_work(
    std::shared_ptr<AcpServer> agent, zelvo_acp::NewSessionRequest request, ConnectionContext connection) {
  auto outcome = co_await new_session_steps(agent, std::move(request), connection);
  std::string session_id = outcome ? outcome->session_id : std::string();
  co_return answer_then_set_up(std::move(outcome), agent, connection, std::move(session_id), kSetupWarning);
}

// The id comes from the request and is copied before the request is moved, so that a failed load
// can be logged with it; the error is still passed on as the answer.
boost::asio::awaitable<NotifyingWorkResult<zelvo_acp::LoadSessionResponse>> load_session_work(
    std::shared_ptr<AcpServer> agent, zelvo_acp::LoadSessionRequest request, ConnectionContext connection) {
  std::string session_id = request.session_id;
  auto outcome = co_await load_session(agent, connection, std::move(request));
  if (!outcome) {
    server_log()->error("ACP load_session failed session_id={} error={}", session_id, outcome.error().display());
  }
  co_return answer_then_set_up(std::move(outcome), agent, connection, std::move(session_id), kSetupWarning);
}

// The id comes from the answer and not from the request, so that the setup goes to the session the
// fork made.
boost::asio::awaitable<NotifyingWorkResult<zelvo_acp::ForkSessionResponse>> fork_session_work(
    std::shared_ptr<AcpServer> agent, zelvo_acp::ForkSessionRequest request, ConnectionContext connection) {
  auto outcome = co_await fork_session(agent, connection, std::move(request));
  std::string session_id = outcome ? outcome->session_id : std::string();
  co_return answer_then_set_up(std::move(outcome), agent, connection, std::move(session_id), kForkSetupWarning);
}

}  // namespace zelvo::acp
