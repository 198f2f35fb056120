#include "zelvo/agents/runnable_tool_requests.hpp"

namespace zelvo::agents {

using zelvo_provider_types::ToolRequest;

std::vector<ToolRequest> select_runnable_tool_requests(const ToolRequestLedger& ledger) {
  std::vector<ToolRequest> selected;
  for (const auto& request : ledger.requests) {
    // A confirmation response is taken up by the tool-calling step on its own.
    if (ledger.answered_ids().contains(request.id) || ledger.confirmation_request_ids().contains(request.id) ||
        ledger.confirmation_responses().contains(request.id))
      continue;
    if (is_external_dispatch(request)) continue;
    if (tool_request_flag(request, kExecutableMetaKey) == false) continue;
    if (!request.tool_call) continue;
    selected.push_back(request);
  }
  return selected;
}

}  // namespace zelvo::agents
