/*
 * Reveals a stored, hidden fallback message when it is the last one of the turn, by emitting a
 * visible copy and changing the stored flags by id.
 */
#include "zelvo/agents/state_machine/ops_empty_response.hpp"

#include "zelvo-common/try.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/agents/machine/machine.hpp"

namespace zelvo::agents {

bool has_empty_response_marker(const Message& message) {
  // The comparison with true means that a marker holding any other value does not count.
  const auto marker = operation_state(message, "inference", "empty_response");
  return marker && *marker == true;
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> EmptyResponseOperation::step(const Session& session,
                                                                                      const Conversation& conversation,
                                                                                      const StepContext& ctx) {
  ZELVO_CO_TRY(auto tail, kickoff_tail(conversation));
  if (tail.empty()) co_return std::optional<Step>{};
  const Message& last = tail.back();
  // A message already visible is left alone, so the operation does not fire again once its own
  // effect has been applied.
  if (!has_empty_response_marker(last) || last.metadata.user_visible) co_return std::optional<Step>{};
  if (session.recipe && session.recipe->retry) co_return std::optional<Step>{};
  if (!last.id) co_return std::unexpected(AgentError{"Persisted empty-response fallback has no id"});

  Message shown = last;
  shown.metadata.user_visible = true;
  shown.metadata.agent_visible = true;
  emit_message(ctx, std::move(shown));
  Step step;
  step.effects.push_back(session::set_message_visibility(*last.id, true, true));
  co_return step;
}

}  // namespace zelvo::agents
