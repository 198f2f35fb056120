#pragma once

// Setting a session's thinking effort. A provider that manages the effort itself takes the
// client's text as it is and the session only remembers it; for every other provider the effort
// goes into the session's model settings and the provider is rebuilt with them.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo/acp/server/acp_error.hpp"

namespace zelvo::agents {
class AgentServices;
}

namespace zelvo::acp {

class AcpServer;

// A failed effort change: its messages, outermost first, and whether a provider refused a value
// (which the client hears as invalid params).
struct ThinkingEffortError {
  std::vector<std::string> chain;
  bool invalid_value = false;
  // The messages joined by ": ".
  std::string display() const;
  bool operator==(const ThinkingEffortError&) const = default;
};

boost::asio::awaitable<std::expected<void, ThinkingEffortError>> update_thinking_effort(
    agents::AgentServices& services, std::string session_id, std::string value);

// The change for the client: the session attached first, then update_thinking_effort, whose
// failure becomes "Failed to update thinking effort: <chain>" (-32602 for a refused value,
// -32603 otherwise).
boost::asio::awaitable<AcpResult<void>> change_session_thinking_effort(std::shared_ptr<AcpServer> server,
                                                                        std::string session_id, std::string value);

}  // namespace zelvo::acp
