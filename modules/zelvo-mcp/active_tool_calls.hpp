#pragma once

// The tool calls in progress on one MCP connection, per agent session: what lets a server's
// request made during a tool call (an elicitation) find the call it belongs to.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/mcp_types.hpp"

namespace zelvo_mcp {

class ActiveToolCalls;

// Keeps one tool-call request id registered until it is released or dropped.
class ActiveToolCallRegistration {
 public:
  ActiveToolCallRegistration() = default;
  ActiveToolCallRegistration(std::shared_ptr<ActiveToolCalls> calls, std::string session_id,
                             std::string tool_call_request_id);
  ActiveToolCallRegistration(ActiveToolCallRegistration&& other) noexcept = default;
  ActiveToolCallRegistration& operator=(ActiveToolCallRegistration&& other) noexcept;
  ActiveToolCallRegistration(const ActiveToolCallRegistration&) = delete;
  ActiveToolCallRegistration& operator=(const ActiveToolCallRegistration&) = delete;
  ~ActiveToolCallRegistration() { release(); }

  void release();

 private:
  std::shared_ptr<ActiveToolCalls> calls_;
  std::string session_id_;
  std::string tool_call_request_id_;
};

class ActiveToolCalls {
 public:
  // The ids of a session in registration order; duplicates are kept.
  std::vector<std::string> of_session(std::string_view session_id) const;

  // Removes the first copy of the id; the session's entry goes with its last id.
  void remove(std::string_view session_id, std::string_view tool_call_request_id);

 private:
  friend ActiveToolCallRegistration register_active_tool_call(const std::shared_ptr<ActiveToolCalls>& calls,
                                                              std::string session_id, std::string tool_call_request_id);
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>, std::less<>> calls_;
};

ActiveToolCallRegistration register_active_tool_call(const std::shared_ptr<ActiveToolCalls>& calls,
                                                     std::string session_id, std::string tool_call_request_id);

inline constexpr std::string_view kAmbiguousToolCall =
    "Cannot correlate elicitation request: multiple tool calls are active and the server did not echo the tool call "
    "request id";
inline constexpr std::string_view kUnresolvedToolCall =
    "Could not resolve tool call request id for elicitation request";

// The tool call a server's request belongs to: the "agent-tool-call-request-id" the server echoed
// in the request's `_meta` (any ASCII case of the key, a string value), else the session's one
// active call. Several active calls, or none, fail with -32603.
std::expected<std::string, zelvo_provider_types::mcp::ErrorData> tool_call_for_request(
    const ActiveToolCalls& calls, const nlohmann::ordered_json* request_meta, std::string_view session_id);

}  // namespace zelvo_mcp
