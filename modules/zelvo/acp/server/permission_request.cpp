#include "zelvo/acp/server/permission_request.hpp"

namespace zelvo::acp {

boost::asio::awaitable<AcpResult<void>> request_tool_permission(std::shared_ptr<agents::AgentServices>,
                                                                zelvo_jsonrpc::ConnectionContext, std::string,
                                                                zelvo_provider_types::ToolConfirmationData,
                                                                TurnContext) {
  co_return std::unexpected(
      internal_error(nlohmann::ordered_json("forwarding tool confirmations is not available in this build")));
}

}  // namespace zelvo::acp
