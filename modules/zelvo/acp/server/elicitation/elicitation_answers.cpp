/*
 * Brings a client's reply to an elicitation down to one answer and passes it on for recording. The
 * handler starts from a cancel and replaces it only when the request succeeded and its result
 * decoded, so a broken reply is recorded like a refusal instead of being dropped. The logger
 * accessor serves both functions here and is exported for other users.
 */
#include "zelvo/acp/server/elicitation/elicitation_answers.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo-common/log.hpp"

namespace zelvo::acp {

const std::shared_ptr<spdlog::logger>& elicitation_log() {
  // A function-local static is set up once, on the first call, even with several threads; the
  // returned reference stays valid after that.
  static const auto log = zelvo_common::log_target("zelvo::acp::server::elicitation");
  return log;
}

namespace {

namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;


agents::ElicitationAnswer cancelled() { return agents::ElicitationAnswer{pt::ElicitationAction::Cancel, std::nullopt}; }

}  // namespace

agents::ElicitationAnswer decode_elicitation_answer(const zelvo_acp::CreateElicitationResponse& response) {
  namespace action = zelvo_acp::elicitation_action;
  if (response.action == action::kAccept) {
    Json content = Json::object();
    if (response.content && response.content->is_object()) content = *response.content;
    return agents::ElicitationAnswer{pt::ElicitationAction::Accept, std::move(content)};
  }
  if (response.action == action::kDecline) return agents::ElicitationAnswer{pt::ElicitationAction::Decline, std::nullopt};
  // Only an unknown action is logged. A real cancel passes this line silently, and both end in the
  // same return below.
  if (response.action != action::kCancel) elicitation_log()->warn("Unsupported ACP elicitation action action={}", response.action);
  return cancelled();
}

boost::asio::awaitable<void> handle_elicitation_answer(agents::ElicitationAnswerServices services,
                                                       std::string session_id, std::string elicitation_id,
                                                       zelvo_jsonrpc::Answer reply) {
  auto answer = cancelled();
  if (!reply) {
    elicitation_log()->warn("ACP elicitation request failed error={} session_id={} elicitation_id={}",
                            reply.error().display(), session_id, elicitation_id);
  } else if (auto decoded = zelvo_acp::decode<zelvo_acp::CreateElicitationResponse>(*reply)) {
    answer = decode_elicitation_answer(*decoded);
  } else {
    elicitation_log()->warn("ACP elicitation request failed error={} session_id={} elicitation_id={}",
                            "invalid elicitation response: " + decoded.error(), session_id, elicitation_id);
  }
  // Reached on all three paths above, so both kinds of failure are recorded too.
  co_await agents::record_acp_elicitation(services, session_id, elicitation_id, std::move(answer));
}

}  // namespace zelvo::acp
