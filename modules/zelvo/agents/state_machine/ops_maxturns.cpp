/*
 * Counts assistant runs since the kickoff message and compares them with the budget, first to add
 * a note for the model and later to stop the turn.
 */
#include "zelvo/agents/state_machine/ops_maxturns.hpp"

#include <string>

#include "zelvo-common/try.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/agents/machine/machine.hpp"

namespace zelvo::agents {

using zelvo_provider_types::Role;

std::uint64_t count_actions(std::span<const Message> tail) {
  std::uint64_t count = 0;
  bool next_is_assistant = false;
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    const bool assistant = it->role == Role::Assistant;
    // Going backwards, a run is counted at its last message. For assistant, assistant, user,
    // assistant, the result is 2.
    if (assistant && !next_is_assistant) ++count;
    next_is_assistant = assistant;
  }
  return count;
}

boost::asio::awaitable<AgentResult<std::vector<std::string>>> MaxTurnsOperation::turn_notes(
    const Session&, const Conversation& conversation) {
  ZELVO_CO_TRY(auto tail, kickoff_tail(conversation));
  std::vector<std::string> notes;
  if (budget_ == 0) co_return notes;
  const auto used = count_actions(tail);
  // Doubling the count avoids rounding an odd budget: with 5, two used gives 4 and no note, three
  // gives 6 and a note.
  if (2 * used < budget_) co_return notes;
  notes.push_back("<turn-budget>" + std::to_string(used) + "/" + std::to_string(budget_) + " used</turn-budget>");
  co_return notes;
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> MaxTurnsOperation::step(const Session&,
                                                                                 const Conversation& conversation,
                                                                                 const StepContext& ctx) {
  ZELVO_CO_TRY(auto tail, kickoff_tail(conversation));
  if (count_actions(tail) < budget_) co_return std::optional<Step>{};
  auto limit = zelvo_provider_types::with_text(zelvo_provider_types::new_assistant_message(), kMaxTurnsMessage);
  Step step;
  // The message returned by emit_message is the one stored, so the live and stored versions agree.
  step.effects.push_back(session::append_message(emit_message(ctx, std::move(limit))));
  step.stop = true;
  co_return step;
}

}  // namespace zelvo::agents
