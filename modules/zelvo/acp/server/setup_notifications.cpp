/*
 * Setup figures are gathered until they fit together, then sent to the client as notifications.
 * load_setup_snapshot reads the session record on both sides of resolving the provider and the
 * context limit, and accepts the pass only if nothing moved in between. send_setup_notifications
 * takes such figures as plain values and reads no session record itself, so what it sends is as
 * old as the snapshot. The update after a turn takes a separate path and does not use the snapshot
 * loop.
 */
#include "zelvo/acp/server/setup_notifications.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/custom_dispatch/available_commands.hpp"
#include "zelvo/acp/server/prompt_turn/usage_reporting.hpp"
#include "zelvo/acp/server/session_agents.hpp"
#include "zelvo/acp/server/usage_notices.hpp"
#include "zelvo/agents/context_limit.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/agents/slash_command.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

ErrorObject failed(std::string_view context, std::string_view cause) {
  return internal_error(Json(with_context(context, cause)));
}

ErrorObject session_has_no_model() { return internal_error(Json("Session has no model")); }

// A failed totals query is turned into "none" and its cause dropped, so missing cost figures do
// not stop the setup.
std::optional<session::SessionUsageTotals> totals_or_none(session::StoreResult<session::SessionUsageTotals> totals) {
  if (!totals) return std::nullopt;
  return std::move(*totals);
}

}  // namespace

boost::asio::awaitable<AcpResult<SetupSnapshot>> load_setup_snapshot(std::shared_ptr<AcpServer> server,
                                                                     std::string session_id) {
  auto& services = server->services();
  auto& store = *services.store;
  auto& providers = *services.provider_manager;

  // Only disagreement leads to another pass; a failed call inside the loop ends the load at once
  // with its own error. There is no pause between passes.
  for (int pass = 0; pass < kSetupSnapshotPasses; ++pass) {
    auto first = co_await session::get_session(store, session_id, false);
    if (!first) co_return std::unexpected(failed("Failed to load session for setup notifications", first.error().message));
    if (!first->model_config) co_return std::unexpected(session_has_no_model());
    // The name from the first read is the one the limit is resolved for, and the second read is
    // later compared with it.
    const std::string model_name = first->model_config->model_name;

    auto attached = co_await get_session_agent(server, session_id);
    if (!attached) co_return std::unexpected(std::move(attached.error()));

    auto provider = co_await agents::ensure_session_provider(providers, session_id);
    if (!provider) co_return std::unexpected(failed("Failed to resolve session provider", provider.error().message));
    auto limit = co_await agents::resolve_context_limit(**provider, model_name, providers.config());
    if (!limit) co_return std::unexpected(failed("Failed to resolve context limit", limit.error().message()));

    auto second = co_await session::get_session(store, session_id, false);
    if (!second)
      co_return std::unexpected(failed("Failed to refresh session for setup notifications", second.error().message));
    // The provider is asked for again so the two objects can be compared by address. One rebuilt
    // under the same name counts as a change, since the limit came from the earlier object.
    // `provider` stays in scope until that comparison.
    auto again = co_await agents::ensure_session_provider(providers, session_id);
    if (!again) co_return std::unexpected(failed("Failed to refresh session provider", again.error().message));

    // A session without a stored provider name runs on the configured default, which can change
    // under it at any time: it never counts as settled.
    const bool settled = first->provider_name && *first->provider_name == (*provider)->name() &&
                         again->get() == provider->get() && first->provider_name == second->provider_name &&
                         second->model_config && second->model_config->model_name == model_name;
    // The whole pass is dropped. If the first read names model-a and the second model-b, the limit
    // belongs to model-a and must not be paired with the second record.
    if (!settled) continue;

    // The totals are queried only after the pass is accepted, so repeated passes do not repeat
    // this query. The second record is the one returned because it is the newer of two that agree.
    auto totals = co_await session::session_usage_tree(store, session_id);
    co_return SetupSnapshot{std::move(*second), totals_or_none(std::move(totals)), *limit};
  }
  // A session that shows no stored provider name in any pass ends here after the eighth, as does
  // one whose model changes during every pass.
  co_return std::unexpected(internal_error(Json("Session provider and model did not agree in " +
                                                std::to_string(kSetupSnapshotPasses) +
                                                " attempts to gather setup notifications")));
}

boost::asio::awaitable<AcpResult<void>> send_setup_notifications(zelvo_jsonrpc::ConnectionContext connection,
                                                                 session::Session session,
                                                                 std::optional<session::SessionUsageTotals> usage_totals,
                                                                 std::uint64_t context_limit, bool custom_notifications) {
  auto updates = usage_update_with_cost(session, usage_totals, context_limit);
  auto usage = co_await send_usage_updates(connection, session.id, std::move(updates), custom_notifications);
  // A failed usage send ends the sequence, so the command list is not attempted on that
  // connection.
  if (!usage) co_return usage;

  zelvo_acp::AvailableCommandsUpdate commands;
  // With slash commands disabled the directory is not searched, but the notification below still
  // goes out with its empty list.
  if (agents::slash_commands_enabled()) {
    for (const auto& entry : list_available_commands(session.working_dir)) {
      commands.available_commands.push_back(available_command_from_entry(entry));
    }
  }
  zelvo_acp::SessionNotification notification{session.id, zelvo_acp::SessionUpdate(std::move(commands)), std::nullopt};
  auto params = zelvo_acp::encode(notification);
  std::string method(zelvo_acp::method::kSessionUpdate);
  // A JSON-RPC notification has no reply, so success here says that the message was sent, not that
  // the client acted on it.
  auto sent = co_await connection.notify(std::move(method), std::move(params));
  if (!sent) co_return std::unexpected(send_failed(sent.error()));
  co_return AcpResult<void>{};
}

boost::asio::awaitable<AcpResult<session::Session>> send_turn_usage_update(std::shared_ptr<AcpServer> server,
                                                                           zelvo_jsonrpc::ConnectionContext client,
                                                                           std::string session_id) {
  // The same update a turn sends while it runs, with the context limit resolved afresh.
  std::optional<std::uint64_t> context_limit;
  auto sent = co_await send_session_usage_update(std::move(server), std::move(client), std::move(session_id),
                                                 context_limit);
  co_return sent;
}

}  // namespace zelvo::acp
