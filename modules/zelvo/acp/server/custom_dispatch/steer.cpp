/*
 * Puts a user prompt into a run that is already going on in a session, and tells the client it was
 * queued. The request is checked first, then the run the client expects is compared with the
 * active one, and only after that is the message built and handed over through
 * `with_session_runtime`. A connected client then gets a notice, and the response carries the same
 * run and message ids. The record tables back the reader and writer that the custom-method router
 * uses.
 */
#include "zelvo/acp/server/custom_dispatch/steer.hpp"

#include <optional>
#include <utility>

#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo-acp/protocol_tables.hpp"
#include "zelvo-common/record_table.hpp"
#include "zelvo-common/uuid.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/prompt_message.hpp"
#include "zelvo/agents/active_runs.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/session_agent.hpp"

namespace zelvo::acp {

using Json = nlohmann::ordered_json;

constexpr auto describe(zelvo_common::Described<SteerSessionRequest>) {
  using namespace zelvo_common::table;
  using R = SteerSessionRequest;
  return record<R>("struct SteerSessionRequest", required("sessionId", &R::session_id),
                   required("prompt", &R::prompt), required("expectedRunId", &R::expected_run_id));
}

constexpr auto describe(zelvo_common::Described<SteerSessionResponse>) {
  using namespace zelvo_common::table;
  using R = SteerSessionResponse;
  return record<R>("struct SteerSessionResponse", required("runId", &R::run_id),
                   required("messageId", &R::message_id));
}

zelvo_common::ReadResult<SteerSessionRequest> read_steer_session_request(const zelvo_common::JsonNode& node) {
  return zelvo_common::read_described<SteerSessionRequest>(node);
}

void write_json(zelvo_common::JsonWriter& w, const SteerSessionResponse& response) {
  zelvo_common::write_described(w, response);
}

namespace {

// The error's data is a bare string here, while a run mismatch carries an object.
ErrorObject refused(std::string_view reason) { return invalid_params(Json(reason)); }

// Sends both ids as separate members, so a client can read the actual run without parsing the
// text. Expecting "r1" while "r2" runs gives "expected active run id `r1` but found `r2`".
ErrorObject other_run(const std::string& expected, const std::string& actual) {
  Json data = Json::object();
  data["message"] = "expected active run id `" + expected + "` but found `" + actual + "`";
  data["expectedRunId"] = expected;
  data["actualRunId"] = actual;
  return invalid_params(std::move(data));
}

}  // namespace

boost::asio::awaitable<AcpResult<SteerSessionResponse>> steer_session(std::shared_ptr<AcpServer> server,
                                                                      SteerSessionRequest request) {
  if (request.prompt.empty()) co_return std::unexpected(refused("prompt must not be empty"));
  // Checked before the lookup, so an empty id is reported as such and not as a mismatch with the
  // active run.
  if (request.expected_run_id.empty()) co_return std::unexpected(refused("expectedRunId must not be empty"));
  auto& services = server->services();
  std::optional<std::string> running = services.runtime->active_runs()->current_id(request.session_id);
  if (!running) co_return std::unexpected(refused("no active run to steer"));
  if (*running != request.expected_run_id) co_return std::unexpected(other_run(request.expected_run_id, *running));

  zelvo_provider_types::Message message = prompt_to_message(request.prompt);
  // A prompt that has blocks can still convert to a message without content, so emptiness is
  // tested again on the result.
  if (message.content.empty()) co_return std::unexpected(refused("prompt must contain steerable content"));
  // Made here so that the message, the notice and the response share one id, which lets the client
  // match them.
  std::string message_id = "steer_" + zelvo_common::new_uuid_v4();
  message.id = message_id;
  co_await agents::with_session_runtime(services, request.session_id, std::move(message));

  if (auto client = server->client_connection.get()) {
    // The message is queued whether or not the client hears of it.
    auto noticed = co_await send_queued_steer_notice(*client, request.session_id, message_id, *running);
    (void)noticed;
  }
  // The ids are moved only now, because the notice above needed its own copies.
  SteerSessionResponse response{std::move(*running), std::move(message_id)};
  co_return response;
}

boost::asio::awaitable<AcpResult<void>> send_queued_steer_notice(zelvo_jsonrpc::ConnectionContext connection,
                                                                 std::string session_id, std::string message_id,
                                                                 std::string run_id) {
  zelvo_acp::SessionInfoUpdate info;
  Json queued = Json::object();
  queued["messageId"] = std::move(message_id);
  queued["runId"] = std::move(run_id);
  // The inner pairs of braces become nested objects, giving
  // {"zelvo":{"queuedSteer":{"messageId":...,"runId":...}}}. Only the metadata of the session info
  // update is set; its other members keep their defaults.
  info.meta = Json{{"zelvo", {{"queuedSteer", std::move(queued)}}}};
  zelvo_acp::SessionNotification notification{std::move(session_id), zelvo_acp::SessionUpdate(info), std::nullopt};
  auto sent = co_await connection.notify(std::string(zelvo_acp::method::kSessionUpdate), zelvo_acp::encode(notification));
  if (!sent) co_return std::unexpected(send_failed(sent.error()));
  co_return AcpResult<void>{};
}

}  // namespace zelvo::acp
