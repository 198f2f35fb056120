#pragma once

// Messages that tell the user about something that happened in a turn without the model ever
// seeing them: assistant messages visible to the user only.

#include <string>
#include <string_view>
#include <variant>

#include "zelvo-provider-types/message.hpp"
#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::agents {

// Appends one notification item (no data) of `type` with `text` to `message` and makes the
// message visible to the user only.
Message system_notice_message(Message message, zelvo_provider_types::SystemNotificationType type,
                              std::string_view text);

// A new assistant message (no id, created now) holding only that notification.
Message system_notice(zelvo_provider_types::SystemNotificationType type, std::string_view text);

// An assistant message with one text item, for the user only.
Message user_only_text(std::string_view text);

// A user message with one text item, for the model only: an instruction the user never sees.
Message hidden_instruction(std::string_view text);

// The outcome of a delegated sub-agent: its result text, or the text of its failure.
struct SubagentSucceeded {
  std::string result;
};
struct SubagentFailed {
  std::string error;
};
using SubagentOutcome = std::variant<std::monostate, SubagentSucceeded, SubagentFailed>;

// The text of the notice that sub-agent `name` has finished; empty for an outcome that is
// neither a success nor a failure. The result is shown when `include_result` is set or the
// parent's turn has been cancelled (nobody waits for it any more).
std::string subagent_finished_text(std::string_view name, const SubagentOutcome& outcome, bool include_result,
                                   bool parent_cancelled);

// Sends the notice that sub-agent `name` has finished on the parent turn's event channel; it is
// not stored. Nothing is sent for an outcome that is neither a success nor a failure.
void subagent_finished_notice(std::string_view name, const SubagentOutcome& outcome, bool include_result,
                              const StepContext& parent);

}  // namespace zelvo::agents
