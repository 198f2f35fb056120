#pragma once

// The three standard methods handled inside the dispatch: initialize records what the client
// declares and answers the agent's fixed capabilities; authenticate accepts anything; cancel
// triggers the running turn of a session.

#include "zelvo-acp/protocol_records.hpp"

namespace zelvo::acp {

class AcpServer;

// The agent's answer to every initialize.
zelvo_acp::InitializeResponse initialize_response();

zelvo_acp::InitializeResponse handle_initialize(AcpServer& agent, const zelvo_acp::InitializeRequest& request);
zelvo_acp::AuthenticateResponse handle_authenticate(AcpServer& agent, const zelvo_acp::AuthenticateRequest& request);
void handle_cancel(AcpServer& agent, const zelvo_acp::CancelNotification& notification);

}  // namespace zelvo::acp
