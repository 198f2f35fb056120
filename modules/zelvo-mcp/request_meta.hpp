#pragma once

// The agent's entries in the `_meta` object of the requests it sends to an MCP server: which
// session, working directory and tool call a request belongs to, and the trace context of a tool
// call. Servers may echo them back in their own requests (elicitations), which is how those find
// the tool call they belong to.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvo_mcp {

inline constexpr std::string_view kMetaSessionId = "agent-session-id";
inline constexpr std::string_view kMetaWorkingDir = "agent-working-dir";
inline constexpr std::string_view kMetaToolCallRequestId = "agent-tool-call-request-id";

// `existing` (or an empty object) with the agent's entries replaced: the old ones (exact keys)
// removed, then session id, working directory and tool-call request id appended in this order,
// each only when present and not empty.
nlohmann::ordered_json request_meta(std::optional<nlohmann::ordered_json> existing, std::string_view session_id,
                                    const std::optional<std::string>& working_dir,
                                    const std::optional<std::string>& tool_call_request_id);

// Whether requests of this method carry the agent's entries (the list, call, read and prompt
// requests).
bool takes_request_meta(std::string_view method);

// The request's params with the agent's entries in their `_meta`; the tool-call request id and
// the trace context only for tools/call. Params of other methods are returned unchanged.
std::optional<nlohmann::ordered_json> add_request_meta(std::string_view method,
                                                       std::optional<nlohmann::ordered_json> params,
                                                       std::string_view session_id,
                                                       const std::optional<std::string>& working_dir,
                                                       const std::optional<std::string>& tool_call_request_id);

// Writes the current trace span's context as W3C Trace Context entries ("traceparent",
// "tracestate"): the agent's tracing installs the source; without one, or without a current
// span, nothing is written. Entries with empty values are left out.
using TraceContextSource = std::function<std::vector<std::pair<std::string, std::string>>()>;
void set_trace_context_source(TraceContextSource source);
nlohmann::ordered_json inject_trace_context(nlohmann::ordered_json meta);

// The value of the first entry whose key equals `key` ignoring ASCII case, when it is a string.
// The scan stops at the first matching key whatever its value.
std::optional<std::string> meta_get_str(const nlohmann::ordered_json* meta, std::string_view key);

}  // namespace zelvo_mcp
