#include "zelvo/acp/server/load_session/load_session.hpp"

#include <nlohmann/json.hpp>

namespace zelvo::acp {

boost::asio::awaitable<AcpResult<zelvo_acp::LoadSessionResponse>> load_session(std::shared_ptr<AcpServer>,
                                                                              zelvo_jsonrpc::ConnectionContext,
                                                                              zelvo_acp::LoadSessionRequest) {
  co_return std::unexpected(internal_error(nlohmann::ordered_json("session/load is not available in this build")));
}

}  // namespace zelvo::acp
