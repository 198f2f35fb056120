/*
 * Reads the ids of foreground sub-agents out of a message's tool results; the virtual method
 * forwards to the free function, so an override can replace the rule.
 */
#include "zelvo/agents/subagent_runner.hpp"

#include <variant>

namespace zelvo::agents {

std::vector<std::string> foreground_subagent_ids(const session::Session& session,
                                                 const zelvo_provider_types::Message& message) {
  std::vector<std::string> ids;
  if (session.session_type == session::SessionType::SubAgent) return ids;
  for (const auto& item : message.content) {
    const auto* response = std::get_if<zelvo_provider_types::ToolResponse>(&item);
    if (response == nullptr || !response->tool_result) continue;
    const auto& result = *response->tool_result;
    // An absent error flag counts as success, and metadata that is not a JSON object is skipped
    // before any key is looked up.
    if (!result.meta || !result.meta->is_object() || result.is_error.value_or(false)) continue;
    const auto flag = result.meta->find(kForegroundSubagentKey);
    const auto id = result.meta->find(kSubagentSessionIdKey);
    // The type is tested before the value is read, since get would throw on a mismatch; a string
    // "true" does not count.
    if (flag == result.meta->end() || !flag->is_boolean() || !flag->get<bool>()) continue;
    if (id == result.meta->end() || !id->is_string()) continue;
    ids.push_back(id->get<std::string>());
  }
  return ids;
}

std::vector<std::string> SubagentRunner::foreground_subagent_ids(const session::Session& session,
                                                                 const zelvo_provider_types::Message& message) const {
  return agents::foreground_subagent_ids(session, message);
}

}  // namespace zelvo::agents
