/*
 * Takes an answer to an elicitation back to the session and request it came from. The ids given by
 * the caller are first looked up to find the original pair; a message for the conversation is then
 * built with the original request id and submitted together with the answer and the store. One
 * entry point returns the outcome, the other only logs a failure, so its caller never learns of
 * it.
 */
#include "zelvo/agents/acp_elicitation.hpp"

#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "zelvo-common/log.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;

zelvo_provider_types::Message elicitation_response_message(std::string_view request_id,
                                                           const ElicitationAnswer& answer) {
  auto message = pt::message_with_generated_id(pt::new_user_message());
  const bool accepted = answer.action == pt::ElicitationAction::Accept;
  nlohmann::ordered_json user_data = nlohmann::ordered_json::object();
  // Accepted content is passed on as it is, and an acceptance without content becomes JSON null.
  // For other actions the data stays an empty object, even if the answer has content.
  if (accepted) user_data = answer.content.value_or(nullptr);
  message = pt::message_with_content(
      std::move(message),
      pt::ActionRequired{pt::ElicitationResponseData{std::string(request_id), std::move(user_data), answer.action}});
  message.metadata.user_visible = false;
  message.metadata.agent_visible = true;
  return message;
}

boost::asio::awaitable<AgentResult<void>> respond_to_elicitation(const ElicitationAnswerServices& services,
                                                                 std::string_view session_id,
                                                                 std::string_view request_id,
                                                                 ElicitationAnswer answer) {
  auto resolved = services.action_required->lookup_forwarded(session_id, request_id);
  // An unknown pair of ids ends here, before anything is submitted.
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto [origin_session, origin_request] = std::move(*resolved);
  // Has to be built before the submission, which moves both the request id and the answer away.
  const auto message = elicitation_response_message(origin_request, answer);
  auto submitted = co_await services.action_required->submit_elicitation_response(
      *services.store, std::move(origin_session), std::move(origin_request), std::move(answer), message);
  co_return submitted;
}

boost::asio::awaitable<void> record_acp_elicitation(const ElicitationAnswerServices& services,
                                                    std::string_view session_id, std::string_view elicitation_id,
                                                    ElicitationAnswer answer) {
  // The views may point into the caller's frame; the warning names them as given.
  const std::string session(session_id);
  const std::string elicitation(elicitation_id);
  auto recorded = co_await respond_to_elicitation(services, session, elicitation, std::move(answer));
  if (recorded) co_return;
  // Created at the first failure and then reused.
  static const auto log = zelvo_common::log_target("zelvo::acp::server::elicitation");
  log->warn("Failed to record ACP elicitation response error={} session_id={} elicitation_id={}",
            recorded.error().message, session, elicitation);
}

}  // namespace zelvo::agents
