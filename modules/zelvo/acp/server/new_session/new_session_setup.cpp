#include "zelvo/acp/server/new_session/new_session_setup.hpp"

#include "zelvo/acp/server/acp_error.hpp"

namespace zelvo::acp {

boost::asio::awaitable<std::expected<void, zelvo_jsonrpc::ErrorObject>> setup_new_session(
    std::shared_ptr<AcpServer>, zelvo_jsonrpc::ConnectionContext, session::Session, zelvo_acp::NewSessionRequest,
    NewSessionSettings) {
  // Provider and model resolution and the session's agent come with the session setup of the
  // server; until then a new session cannot be made ready.
  co_return std::unexpected(internal_error(nlohmann::ordered_json("session setup is not available in this build")));
}

}  // namespace zelvo::acp
