/*
 * Forks a stored session and answers with the opened copy. The request is checked first (cut-off,
 * source, working directory), then the store is written (copy, optional cut), then the copy is
 * reread and passed through MCP server refresh, recipe loading, agent restore and provider resume.
 * Each of these steps works on the session the one before it left behind, so their order matters.
 * The answer is put together last, from the copy and the restore results.
 */
#include "zelvo/acp/server/fork_session/fork_session.hpp"

#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/client_mcp_servers.hpp"
#include "zelvo/acp/server/config_options.hpp"
#include "zelvo/acp/server/load_session/load_session.hpp"
#include "zelvo/acp/server/load_session/provider_resume.hpp"
#include "zelvo/acp/server/session_agents.hpp"
#include "zelvo/acp/server/session_meta_record.hpp"
#include "zelvo/acp/server/working_dir.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/session/conversation_rewrite.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_copy.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

ErrorObject store_failure(const session::StoreError& error) { return internal_error(Json(error.message)); }

}  // namespace

AcpResult<std::optional<std::int64_t>> read_conversation_before(const std::optional<Json>& meta) {
  if (!meta || !meta->is_object()) return std::optional<std::int64_t>{};
  auto found = meta->find("conversationBefore");
  if (found == meta->end() || found->is_null()) return std::optional<std::int64_t>{};
  // This test must come before is_number_integer, which is true for unsigned values as well. The
  // largest accepted value is 9223372036854775807; 9223372036854775808 fails the range check and
  // drops to the error at the end. A negative number takes the second branch, while 5.0 is a float
  // and takes neither.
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
  // Trimming serves the blank test only; the name itself is kept as it is, so " Plan" becomes "
  // Plan (copy)".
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
  // Checked before anything is written, so a bad directory leaves no copy in the store.
  auto valid = validate_working_dir(working_dir);
  if (!valid) co_return std::unexpected(std::move(valid.error()));

  auto copied = co_await session::copy_session(*services.store, source->id, fork_name(source->name));
  if (!copied) co_return std::unexpected(store_failure(copied.error()));
  const std::string fork_id = copied->id;
  // The outer result was checked at the top, so this asks whether a cut-off was given, not whether
  // it is nonzero: a cut-off of 0 still cuts. The second dereference below yields the timestamp.
  if (*before) {
    auto cut = co_await session::truncate_conversation(*services.store, fork_id, **before);
    if (!cut) co_return std::unexpected(store_failure(cut.error()));
  }
  // The value returned by the copy step predates the cut, so the session is read again; the
  // conversation handed to the provider further down comes from this read.
  auto reread = co_await session::get_session(*services.store, fork_id, true);
  if (!reread) co_return std::unexpected(store_failure(reread.error()));

  std::vector<zelvo_acp::McpServer> servers;
  // A request without servers goes on with an empty list, the same as one that names none.
  if (request.mcp_servers) servers = std::move(*request.mcp_servers);
  auto refreshed = co_await refresh_client_mcp_servers(server, std::move(*reread), request.cwd, std::move(servers));
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  session::Session forked = std::move(*refreshed);
  auto rendered = co_await load_session_recipe(server, forked);
  if (!rendered) co_return std::unexpected(std::move(rendered.error()));

  // The results are kept until the meta is built, where they become "extensionResults" in the same
  // order.
  auto results = co_await restore_loaded_session_agent(server, client, forked);
  if (!results) co_return std::unexpected(std::move(results.error()));

  auto provider = co_await agents::ensure_session_provider(*services.provider_manager, fork_id);
  if (!provider) {
    co_return std::unexpected(
        internal_error(Json(with_context("Failed to get provider while forking ACP session", provider.error().message))));
  }
  // Takes the copy's conversation, so messages removed by the cut are not part of what is passed
  // on.
  co_await resume_provider_session(*provider, forked.conversation);

  auto effort = co_await session_thinking_effort_state(services, forked);
  Json meta = build_session_meta(forked);
  Json listed = Json::array();
  for (const auto& result : *results) listed.push_back(zelvo_common::to_json_value(result));
  meta["extensionResults"] = std::move(listed);

  auto options = co_await build_session_config_options(server, forked, std::move(effort));
  if (!options) co_return std::unexpected(std::move(options.error()));

  zelvo_acp::ForkSessionResponse response;
  response.session_id = fork_id;
  response.modes = std::move(options->modes);
  // The field stays unset instead of holding an empty list.
  if (!options->config_options.empty()) response.config_options = std::move(options->config_options);
  response.meta = std::move(meta);
  co_return response;
}

}  // namespace zelvo::acp
