/*
 * Refreshes the stored model list of a session's provider, either after the client switched
 * providers or when a stored session is restored. The first path plans the refresh, keeps one
 * started entry, resolves and checks the provider, fetches and stores the models, and then
 * notifies the client. The second checks whether the entry is due and leaves the fetching to the
 * inventory's own refresh call. Both do nothing when the server has no inventory. On the first
 * path a started refresh holds a marked key, which has to be given up on each way out, and that is
 * why exceptions are turned into error values and a guard is used.
 */
#include "zelvo/acp/server/inventory_refresh.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/session_agents.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/providers/inventory/inventory_identity.hpp"
#include "zelvo/providers/inventory/inventory_planning.hpp"
#include "zelvo/providers/inventory/inventory_store.hpp"
#include "zelvo/acp/server/log_targets.hpp"

namespace zelvo::acp {

namespace {

using ModelList = std::vector<std::string>;

// The provider to refresh, with a throwing preparation turned into a failure of this refresh.
boost::asio::awaitable<std::expected<agents::ProviderHandle, std::string>> guarded_resolve(
    std::shared_ptr<AcpServer> server, std::string session_id, std::string provider_id) {
  try {
    auto provider = co_await resolve_refresh_provider(std::move(server), std::move(session_id), std::move(provider_id));
    co_return provider;
  } catch (...) {
    // Reported below as the refresh's failure; it must not end the task unreleased.
  }
  co_return std::unexpected(std::string(providers::kRefreshTaskPanicked));
}

// The provider's model list: a provider error becomes its display text, a throwing provider a
// failure of this refresh.
boost::asio::awaitable<std::expected<ModelList, std::string>> guarded_fetch(agents::ProviderHandle provider,
                                                                            bool toolshim) {
  // The fetch has two ways to fail: an error value keeps the provider's own text, while an
  // exception falls through to the fixed text after the catch.
  try {
    auto models = co_await provider->fetch_recommended_models(toolshim);
    if (!models) co_return std::unexpected(models.error().to_string());
    co_return std::move(*models);
  } catch (...) {
  }
  co_return std::unexpected(std::string(providers::kRefreshTaskPanicked));
}

// Check and fetch: the models, or the text stored as the failed attempt.
boost::asio::awaitable<std::expected<ModelList, std::string>> check_and_fetch(
    std::shared_ptr<AcpServer> server, std::string session_id, const providers::StartedInventoryRefresh& entry,
    const providers::ProviderInventory& inventory) {
  // The order goes from the session to the network: a session that has moved to another provider,
  // or an identity that fails its check, stops here before any models are fetched. The server is
  // passed as a copy because it is used again below.
  auto provider = co_await guarded_resolve(server, std::move(session_id), entry.provider_id);
  if (!provider) co_return std::unexpected(std::move(provider.error()));
  auto registry = server->services().provider_manager->registry_handle();
  auto checked = co_await providers::inventory_check_identity(registry, entry.provider_id, entry.identity);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const bool toolshim = providers::toolshim_setting(inventory.config());
  auto models = co_await guarded_fetch(std::move(*provider), toolshim);
  co_return models;
}

}  // namespace

boost::asio::awaitable<std::expected<agents::ProviderHandle, std::string>> resolve_refresh_provider(
    std::shared_ptr<AcpServer> server, std::string session_id, std::string expected_provider_id) {
  using Result = std::expected<agents::ProviderHandle, std::string>;
  // Only the outcome of this step matters, not the agent it yields: the provider is looked up
  // separately by session id once the session is ready.
  auto attached = co_await get_session_agent(server, session_id);
  if (!attached) co_return Result(std::unexpect, attached.error().display());
  auto provider = co_await agents::ensure_session_provider(*server->services().provider_manager, std::move(session_id));
  if (!provider) co_return Result(std::unexpect, std::move(provider.error().message));
  // The refresh was planned for one provider, but the session may have switched while this
  // coroutine was suspended. With "a" expected and "b" now in use, going on would file the models
  // of "b" under the entry of "a".
  if ((*provider)->name() != expected_provider_id) co_return Result(std::unexpect, std::string(kRefreshProviderChanged));
  co_return std::move(*provider);
}

std::optional<providers::ProviderInventory> server_inventory(const AcpServer& server) {
  // Each link of the chain may be empty, so the tests run from the outside in and stop at the
  // first missing one.
  const auto& shared = server.config().shared;
  if (!shared || !shared->server_state || !shared->server_state->inventory) return std::nullopt;
  return *shared->server_state->inventory;
}

// Ends in one of three ways: the fetch fails and its text is recorded, the fetched models cannot
// be stored, or they are stored and an update is sent. The guard is released by hand only after a
// write to the inventory succeeded; when the write fails, its destructor deals with the key.
boost::asio::awaitable<void> provider_inventory_refresh_task(std::shared_ptr<AcpServer> server,
                                                             zelvo_jsonrpc::ConnectionContext connection,
                                                             std::string session_id,
                                                             providers::StartedInventoryRefresh entry,
                                                             ConfigUpdateBuilder build_update) {
  auto inventory = server_inventory(*server);
  if (!inventory) co_return;
  auto log = dispatch_log();
  // Whatever way the task ends, the key is no longer marked once the guard goes.
  providers::InventoryRefreshGuard guard(entry.identity.inventory_key, inventory->refreshing_keys_handle());

  auto models = co_await check_and_fetch(server, session_id, entry, *inventory);
  if (!models) {
    // This refers into `models`, which therefore must stay unmoved until the last log line of this
    // branch.
    const std::string& refresh_error = models.error();
    auto recorded = co_await providers::inventory_record_attempt_result(*inventory, entry.identity, refresh_error);
    if (!recorded) {
      log->warn("failed to store provider inventory refresh error after config change provider={} error={} refresh_error={}",
                entry.provider_id, recorded.error().display(), refresh_error);
    } else {
      guard.release();
    }
    // Logged whether or not the attempt was recorded, so a failed fetch with a failed record gives
    // two warnings.
    log->warn("provider inventory refresh failed after config change provider={} error={}", entry.provider_id,
              refresh_error);
    co_return;
  }

  auto stored = co_await providers::inventory_store_models(*inventory, entry.identity, std::move(*models));
  if (!stored) {
    log->warn("failed to store refreshed provider inventory after config change provider={} error={}",
              entry.provider_id, stored.error().display());
    co_return;
  }
  // Done before the update is built, so a failure to build or send it has no effect on the key.
  guard.release();

  auto update = co_await build_update(server, std::move(session_id));
  if (!update) {
    log->warn("failed to build config update after provider inventory refresh provider={} error={}", entry.provider_id,
              update.error().display());
    co_return;
  }
  // A connection that is gone by now misses the update; the stored models stay.
  auto params = zelvo_acp::encode(*update);
  auto sent = co_await connection.notify(std::string(zelvo_acp::method::kSessionUpdate), std::move(params));
  (void)sent;
}

boost::asio::awaitable<void> refresh_inventory_after_provider_change(std::shared_ptr<AcpServer> server,
                                                                     zelvo_jsonrpc::ConnectionContext connection,
                                                                     std::string session_id, std::string provider_id,
                                                                     ConfigUpdateBuilder build_update) {
  auto inventory = server_inventory(*server);
  if (!inventory) co_return;
  auto registry = server->services().provider_manager->registry_handle();
  // A copy goes into the list, since the id is compared with the started entries below.
  std::vector<std::string> ids{provider_id};
  auto plan = co_await providers::inventory_plan_refreshes(*inventory, registry, std::move(ids), false);
  if (!plan) co_return;

  std::optional<providers::StartedInventoryRefresh> chosen;
  std::vector<providers::InventoryIdentity> dropped;
  // Keeps the first entry for the wanted provider and gives up the rest, a second match included:
  // for "a", the list a, b, a keeps the first and drops the other two.
  for (auto& started : plan->started) {
    if (!chosen && started.provider_id == provider_id) {
      chosen = std::move(started);
    } else {
      dropped.push_back(started.identity);
    }
  }
  // A begun refresh that will not run must not keep its key marked.
  providers::inventory_release_keys(*inventory, dropped);
  if (!chosen) co_return;
  // From here the chosen key is the task's responsibility; its guard takes over.
  co_await provider_inventory_refresh_task(std::move(server), std::move(connection), std::move(session_id),
                                           std::move(*chosen), std::move(build_update));
}

void spawn_inventory_refresh_after_provider_change(const boost::asio::any_io_executor& executor,
                                                   std::shared_ptr<AcpServer> server,
                                                   zelvo_jsonrpc::ConnectionContext connection, std::string session_id,
                                                   std::string provider_id, ConfigUpdateBuilder build_update) {
  // The coroutine takes its arguments by value, so it does not depend on the caller's variables.
  // The detached token discards the outcome, which leaves the log as the place where problems
  // show.
  boost::asio::co_spawn(executor,
                        refresh_inventory_after_provider_change(std::move(server), std::move(connection),
                                                                std::move(session_id), std::move(provider_id),
                                                                std::move(build_update)),
                        boost::asio::detached);
}

boost::asio::awaitable<void> session_start_inventory_refresh(std::shared_ptr<AcpServer> server,
                                                             std::string provider_id, std::string session_id) {
  auto inventory = server_inventory(*server);
  if (!inventory) co_return;
  auto registry = server->services().provider_manager->registry_handle();
  auto entry = co_await providers::inventory_get_entry(*inventory, registry, provider_id);
  // A failed lookup and an entry that cannot be refreshed are ordinary cases at session start, so
  // they end without a warning.
  if (!entry || !entry->configured || !entry->supports_refresh) co_return;
  // Asked before the provider is obtained, so a list that is still fresh costs no provider setup.
  if (!providers::inventory_refresh_due(entry->last_updated_at, entry->last_refresh_attempt_at,
                                        providers::inventory_now())) {
    co_return;
  }
  auto provider = co_await agents::ensure_session_provider(*server->services().provider_manager, session_id);
  // Two cases are caught: an error, which brings its own message, and a success holding a null
  // handle, which is logged as "no provider".
  if (!provider || !*provider) {
    std::string error = provider ? std::string("no provider") : provider.error().message;
    server_log()->warn("agent has no provider available for inventory refresh provider={} session={} error={}",
                       provider_id, session_id, error);
    co_return;
  }
  std::optional<providers::ProviderInventoryView> view;
  co_await providers::inventory_refresh_provider(*inventory, registry, provider_id, "session init", *provider, view);
}

void schedule_session_inventory_refresh(const std::shared_ptr<AcpServer>& server, const session::Session& session) {
  if (!session.provider_name) return;
  const auto& executor = server->services().executor;
  // Without an executor there is nowhere to run the task. The inventory is tested here to avoid
  // starting a task with nothing to do, and again in the task because it can also be awaited
  // directly.
  if (!executor || !server_inventory(*server)) return;
  // The name and id are copied into the coroutine's own parameters, so the session reference need
  // not outlive this call.
  boost::asio::co_spawn(*executor, session_start_inventory_refresh(server, *session.provider_name, session.id),
                        boost::asio::detached);
}

}  // namespace zelvo::acp
