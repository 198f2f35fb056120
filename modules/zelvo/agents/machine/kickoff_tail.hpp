#pragma once

// The messages of the turn in progress: from the turn's kickoff message (the message the user
// sent to start it) to the end of the conversation.

#include <span>

#include "zelvo-provider-types/message.hpp"
#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::agents {

// The kickoff message is the last user message that holds no tool response and is visible to
// the user; when there is none, the last such message visible to the agent.
// Fails with "state machine conversation has no kickoff message".
AgentResult<std::span<const Message>> kickoff_tail(std::span<const Message> conversation);

bool holds_tool_response(const Message& message);

}  // namespace zelvo::agents
