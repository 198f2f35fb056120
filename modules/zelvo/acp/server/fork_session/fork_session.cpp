#include "zelvo/acp/server/fork_session/fork_session.hpp"

#include <nlohmann/json.hpp>

namespace zelvo::acp {

boost::asio::awaitable<AcpResult<zelvo_acp::ForkSessionResponse>> fork_session(std::shared_ptr<AcpServer>,
                                                                              zelvo_jsonrpc::ConnectionContext,
                                                                              zelvo_acp::ForkSessionRequest) {
  co_return std::unexpected(internal_error(nlohmann::ordered_json("session/fork is not available in this build")));
}

}  // namespace zelvo::acp
