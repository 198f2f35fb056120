/*
 * Puts a session's agent state in place for a connection before requests use it. get_session_agent
 * chooses the path: a session the runtime already holds for this connection is only attached
 * again, any other is read from the store and restored. A restore attaches the session, configures
 * its provider, loads its extensions and schedules an inventory refresh, in that order; the loaded
 * variant then starts the provider's update forwarding. Each attach builds a client context, and
 * the first one that needs it starts the connection's single coroutine for sending generated
 * session names.
 */
#include "zelvo/acp/server/session_agents.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-common/date_time.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/inventory_refresh.hpp"
#include "zelvo/acp/server/provider_updates.hpp"
#include "zelvo/agents/services/agent_configuration.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/session_agent.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/acp/server/log_targets.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

// What the client declared at initialize, as the extension clients present it to their servers.
std::optional<agents::DeclaredClient> declared_client(const AcpServer& server) {
  auto profile = server.client_profile.get();
  if (!profile) return std::nullopt;
  agents::DeclaredClient declared;
  declared.name = profile->name;
  declared.other = profile->version;
  if (profile->mcp_host_extensions && profile->mcp_host_extensions->is_object()) {
    // Set even when the object is empty, which keeps a client that declared no extensions apart
    // from one that sent no such object.
    declared.capabilities_authoritative = true;
    for (const auto& [id, value] : profile->mcp_host_extensions->items()) declared.capabilities.emplace_back(id, value);
  }
  return declared;
}

// Sends each generated session name to the client as the session's new title, until serving ends.
boost::asio::awaitable<void> forward_session_names(zelvo_common::UnboundedReceiver<agents::SessionNotification> receiver,
                                                   zelvo_jsonrpc::ConnectionContext client,
                                                   zelvo_common::CancellationToken serving_ended,
                                                   zelvo_common::CancellationToken done) {
  for (;;) {
    auto next = co_await zelvo_common::run_unless_cancelled(serving_ended, receiver.receive());
    // Leaves the loop both when serving has ended and when the channel has nothing more to
    // deliver.
    if (!next || !*next) break;
    // Only a SessionNameUpdate may be put on this channel, because std::get throws for any other
    // alternative.
    const auto& update = std::get<session::SessionNameUpdate>(**next);
    zelvo_acp::SessionInfoUpdate info;
    info.title = update.name;
    info.updated_at = zelvo_common::format_rfc3339(update.updated_at);
    info.meta = Json{{"messageCount", update.message_count}, {"userSetName", update.user_set_name}};
    zelvo_acp::SessionNotification notification{update.session_id, zelvo_acp::SessionUpdate(std::move(info)),
                                                std::nullopt};
    auto sent =
        co_await client.notify(std::string(zelvo_acp::method::kSessionUpdate), zelvo_acp::encode(notification));
    // A failed send costs only this one title; the loop goes on with the next name.
    if (!sent) {
      server_log()->warn("Failed to send generated session name update session_id={} error={}", update.session_id,
                         sent.error().message);
    }
  }
  // Every break above leads here, so the token tells others that the forwarder has finished
  // sending.
  done.cancel();
}

// The connection's session-name sender, starting its forwarder on first use.
std::optional<agents::SessionEventSender> session_name_sender(AcpServer& server,
                                                              const zelvo_jsonrpc::ConnectionContext& client) {
  auto& services = server.services();
  if (services.disable_session_naming || !services.executor) return std::nullopt;
  // Held from the check until the sender is stored, so that two sessions attached at the same
  // moment cannot each start a forwarder. Nothing waits under the lock, since co_spawn does not
  // wait for the coroutine to finish.
  std::lock_guard lock(server.session_name_mutex);
  if (!server.session_name_sender) {
    auto [sender, receiver] = zelvo_common::make_unbounded_channel<agents::SessionNotification>(*services.executor);
    server.session_name_sender = std::move(sender);
    // Records that a forwarder exists and that name_forwarder_done will therefore be cancelled at
    // its end.
    server.name_forwarder_started = true;
    // The forwarder keeps the `client` of the call that started it; later calls get the same
    // sender and their own `client` plays no part.
    boost::asio::co_spawn(*services.executor,
                          forward_session_names(std::move(receiver), client, server.serving_ended,
                                                server.name_forwarder_done),
                          boost::asio::detached);
  }
  return server.session_name_sender;
}

// Whether the stored session is served here from its record's provider.
bool has_provider(const session::Session& session) { return session.provider_name.has_value(); }

}  // namespace

SessionClientContext session_client_context(AcpServer& server, const zelvo_jsonrpc::ConnectionContext& client) {
  SessionClientContext context;
  context.profile = agents::ClientProfile::make(server.config().cli_client, declared_client(server));
  context.session_name_sender = session_name_sender(server, client);
  return context;
}

boost::asio::awaitable<void> attach_session_agent(std::shared_ptr<AcpServer> server,
                                                  zelvo_jsonrpc::ConnectionContext client, std::string session_id) {
  auto context = session_client_context(*server, client);
  agents::SessionAgentEntry entry{std::move(context.profile), std::move(context.session_name_sender)};
  co_await agents::prepare_session_agent(server->services(), server->connection_key(), std::move(entry),
                                         std::move(session_id));
}

