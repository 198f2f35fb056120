#pragma once

// Which tool requests of a turn the agent still has to run itself: those with neither an answer
// nor a confirmation exchange, not carried out by a front end, not held back from running, and
// whose call could be read.

#include <vector>

#include "zelvo-provider-types/message.hpp"
#include "zelvo/agents/tool_confirmation_index.hpp"

namespace zelvo::agents {

// Copies of the selected requests, in the ledger's order.
std::vector<zelvo_provider_types::ToolRequest> select_runnable_tool_requests(const ToolRequestLedger& ledger);

}  // namespace zelvo::agents
