#include "zelvo/acp/server/custom_dispatch/custom_work.hpp"

#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/acp/server/acp_server.hpp"

namespace zelvo::acp {

boost::asio::awaitable<std::expected<nlohmann::ordered_json, zelvo_jsonrpc::ErrorObject>> route_custom_request(
    std::shared_ptr<AcpServer>, zelvo_jsonrpc::ConnectionContext, std::string, std::optional<nlohmann::ordered_json>,
    zelvo_jsonrpc::RequestId) {
  // No custom method is served by this build.
  co_return std::unexpected(method_not_found());
}

boost::asio::awaitable<std::expected<void, zelvo_jsonrpc::TransportError>> custom_request_work(
    std::shared_ptr<AcpServer> agent, zelvo_jsonrpc::IncomingRequest request, zelvo_jsonrpc::ConnectionContext connection) {
  auto answer =
      co_await route_custom_request(std::move(agent), std::move(connection), request.method, std::move(request.params),
                                    request.id);
  if (!answer) {
    zelvo_common::log_target("zelvo::acp::server")
        ->error("ACP custom request failed method={} error={}", request.method, answer.error().display());
  }
  auto delivered = request.responder.respond(std::move(answer));
  co_return delivered;
}

}  // namespace zelvo::acp
