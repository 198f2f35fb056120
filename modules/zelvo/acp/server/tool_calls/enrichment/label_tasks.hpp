#pragma once

// The labels a client that declared tool-call label enrichment gets on top of a turn's tool
// calls: a short generated title for each call and a short generated summary for each completed
// chain of calls. Both are made off the turn's path by detached tasks; the turn never waits.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/acp/server/message_updates.hpp"
#include "zelvo/acp/server/prompt_turn/tool_chain.hpp"

namespace zelvo::agents {
class AgentServices;
}

namespace zelvo::acp {

class AcpServer;

// Starts the title task for one announced tool call and returns at once. The caller checks the
// client's capability and that the call parsed.
void spawn_tool_call_title(std::shared_ptr<agents::AgentServices> services, zelvo_jsonrpc::ConnectionContext connection,
                           std::string session_id, zelvo_provider_types::ToolRequest request);

// Starts the summary task for a completed chain when the client declared label enrichment;
// otherwise the chain is dropped. Returns at once.
void spawn_tool_chain_summary(const AcpServer& server, std::string session_id,
                              zelvo_jsonrpc::ConnectionContext connection, ToolChain chain);

// {"toolChainSummary": {"summary": ..., "count": ...}}: the entry a chain's summary puts under
// "zelvo" in the `_meta` of its anchor call's tool_call_update.
nlohmann::ordered_json tool_chain_summary_meta(const ToolChainSummary& summary);

}  // namespace zelvo::acp
