/*
 * Reopens a stored session in a fixed order: checks and refreshes the record, replays the history,
 * restores the agent and provider, then resumes interrupted tool work and answers. A single
 * session record is passed along and replaced several times, by the refresh, by a rendered recipe
 * and by a last read without the conversation. Whatever needs the messages must therefore run
 * before that last read. Each step returns its error at once, so the checks that can refuse the
 * request cheaply stand before the first message reaches the client.
 */
#include "zelvo/acp/server/load_session/load_session.hpp"

#include <filesystem>
#include <map>
#include <variant>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/client_mcp_servers.hpp"
#include "zelvo/acp/server/config_options.hpp"
#include "zelvo/acp/server/load_session/interrupted_work.hpp"
#include "zelvo/acp/server/load_session/provider_resume.hpp"
#include "zelvo/acp/server/load_session/replay.hpp"
#include "zelvo/acp/server/session_agents.hpp"
#include "zelvo/acp/server/session_meta.hpp"
#include "zelvo/acp/server/working_dir.hpp"
#include "zelvo/agents/active_runs.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/recipe/local_recipes.hpp"
#include "zelvo/recipe/recipe.hpp"
#include "zelvo/recipe/recipe_render.hpp"
#include "zelvo/session/session_update.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/acp/server/log_targets.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

boost::asio::awaitable<AcpResult<void>> load_session_recipe(std::shared_ptr<AcpServer> server,
                                                            session::Session& session) {
  if (!session.recipe || session.schedule_id || session.session_type == session::SessionType::Scheduled) {
    co_return AcpResult<void>{};
  }
  // Searching the recipe's JSON text covers each of its fields at once. JSON syntax itself never
  // puts "{{" or "{%" together, since an object opens with a quoted key or closes, so a match
  // comes from inside a string, as in "Review {{ file }}". A recipe stored without markers leaves
  // here on later loads.
  const std::string text = zelvo_common::to_json_value(*session.recipe).dump();
  if (text.find("{{") == std::string::npos && text.find("{%") == std::string::npos) co_return AcpResult<void>{};
  // A session with no stored values renders with an empty map, so a parameter that needs one is
  // reported as missing below instead of being skipped.
  const auto values = session.user_recipe_values.value_or(std::map<std::string, std::string>{});
  auto outcome = recipe::render_recipe_with_values(*session.recipe, recipe::default_recipe_dir(true), values);
  if (const auto* missing = std::get_if<recipe::MissingParameters>(&outcome)) {
    std::string keys;
    // The separator goes before each key but the first: "branch" and "file" give "branch, file".
    for (const auto& key : missing->keys) keys += (keys.empty() ? "" : ", ") + key;
    co_return std::unexpected(invalid_params(Json("recipe: missing required parameters: " + keys)));
  }
  if (const auto* failed = std::get_if<recipe::RenderFailure>(&outcome)) {
    co_return std::unexpected(invalid_params(Json("recipe: " + failed->message)));
  }
  auto& services = server->services();
  auto update = session::new_session_update(services.store, session.id);
  // std::get throws if the variant holds another alternative, so both failure cases above must
  // have returned first.
  update = session::session_update_recipe(std::move(update), std::get<recipe::Recipe>(std::move(outcome)));
  auto stored = co_await session::store_apply_session_update(*services.store, std::move(update));
  if (!stored) co_return std::unexpected(internal_error(Json(with_context("Failed to update session", stored.error().message))));
  auto reloaded = co_await reload_session(server, session.id);
  if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
  // The caller's record is replaced whole, and the replay and the search for interrupted work then
  // read the conversation of this new one.
  session = std::move(*reloaded);
  co_return AcpResult<void>{};
}

ErrorObject to_acp_provider_error(const agents::AgentError& error, std::string_view context) {
  // Tested first, since the general answer below would hide from the client that signing in is
  // what helps.
  if (is_auth_required_error(error)) return authentication_required();
  // A missing key would answer {"reason": "provider_auth_required", "env": ...}; provider creation
  // hands its failures on as text, so no key name reaches this point.
  return internal_error(Json(with_context(context, error.message)));
}

