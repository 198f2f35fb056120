#pragma once

// The handlers of the MCP app routes over one new guest store: the proxy page and the store
// route of the main listener, and the guest route of the guest listener.

#include "zelvo/acp/transport/acp_router.hpp"

namespace zelvo::acp {

McpAppHandlers mcp_app_handlers(McpAppSetup setup);

}  // namespace zelvo::acp
