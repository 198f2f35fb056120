#pragma once

// The client's MCP servers and working directory brought into a stored session before a load or
// fork sets its agent up: the requested directory, a provider and model when the session has
// none, and an enabled-extension list that drops the loopback servers of earlier connections and
// takes the client's current ones. Nothing is started or stopped here.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo::acp {

class AcpServer;

struct DefaultProviderModel {
  std::string provider;
  zelvo_provider_types::ModelConfig model_config;
};

// The configured default provider and the settings of the configured model. Internal errors:
// "Failed to resolve provider: Configuration value not found: ZELVO_PROVIDER", "Failed to resolve
// model: Configuration value not found: ZELVO_MODEL", "Failed to resolve model: <reason>".
AcpResult<DefaultProviderModel> resolve_default_provider_model(const config::Config& config);

// Updates the stored session for a load or fork and answers the record to go on with: the stored
// one unchanged when nothing changed, else the session read again. The extension list is
// rewritten on every call (in one immediate transaction), before the other columns. Errors:
// the default provider's; invalid params for a server that cannot be converted (an SSE one);
// internal errors "Failed to refresh the client's MCP servers: <cause>", "Failed to update
// session: <cause>", "Failed to reload session: <cause>".
boost::asio::awaitable<AcpResult<session::Session>> refresh_client_mcp_servers(
    std::shared_ptr<AcpServer> server, session::Session session, std::string working_dir,
    std::vector<zelvo_acp::McpServer> servers);

// Whether a server goes on to an external agent that this program is the client of: stdio
// always, HTTP only when the agent declared HTTP support, SSE never. A dropped server is logged at
// debug level.
bool filter_mcp_servers_for_agent(bool agent_supports_http, const zelvo_acp::McpServer& server);

}  // namespace zelvo::acp
