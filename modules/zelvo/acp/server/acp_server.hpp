#pragma once

// The server agent: the object that serves one ACP connection. All agents of one server factory
// share the agent services (sessions, their runtime and running turns, the providers); what an
// agent keeps of its own is its connection key, the sessions this connection holds, what the
// client declared at initialize, and its handle of the connection.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/async_mutex.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-common/once_cell.hpp"
#include "zelvo-common/unbounded_channel.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo/agents/services/session_runtime.hpp"
#include "zelvo/acp/server/server_state.hpp"

namespace zelvo::agents {
class AgentServices;
}

namespace zelvo::acp {

// What the client told about itself at initialize.
struct ClientProfile {
  std::optional<std::string> name;
  std::optional<std::string> version;
  // The "extensions" object of the client's MCP host capabilities, copied unchanged.
  std::optional<nlohmann::ordered_json> mcp_host_extensions;
  bool operator==(const ClientProfile&) const = default;
};

// Everything a connection's agent is made from (see ServerFactory::create_agent).
struct AgentConfig {
  BuiltinSelection builtins;
  std::filesystem::path config_dir;
  std::vector<AgentSourceRoot> additional_agent_source_roots;
  // Replaces the working directory of new and forked sessions when set.
  std::optional<std::filesystem::path> path;
  ProviderFactory provider_factory;
  std::shared_ptr<const SharedServerState> shared;
  // Made once per factory from the shared state: the agent services of every connection.
  std::shared_ptr<agents::AgentServices> services;
  // The client is the command line (`zelvo acp`), not the desktop program.
  bool cli_client = true;
};

class AcpServer {
 public:
  // Use create_server_agent.
  AcpServer(AgentConfig config, std::uint64_t connection_key);
  AcpServer(const AcpServer&) = delete;
  AcpServer& operator=(const AcpServer&) = delete;
  // Detaches the connection from the sessions it still holds.
  ~AcpServer();

  const AgentConfig& config() const { return config_; }
  agents::AgentServices& services() const { return *config_.services; }
  const std::shared_ptr<agents::AgentServices>& shared_services() const { return config_.services; }
  std::uint64_t connection_key() const { return connection_key_; }

  // Filled by the first message of the connection.
  zelvo_common::SetOnce<zelvo_jsonrpc::ConnectionContext> client_connection;

  // The client's declarations; filled by the first initialize whose params decode.
  zelvo_common::SetOnce<ClientProfile> client_profile;
  zelvo_common::SetOnce<bool> supports_custom_notifications;
  zelvo_common::SetOnce<bool> supports_recipe_parameter_requests;
  zelvo_common::SetOnce<bool> supports_tool_call_label_enrichment;
  zelvo_common::SetOnce<bool> supports_form_elicitation;
  // A flag whose cell is empty counts as false.
  static bool flag(const zelvo_common::SetOnce<bool>& cell) { return cell.get().value_or(false); }

  // Ids of sessions whose thinking-effort configuration update is due to the client.
  zelvo_common::UnboundedSender<std::string> effort_update_sender;
  // Taken out by the first dispatch, which starts the forwarder with it.
  zelvo_common::AsyncMutex effort_update_mutex;
  std::optional<zelvo_common::UnboundedReceiver<std::string>> effort_update_receiver;  // guarded by effort_update_mutex
  // Fires when the forwarder started with the receiver has ended.
  zelvo_common::CancellationToken effort_forwarder_done;
  std::atomic<bool> effort_forwarder_started{false};
  // The connection's session-name channel, made with its forwarder by the first attachment
  // that needs it.
  std::mutex session_name_mutex;
  std::optional<agents::SessionEventSender> session_name_sender;  // guarded by session_name_mutex
  zelvo_common::CancellationToken name_forwarder_done;
  bool name_forwarder_started = false;  // guarded by session_name_mutex
  // Fires when the connection's serving has ended.
  zelvo_common::CancellationToken serving_ended;

  // Ends the connection's forwarders: the effort forwarder once it has sent what is queued, the
  // session-name forwarder at once. Waits for those that were started, so that nothing of the
  // connection outlives its serving.
  boost::asio::awaitable<void> stop_forwarders();
  // Sessions whose effort updates the forwarder skips (their update goes out another way).
  std::mutex effort_skip_mutex;
  std::set<std::string, std::less<>> effort_update_skipped;  // guarded by effort_skip_mutex

  // The sessions this connection holds, and those it closed.
  zelvo_common::AsyncMutex sessions_mutex;
  std::set<std::string, std::less<>> sessions;         // guarded by sessions_mutex
  std::set<std::string, std::less<>> closed_sessions;  // guarded by sessions_mutex

 private:
  AgentConfig config_;
  std::uint64_t connection_key_;
};

// Detaches the connection from the session under the session's lock. When another connection
// is still attached, its client becomes the session's client again; otherwise the session's
// services are released. True when another connection holds the session.
boost::asio::awaitable<bool> detach_session(agents::AgentServices& services, std::string session_id,
                                            std::uint64_t connection_key);

// A new agent with fresh per-connection parts and the next connection key of the process.
std::shared_ptr<AcpServer> create_server_agent(AgentConfig config);

// Sends the client the due thinking-effort configuration updates until the channel closes or the
// agent is gone.
boost::asio::awaitable<void> forward_effort_updates(zelvo_common::UnboundedReceiver<std::string> receiver,
                                                    std::weak_ptr<AcpServer> agent,
                                                    zelvo_jsonrpc::ConnectionContext connection);

}  // namespace zelvo::acp
