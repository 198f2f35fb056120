#pragma once

// Keeping the model list of a session's newly chosen provider fresh after the client switched
// the provider: a task of its own, which nothing waits for, begins the refresh in the provider
// inventory, checks that the session still uses that provider, asks the provider for its models,
// stores them (or records why it could not) and then sends the client the session's refreshed
// configuration options. Everything that goes wrong is logged; nothing reaches the request.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo/acp/server/config_options.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/providers/inventory/inventory_refresh.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::acp {

class AcpServer;

inline constexpr std::string_view kRefreshProviderChanged = "provider changed before inventory refresh completed";

// The provider the refresh for `expected_provider_id` fetches from: the session is made ready on
// the connection first (restored when the runtime no longer holds it), then its provider is
// obtained and its name compared byte for byte. Fails with the text of get_session_agent's error,
// the top-level message of a provider that cannot be obtained, or kRefreshProviderChanged.
boost::asio::awaitable<std::expected<agents::ProviderHandle, std::string>> resolve_refresh_provider(
    std::shared_ptr<AcpServer> server, std::string session_id, std::string expected_provider_id);

// The inventory the server's connections share; none when the server state has none.
std::optional<providers::ProviderInventory> server_inventory(const AcpServer& server);

// Runs one begun refresh to its end and releases its key in `refreshing_keys` however it ends.
// Never fails: problems are warnings of the target zelvo::acp::server::dispatch, and a failed
// check or fetch is stored as the entry's last error.
boost::asio::awaitable<void> provider_inventory_refresh_task(std::shared_ptr<AcpServer> server,
                                                             zelvo_jsonrpc::ConnectionContext connection,
                                                             std::string session_id,
                                                             providers::StartedInventoryRefresh entry,
                                                             ConfigUpdateBuilder build_update);

// Begins the refresh of `provider_id` in the inventory and, when it began one for that provider
// (none when its refresh runs already, or the inventory failed), runs the refresh task.
boost::asio::awaitable<void> refresh_inventory_after_provider_change(std::shared_ptr<AcpServer> server,
                                                                     zelvo_jsonrpc::ConnectionContext connection,
                                                                     std::string session_id, std::string provider_id,
                                                                     ConfigUpdateBuilder build_update);

// The same as a detached task on `executor`.
void spawn_inventory_refresh_after_provider_change(const boost::asio::any_io_executor& executor,
                                                   std::shared_ptr<AcpServer> server,
                                                   zelvo_jsonrpc::ConnectionContext connection, std::string session_id,
                                                   std::string provider_id, ConfigUpdateBuilder build_update);

// When a stored session is restored: the model list of the session's stored provider refreshed
// on a task of its own, when the inventory has an entry for it that is configured, can refresh
// and is stale (last success over 24 hours ago; else last attempt over 6 hours ago; else never
// tried). Nothing for a session without a provider name; nobody waits for the task.
void schedule_session_inventory_refresh(const std::shared_ptr<AcpServer>& server, const session::Session& session);

// The task itself, for callers that wait for it.
boost::asio::awaitable<void> session_start_inventory_refresh(std::shared_ptr<AcpServer> server,
                                                             std::string provider_id, std::string session_id);

}  // namespace zelvo::acp