bool is_auth_required_error(const agents::AgentError& error) {
  return error.kind == agents::AgentError::Kind::AuthRequired;
}

boost::asio::awaitable<AcpResult<std::vector<agents::ExtensionLoadResult>>> restore_session_agent(
    std::shared_ptr<AcpServer> server, zelvo_jsonrpc::ConnectionContext client, session::Session session) {
  // Comes first so that the session's runtime entry already carries this connection and its client
  // profile when the provider and the extensions are set up.
  co_await attach_session_agent(server, client, session.id);
  auto& services = server->services();
  // A record without a provider name skips this step and still gets its extensions.
  if (has_provider(session)) {
    auto configured = co_await agents::configure_agent(services, session);
    if (!configured) {
      // Only a needed sign-in ends the restore here. Any other provider failure is logged and the
      // extensions are still loaded, so the session can be opened without a working provider.
      if (is_auth_required_error(configured.error())) co_return std::unexpected(authentication_required());
      server_log()->warn("Failed to restore provider session_id={} error={}", session.id, configured.error().message);
    }
  }
  auto loaded = co_await services.extension_manager()->load_session_extensions(session.id);
  if (!loaded) co_return std::unexpected(internal_error(Json(loaded.error().message)));
  // Reached only once the extensions have loaded, so a restore that fails schedules no refresh.
  schedule_session_inventory_refresh(server, session);
  co_return std::move(*loaded);
}

boost::asio::awaitable<AcpResult<std::vector<agents::ExtensionLoadResult>>> restore_loaded_session_agent(
    std::shared_ptr<AcpServer> server, zelvo_jsonrpc::ConnectionContext client, session::Session session) {
  // Copied now because `session` is moved into the restore and the id is needed after it.
  std::string session_id = session.id;
  auto restored = co_await restore_session_agent(server, std::move(client), std::move(session));
  if (!restored) co_return restored;
  // Runs only after a successful restore, since each call may add another watcher for the session.
  // It returns nothing, so a provider without updates does not change the restore's answer.
  co_await start_provider_update_forwarding(server, session_id);
  co_return restored;
}

boost::asio::awaitable<AcpResult<session::Session>> reload_session(std::shared_ptr<AcpServer> server,
                                                                   std::string session_id) {
  // The last argument asks for the conversation as well; get_session_agent passes false, as it
  // needs only the record.
  auto stored = co_await session::get_session(*server->services().store, std::move(session_id), true);
  if (!stored) {
    co_return std::unexpected(internal_error(Json(with_context("Failed to reload session", stored.error().message))));
  }
  co_return std::move(*stored);
}

// The server is taken by reference across a wait, so the caller must keep it alive;
// get_session_agent does so with its shared pointer. The answer holds for the moment of the
// look-up, because the lock is released on return.
boost::asio::awaitable<bool> is_session_closed(AcpServer& server, std::string session_id) {
  auto guard = co_await server.sessions_mutex.lock();
  co_return server.closed_sessions.contains(session_id);
}

boost::asio::awaitable<AcpResult<zelvo_jsonrpc::ConnectionContext>> session_client(AcpServer& server,
                                                                                   std::string session_id) {
  bool closed = co_await is_session_closed(server, session_id);
  if (closed) co_return std::unexpected(session_not_found(session_id));
  auto client = server.client_connection.get();
  // A connection without a client yet gets the same error as a closed session, so the caller
  // cannot tell the two apart.
  if (!client) co_return std::unexpected(session_not_found(session_id));
  co_return std::move(*client);
}

boost::asio::awaitable<AcpResult<void>> get_session_agent(std::shared_ptr<AcpServer> server, std::string session_id) {
  auto client = co_await session_client(*server, session_id);
  if (!client) co_return std::unexpected(std::move(client.error()));

  auto& services = server->services();
  // When the runtime's entry already belongs to this connection, attaching is enough: the store is
  // not read, the provider is not rebuilt and no further update watcher is started.
  if (services.runtime->entry_matches(session_id, server->connection_key())) {
    co_await attach_session_agent(server, *client, session_id);
    co_return AcpResult<void>{};
  }
  auto stored = co_await session::get_session(*services.store, session_id, false);
  // Whatever the store reports, the client is told that the session was not found; reload_session,
  // in contrast, passes the cause on.
  if (!stored) co_return std::unexpected(session_not_found(session_id));
  // `server` is moved away here, so `services`, a reference obtained through it, must not be used
  // after this line.
  auto restored = co_await restore_loaded_session_agent(std::move(server), *client, std::move(*stored));
  // Only success or failure is passed on; the load results of the single extensions are dropped,
  // unlike in the restore functions, which return them.
  if (!restored) co_return std::unexpected(std::move(restored.error()));
  co_return AcpResult<void>{};
}

}  // namespace zelvo::acp
