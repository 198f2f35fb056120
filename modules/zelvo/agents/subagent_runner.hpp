#pragma once

// How the foreground sub-agent operation of the reply machine reaches the agent services. A tool
// call can start a sub-agent that runs in the foreground of the calling session; its tool
// response then carries the marker below, and the operation follows such sub-agents until their
// outcome is delivered.

#include <string>
#include <string_view>
#include <vector>

#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::agents {

// The `_meta` keys of a tool result that started a foreground sub-agent.
inline constexpr std::string_view kForegroundSubagentKey = "foreground_subagent";  // JSON true
inline constexpr std::string_view kSubagentSessionIdKey = "subagent_session_id";   // JSON string

// The sub-agent session ids that `message` started in the foreground of `session`, in content
// order, repeats kept: one per successful tool result, not flagged as an error, whose `_meta` has
// "foreground_subagent" true and a string "subagent_session_id". None for a sub-agent's own
// session, which does not follow sub-agents.
std::vector<std::string> foreground_subagent_ids(const session::Session& session,
                                                 const zelvo_provider_types::Message& message);

class SubagentRunner {
 public:
  virtual ~SubagentRunner() = default;
  // The foreground sub-agents a message started; by default the rule above.
  virtual std::vector<std::string> foreground_subagent_ids(const session::Session& session,
                                                           const zelvo_provider_types::Message& message) const;
};

}  // namespace zelvo::agents