boost::asio::awaitable<AcpResult<zelvo_acp::LoadSessionResponse>> load_session(std::shared_ptr<AcpServer> server,
                                                                              zelvo_jsonrpc::ConnectionContext client,
                                                                              zelvo_acp::LoadSessionRequest request) {
  // The level is checked first so that the request is not encoded for a message nobody logs.
  if (auto log = load_log(); log->should_log(spdlog::level::debug)) {
    log->debug("load session request args={}", zelvo_acp::encode(request).dump());
  }
  const std::string session_id = request.session_id;
  auto& services = server->services();

  auto stored = co_await session::get_session(*services.store, session_id, true);
  if (!stored) co_return std::unexpected(session_not_found(session_id));
  // Checked ahead of the refresh, which takes the directory over, so a refused path changes
  // nothing in the session.
  auto valid = validate_working_dir(std::filesystem::path(request.cwd));
  if (!valid) co_return std::unexpected(std::move(valid.error()));

  auto refreshed = co_await refresh_client_mcp_servers(server, std::move(*stored), request.cwd,
                                                       std::move(request.mcp_servers));
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  session::Session session = std::move(*refreshed);
  // Rendered before the replay: a recipe that fails ends the load while the client has received no
  // history yet.
  auto rendered = co_await load_session_recipe(server, session);
  if (!rendered) co_return std::unexpected(std::move(rendered.error()));

  const bool custom = AcpServer::flag(server->supports_custom_notifications);
  const bool enrichment = AcpServer::flag(server->supports_tool_call_label_enrichment);
  auto skipped = co_await replay_conversation(client, session, custom, enrichment, replay_tail_of(request.meta));
  if (!skipped) co_return std::unexpected(std::move(skipped.error()));
  // Worked out now because the session is later replaced by a record read without its
  // conversation, in which no interrupted work could be found.
  auto interrupted = interrupted_tool_work(session.conversation);

  auto restored = co_await restore_loaded_session_agent(server, client, session);
  if (!restored) co_return std::unexpected(std::move(restored.error()));
  auto provider = co_await agents::ensure_session_provider(*services.provider_manager, session.id);
  if (!provider) {
    co_return std::unexpected(to_acp_provider_error(provider.error(), "Failed to get provider while loading ACP session"));
  }
  co_await resume_provider_session(*provider, session.conversation);

  // Picks up what the restore and the provider setup may have stored, so that the options and
  // metadata describe the current record. The messages are left out because nothing below reads
  // them.
  auto reread = co_await session::get_session(*services.store, session_id, false);
  if (!reread) {
    co_return std::unexpected(internal_error(Json(with_context("Failed to reload session", reread.error().message))));
  }
  session = std::move(*reread);
  auto effort = co_await session_thinking_effort_state(services, session);
  auto options = co_await build_session_config_options(server, session, std::move(effort));
  if (!options) co_return std::unexpected(std::move(options.error()));
  Json meta = build_load_session_meta(session, *restored);
  // Sent only when something was left out: a replay that starts at index 6 reports 6, and a full
  // one has no such key.
  if (*skipped > 0) meta["replaySkipped"] = *skipped;

  // The session is open on this connection again before its interrupted work resumes, since the
  // resumed run must find it; a failed resume closes it again.
  bool was_closed = false;
  {
    // The guard lives only in this block. Held any longer, it would block other users of the set
    // during the resume, and this coroutine itself when it locks again after a failure.
    auto guard = co_await server->sessions_mutex.lock();
    // erase returns 1 only if the session was marked closed, so a failed resume puts back a mark
    // that was there and does not close a session that was open.
    was_closed = server->closed_sessions.erase(session_id) > 0;
  }
  const bool running = services.runtime->active_runs()->current_id(session_id).has_value();
  // A run that is already active keeps the session to itself, and a sub-agent's session is loaded
  // without resuming its tool work.
  if (!running && session.session_type != session::SessionType::SubAgent && interrupted.resume) {
    auto resumed = co_await resume_interrupted_run(server, client, session_id, std::move(interrupted.pending));
    if (!resumed) {
      if (was_closed) {
        auto guard = co_await server->sessions_mutex.lock();
        server->closed_sessions.insert(session_id);
      }
      co_return std::unexpected(std::move(resumed.error()));
    }
  }

  zelvo_acp::LoadSessionResponse response;
  response.modes = std::move(options->modes);
  // An empty list leaves the field unset instead of sending an empty array.
  if (!options->config_options.empty()) response.config_options = std::move(options->config_options);
  response.meta = std::move(meta);
  co_return response;
}

}  // namespace zelvo::acp
