#include "zelvo/acp/server/elicitation/action_required_forwarding.hpp"

#include <nlohmann/json.hpp>

namespace zelvo::acp {

boost::asio::awaitable<AcpResult<void>> forward_action_required(std::shared_ptr<AcpServer>,
                                                                zelvo_jsonrpc::ConnectionContext, std::string,
                                                                TurnContext, zelvo_provider_types::Message,
                                                                zelvo_provider_types::ActionRequired) {
  co_return std::unexpected(
      internal_error(nlohmann::ordered_json("forwarding tool confirmations is not available in this build")));
}

boost::asio::awaitable<AcpResult<void>> forward_elicitation(std::shared_ptr<AcpServer>, zelvo_jsonrpc::ConnectionContext,
                                                            std::string, zelvo_provider_types::Message,
                                                            zelvo_provider_types::ElicitationData) {
  co_return std::unexpected(
      internal_error(nlohmann::ordered_json("forwarding elicitations is not available in this build")));
}

}  // namespace zelvo::acp
