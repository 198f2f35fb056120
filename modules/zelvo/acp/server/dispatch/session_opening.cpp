#include <filesystem>

#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/dispatch/request_meta.hpp"
#include "zelvo/acp/server/dispatch/session_work.hpp"
#include "zelvo/acp/server/new_session/new_session_setup.hpp"
#include "zelvo/acp/server/working_dir.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/session_release.hpp"
#include "zelvo/config/zelvo_mode.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_deletion.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> server_log() { return zelvo_common::log_target("zelvo::acp::server"); }

// What the request's `_meta` says of the new session.
struct NewSessionMeta {
  session::SessionType type = session::SessionType::Acp;
  std::optional<std::string> recipe_deeplink;
  std::optional<std::string> recipe_id;
  std::optional<std::string> title;
  std::optional<std::string> project_id;
  std::vector<std::pair<std::string, std::string>> tags;
};

MetaResult<NewSessionMeta> read_new_session_meta(const std::optional<Json>& meta) {
  NewSessionMeta read;
  auto hidden = meta_bool(meta, "hidden");
  if (!hidden) return std::unexpected(std::move(hidden.error()));
  if (hidden->value_or(false)) {
    read.type = session::SessionType::Hidden;
  } else {
    auto client = meta_string(meta, "client");
    if (!client) return std::unexpected(std::move(client.error()));
    if (*client) read.type = session::SessionType::User;
  }
  auto deeplink = meta_string(meta, "recipeDeeplink");
  if (!deeplink) return std::unexpected(std::move(deeplink.error()));
  read.recipe_deeplink = std::move(*deeplink);
  if (!read.recipe_deeplink) {
    auto id = meta_string(meta, "recipeId");
    if (!id) return std::unexpected(std::move(id.error()));
    read.recipe_id = std::move(*id);
  }
  auto title = meta_string(meta, "sessionTitle");
  if (!title) return std::unexpected(std::move(title.error()));
  if (*title) {
    auto trimmed = zelvo_common::trim_whitespace(**title);
    if (!trimmed.empty()) read.title = std::string(trimmed);
  }
  auto project = meta_string(meta, "projectId");
  if (!project) return std::unexpected(std::move(project.error()));
  read.project_id = std::move(*project);
  auto tags = meta_tags(meta);
  if (!tags) return std::unexpected(std::move(tags.error()));
  read.tags = std::move(*tags);
  return read;
}

// A session made by a new-session work that failed later goes again.
boost::asio::awaitable<void> clean_up_new_session(agents::AgentServices& services, std::string session_id) {
  auto deleted = co_await session::delete_session(*services.store, session_id);
  if (!deleted) {
    server_log()->warn("Failed to delete session during new-session cleanup session_id={} error={}", session_id,
                       deleted.error().display());
  }
  co_await agents::release_session_locked(services, session_id);
}

}  // namespace

boost::asio::awaitable<WorkResult<zelvo_acp::NewSessionResponse>> new_session_work(std::shared_ptr<AcpServer> agent,
                                                                                  zelvo_acp::NewSessionRequest request,
                                                                                  ConnectionContext connection) {
  std::filesystem::path working_dir = agent->config().path ? *agent->config().path : std::filesystem::path(request.cwd);
  auto valid = validate_working_dir(working_dir);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  auto meta = read_new_session_meta(request.meta);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  auto mode = config::get_zelvo_mode().value_or(config::ZelvoMode::Auto);

  NewSessionSettings settings;
  if (meta->recipe_deeplink || meta->recipe_id) {
    // Recipes of new sessions come with the recipe handling of the server.
    co_return std::unexpected(internal_error(Json("recipes of new sessions are not available in this build")));
  }
  std::string name = meta->title.value_or("New Chat");
  settings.title = std::move(meta->title);
  settings.project_id = std::move(meta->project_id);
  settings.tags = std::move(meta->tags);

  auto& services = agent->services();
  auto created = co_await session::create_session(*services.store, working_dir, std::move(name), meta->type, mode);
  if (!created) {
    co_return std::unexpected(internal_error(Json(with_context("Failed to create session", created.error().display()))));
  }
  std::string session_id = created->id;
  auto set_up = co_await setup_new_session(agent, connection, std::move(*created), std::move(request), std::move(settings));
  if (!set_up) {
    co_await clean_up_new_session(services, session_id);
    co_return std::unexpected(std::move(set_up.error()));
  }
  // The session's agent, its configuration options and the answer's meta come with the session
  // setup; setup_new_session cannot succeed before they do.
  co_await clean_up_new_session(services, session_id);
  co_return std::unexpected(internal_error(Json("session setup is not available in this build")));
}

}  // namespace zelvo::acp
