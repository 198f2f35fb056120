#include "zelvo/acp/server/fork_session/fork_session.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/config_options.hpp"
#include "zelvo/acp/server/session_agents.hpp"
#include "zelvo/acp/server/session_meta_record.hpp"
#include "zelvo/acp/server/working_dir.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/recipe/recipe.hpp"
#include "zelvo/session/conversation_rewrite.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_copy.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> server_log() { return zelvo_common::log_target("zelvo::acp::server"); }

ErrorObject store_failure(const session::StoreError& error) { return internal_error(Json(error.message)); }

// A recipe whose texts still hold template markers is rendered with the user's values before a
// session runs it; scheduled sessions keep theirs as stored.
bool recipe_needs_rendering(const session::Session& session) {
  if (!session.recipe || session.session_type == session::SessionType::Scheduled) return false;
  const std::string text = zelvo_common::to_json_value(*session.recipe).dump();
  return text.find("{{") != std::string::npos || text.find("{%") != std::string::npos;
}

// Whether a message of the conversation names a session on its provider's side.
bool names_provider_session(const session::Session& session) {
  if (!session.conversation) return false;
  return std::ranges::any_of(*session.conversation, [](const zelvo_provider_types::Message& message) {
    return message.metadata.inference && message.metadata.inference->provider_session_id;
  });
}

// The parts of setting up a fork whose owners this build lacks: each says so in the log and the
// fork goes on without it.
void warn_missing_setup_parts(const session::Session& fork, const zelvo_acp::ForkSessionRequest& request) {
  auto log = server_log();
  std::size_t servers = request.mcp_servers ? request.mcp_servers->size() : 0;
  log->warn("client MCP servers of forked sessions are not available in this build session_id={} cwd={} servers={}",
            fork.id, request.cwd, servers);
  if (recipe_needs_rendering(fork)) {
    log->warn("recipe rendering of forked sessions is not available in this build session_id={}", fork.id);
  }
}

}  // namespace

AcpResult<std::optional<std::int64_t>> read_conversation_before(const std::optional<Json>& meta) {
  if (!meta || !meta->is_object()) return std::optional<std::int64_t>{};
  auto found = meta->find("conversationBefore");
  if (found == meta->end() || found->is_null()) return std::optional<std::int64_t>{};
  if (found->is_number_unsigned()) {
    auto value = found->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::optional<std::int64_t>(static_cast<std::int64_t>(value));
    }
  } else if (found->is_number_integer()) {
    return std::optional<std::int64_t>(found->get<std::int64_t>());
  }
  return std::unexpected(invalid_params(Json("conversationBefore must be an integer timestamp")));
}

std::string fork_name(std::string_view source_name) {
  if (zelvo_common::trim_whitespace(source_name).empty()) return "(copy)";
  return std::string(source_name) + " (copy)";
}

boost::asio::awaitable<AcpResult<zelvo_acp::ForkSessionResponse>> fork_session(
    std::shared_ptr<AcpServer> server, zelvo_jsonrpc::ConnectionContext client, zelvo_acp::ForkSessionRequest request) {
  auto before = read_conversation_before(request.meta);
  if (!before) co_return std::unexpected(std::move(before.error()));

  auto& services = server->services();
  auto source = co_await session::get_session(*services.store, request.session_id, false);
  if (!source) co_return std::unexpected(store_failure(source.error()));

  const std::filesystem::path working_dir(request.cwd);
  auto valid = validate_working_dir(working_dir);
  if (!valid) co_return std::unexpected(std::move(valid.error()));

  auto copied = co_await session::copy_session(*services.store, source->id, fork_name(source->name));
  if (!copied) co_return std::unexpected(store_failure(copied.error()));
  const std::string fork_id = copied->id;
  if (*before) {
    auto cut = co_await session::truncate_conversation(*services.store, fork_id, **before);
    if (!cut) co_return std::unexpected(store_failure(cut.error()));
  }
  auto forked = co_await session::get_session(*services.store, fork_id, true);
  if (!forked) co_return std::unexpected(store_failure(forked.error()));

  warn_missing_setup_parts(*forked, request);

  auto results = co_await restore_loaded_session_agent(server, client, *forked);
  if (!results) co_return std::unexpected(std::move(results.error()));

  auto provider = co_await agents::ensure_session_provider(*services.provider_manager, fork_id);
  if (!provider) {
    co_return std::unexpected(
        internal_error(Json(with_context("Failed to get provider while forking ACP session", provider.error().message))));
  }
  if (names_provider_session(*forked)) {
    server_log()->warn("provider session resume of forked sessions is not available in this build session_id={}",
                       fork_id);
  }

  auto effort = co_await session_thinking_effort_state(services, *forked);
  Json meta = build_session_meta(*forked);
  Json listed = Json::array();
  for (const auto& result : *results) listed.push_back(zelvo_common::to_json_value(result));
  meta["extensionResults"] = std::move(listed);

  auto options = co_await build_session_config_options(server, *forked, std::move(effort));
  if (!options) co_return std::unexpected(std::move(options.error()));

  zelvo_acp::ForkSessionResponse response;
  response.session_id = fork_id;
  response.modes = std::move(options->modes);
  if (!options->config_options.empty()) response.config_options = std::move(options->config_options);
  response.meta = std::move(meta);
  co_return response;
}

}  // namespace zelvo::acp
