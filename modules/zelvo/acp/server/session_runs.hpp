#pragma once

// The runs of a connection's sessions: one agent turn that the server started for a client (a
// prompt, a retry, a resumed turn). A session has at most one run at a time across every
// connection; a second prompt is refused with a hint to steer the running turn instead.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/agents/agent_error.hpp"
#include "zelvo/agents/state_machine/tool_confirmation.hpp"

namespace zelvo::agents {
class AgentServices;
}

namespace zelvo::acp {

class AcpServer;

// Registers the run as the session's single active run (with its token, which a cancel request
// then triggers) and attaches the session to this connection. Refusals: -32002 "Session not
// found: <id>" for a session this connection closed or before its first message; -32602 "session
// already has active run `<run>`; use _zelvo/unstable/session/steer" while another run is active;
// -32602 "session already has an active Live run" while live voice holds the session. A refused
// start registers nothing and leaves the session's attachment as it was.
boost::asio::awaitable<AcpResult<void>> start_prompt_run(std::shared_ptr<AcpServer> server, std::string session_id,
                                                         std::string run_id, zelvo_common::CancellationToken cancel);

// Ends the run when it is still the session's current one; a session closed on this connection
// while the run lasted has its agent state released once no connection holds it. Never fails.
boost::asio::awaitable<void> finish_prompt_run(std::shared_ptr<AcpServer> server, std::string session_id,
                                               std::string run_id);

// The session's turn, taken without waiting: "session already has an active turn" while another
// turn holds it.
agents::AgentResult<agents::TurnGuard> try_acquire_turn_slot(agents::ToolConfirmationCoordinator& coordinator);

// A new run id: "run_" and a random UUID.
std::string new_run_id();

// Held by a prompt or retry work from the start of its run: when it goes (on every path, also
// when the work is dropped with its connection) it triggers the run's token, ends the run when it
// is still this one and then clears the session's per-run state. It never talks to the client.
class ActiveRunGuard {
 public:
  ActiveRunGuard(std::string session_id, std::string run_id, std::shared_ptr<agents::AgentServices> services,
                 zelvo_common::CancellationToken cancel);
  ActiveRunGuard(const ActiveRunGuard&) = delete;
  ActiveRunGuard& operator=(const ActiveRunGuard&) = delete;
  ~ActiveRunGuard();

 private:
  std::string session_id_;
  std::string run_id_;
  std::shared_ptr<agents::AgentServices> services_;
  zelvo_common::CancellationToken cancel_;
};

}  // namespace zelvo::acp
