/*
 * Finds where the turn in progress starts by scanning the conversation backwards, and returns a
 * view from that message on.
 */
#include "zelvo/agents/machine/kickoff_tail.hpp"

#include <variant>

namespace zelvo::agents {

using zelvo_provider_types::Role;
using zelvo_provider_types::ToolResponse;

bool holds_tool_response(const Message& message) {
  for (const auto& item : message.content)
    if (std::holds_alternative<ToolResponse>(item)) return true;
  return false;
}

AgentResult<std::span<const Message>> kickoff_tail(std::span<const Message> conversation) {
  const auto find_last = [&](auto visible) -> std::ptrdiff_t {
    // The index is signed so that it can step below 0 and end the loop; an empty conversation
    // starts at -1.
    for (auto i = static_cast<std::ptrdiff_t>(conversation.size()) - 1; i >= 0; --i) {
      const auto& m = conversation[static_cast<std::size_t>(i)];
      if (m.role == Role::User && !holds_tool_response(m) && visible(m)) return i;
    }
    return -1;
  };
  auto at = find_last([](const Message& m) { return m.metadata.user_visible; });
  if (at < 0) at = find_last([](const Message& m) { return m.metadata.agent_visible; });
  if (at < 0) return std::unexpected(AgentError{"state machine conversation has no kickoff message"});
  // Borrows the caller's messages, so it is valid only while they live.
  return conversation.subspan(static_cast<std::size_t>(at));
}

}  // namespace zelvo::agents
