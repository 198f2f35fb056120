#pragma once

// What the MCP client needs from the agent to put a server's question to the user: the agent's
// action-required manager implements this, so the client never depends on the agent itself.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-provider-types/message.hpp"

namespace zelvo_mcp {

// The user's answer: accept carries the content the user gave, decline and cancel none.
struct ElicitationAnswer {
  zelvo_provider_types::ElicitationAction action = zelvo_provider_types::ElicitationAction::Cancel;
  std::optional<nlohmann::ordered_json> content;
  bool operator==(const ElicitationAnswer&) const = default;
};

class ElicitationPort {
 public:
  virtual ~ElicitationPort() = default;

  // Shows the question in the stream of the session's tool call and waits at most `timeout`
  // for the user's answer. The error is the text to show ("Timeout waiting for user response",
  // "Response channel closed", ...).
  virtual boost::asio::awaitable<std::expected<ElicitationAnswer, std::string>> request_elicitation(
      std::string session_id, std::string tool_call_request_id, std::string message,
      nlohmann::ordered_json requested_schema, std::chrono::seconds timeout) = 0;
};

}  // namespace zelvo_mcp
