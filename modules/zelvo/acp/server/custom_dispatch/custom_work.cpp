/*
 * Answers a request by looking its method name up in a compile-time table and sending the outcome
 * through the request's responder. A table row ties a name to a params reader and a handler; it
 * decodes the params, awaits the handler and turns the response record into JSON. Decoding errors,
 * handler errors and unknown names all come back as an error object in the same expected type. The
 * outer work logs such an error and still responds with it.
 */
#include "zelvo/acp/server/custom_dispatch/custom_work.hpp"

#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/custom_dispatch/steer.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;
using Answer = std::expected<Json, zelvo_jsonrpc::ErrorObject>;

// What a custom method's handler is given beside its decoded params.
struct CustomCall {
  std::shared_ptr<AcpServer> agent;
  zelvo_jsonrpc::ConnectionContext connection;
  zelvo_jsonrpc::RequestId id;
};

// One custom method: its exact name, the reader of its params record and its handler, which takes
// (agent, params), or (agent, params, connection) when it talks to the client while it runs, and
// gives awaitable<AcpResult<Response>> for a response record with a writer.
template <class Params, auto Reader, auto Handler>
struct CustomMethod {
  std::string_view name;

  // Picks the call form at compile time: a handler that can be invoked with a connection gets it,
  // otherwise the connection is dropped with `call`. `steer_session` takes two arguments, so it
  // uses the second form.
  static auto start(CustomCall call, Params params) {
    if constexpr (std::is_invocable_v<decltype(Handler), std::shared_ptr<AcpServer>, Params,
                                      zelvo_jsonrpc::ConnectionContext>) {
      return Handler(std::move(call.agent), std::move(params), std::move(call.connection));
    } else {
      return Handler(std::move(call.agent), std::move(params));
    }
  }

  boost::asio::awaitable<Answer> serve(CustomCall call, std::optional<Json> params) const {
    // Absent params are read as JSON null, which leaves it to the reader to accept or reject them.
    // The untouched optional goes into the error, where absent and null are still distinct.
    const Json value = params.value_or(Json(nullptr));
    auto decoded = zelvo_common::read_from_value(value, Reader);
    if (!decoded) co_return std::unexpected(params_not_decoded(std::move(decoded.error()), params));
    auto outcome = co_await start(std::move(call), std::move(*decoded));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return zelvo_common::to_json_value(*outcome);
  }
};

// The custom methods, by name.
constexpr auto kCustomMethods = std::make_tuple(
    CustomMethod<SteerSessionRequest, &read_steer_session_request, &steer_session>{kSteerSessionMethod});

template <std::size_t I = 0>
boost::asio::awaitable<Answer> serve_by_name(const std::string& method, CustomCall call, std::optional<Json> params) {
  if constexpr (I == std::tuple_size_v<decltype(kCustomMethods)>) {
    co_return std::unexpected(method_not_found());
  } else {
    const auto& row = std::get<I>(kCustomMethods);
    if (method == row.name) {
      auto answer = co_await row.serve(std::move(call), std::move(params));
      co_return answer;
    }
    auto answer = co_await serve_by_name<I + 1>(method, std::move(call), std::move(params));
    co_return answer;
  }
}

}  // namespace

boost::asio::awaitable<std::expected<nlohmann::ordered_json, zelvo_jsonrpc::ErrorObject>> route_custom_request(
    std::shared_ptr<AcpServer> agent, zelvo_jsonrpc::ConnectionContext connection, std::string method,
    std::optional<nlohmann::ordered_json> params, zelvo_jsonrpc::RequestId id) {
  CustomCall call{std::move(agent), std::move(connection), std::move(id)};
  // `method` goes down by reference; it lives in this coroutine's frame, which lasts until the
  // awaited answer is there.
  auto answer = co_await serve_by_name(method, std::move(call), std::move(params));
  co_return answer;
}

boost::asio::awaitable<std::expected<void, zelvo_jsonrpc::TransportError>> custom_request_work(
    std::shared_ptr<AcpServer> agent, zelvo_jsonrpc::IncomingRequest request, zelvo_jsonrpc::ConnectionContext connection) {
  // Only the params are moved out of the request, since the method name is needed for the log line
  // and the responder for the answer.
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
