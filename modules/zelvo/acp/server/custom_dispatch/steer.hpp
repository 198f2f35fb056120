#pragma once

// Steering a running turn: a further user message that the running turn of a session takes up at
// its next steering step instead of waiting for the next prompt. The turn itself is not touched
// here; the message is queued in the session runtime and the client is told it is queued.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo/acp/server/acp_error.hpp"

namespace zelvo::acp {

class AcpServer;

inline constexpr std::string_view kSteerSessionMethod = "_zelvo/unstable/session/steer";

struct SteerSessionRequest {
  std::string session_id;
  std::vector<zelvo_acp::ContentBlock> prompt;
  // The run the client means to steer.
  std::string expected_run_id;
  bool operator==(const SteerSessionRequest&) const = default;
};

struct SteerSessionResponse {
  std::string run_id;
  std::string message_id;
  bool operator==(const SteerSessionResponse&) const = default;
};

// {"sessionId", "prompt", "expectedRunId"}, each required.
zelvo_common::ReadResult<SteerSessionRequest> read_steer_session_request(const zelvo_common::JsonNode& node);
void write_json(zelvo_common::JsonWriter& w, const SteerSessionResponse& response);

// Checks that the prompt and the expected run id are not empty and that the expected run is the
// session's running one (invalid params otherwise: "prompt must not be empty", "expectedRunId must
// not be empty", "no active run to steer", or {"message", "expectedRunId", "actualRunId"} for
// another run), makes the prompt a user message with the id "steer_<uuid>" ("prompt must contain
// steerable content" when nothing of it makes content), queues it for the running turn, tells the
// connection's client (a failed send is ignored) and answers the run and message ids.
boost::asio::awaitable<AcpResult<SteerSessionResponse>> steer_session(std::shared_ptr<AcpServer> server,
                                                                      SteerSessionRequest request);

// A session/update of the kind session_info_update without title or time whose `_meta` is
// {"zelvo": {"queuedSteer": {"messageId", "runId"}}}; the error of the send when it fails.
boost::asio::awaitable<AcpResult<void>> send_queued_steer_notice(zelvo_jsonrpc::ConnectionContext connection,
                                                                 std::string session_id, std::string message_id,
                                                                 std::string run_id);

}  // namespace zelvo::acp
