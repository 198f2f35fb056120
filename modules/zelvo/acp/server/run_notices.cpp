/*
 * Tells a client which run of a session is active, through a session/update notification, and
 * turns a failed send into a JSON-RPC error.
 */
#include "zelvo/acp/server/run_notices.hpp"

#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo/acp/server/acp_error.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

std::expected<void, zelvo_jsonrpc::ErrorObject> sent_or_error(const std::expected<void, zelvo_jsonrpc::TransportError>& sent) {
  if (sent) return {};
  return std::unexpected(send_failed(sent.error()));
}

}  // namespace

boost::asio::awaitable<std::expected<void, zelvo_jsonrpc::ErrorObject>> send_active_run_update(
    zelvo_jsonrpc::ConnectionContext connection, std::string session_id, std::optional<std::string> run_id) {
  zelvo_acp::SessionInfoUpdate info;
  // The key is written even without a run, as null, so a client can tell "no run is active" from
  // an update that says nothing about runs.
  info.meta = Json{{"zelvo", {{"activeRunId", run_id ? Json(*run_id) : Json(nullptr)}}}};
  zelvo_acp::SessionNotification notification{std::move(session_id), zelvo_acp::SessionUpdate(info), std::nullopt};
  auto sent = co_await connection.notify(std::string(zelvo_acp::method::kSessionUpdate), zelvo_acp::encode(notification));
  co_return sent_or_error(sent);
}

}  // namespace zelvo::acp
