#pragma once

// The agent's side of one extension (a tool server): listing its tools, calling one of them and
// receiving what the server sends about a call while it runs. Transports (a child process over
// standard input and output, streamable HTTP) and in-process extensions all implement this one
// interface, so the agent never knows which kind it talks to.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-common/unbounded_channel.hpp"
#include "zelvo-provider-types/mcp_tool.hpp"
#include "zelvo-provider-types/mcp_types.hpp"
#include "zelvo-provider-types/message.hpp"

namespace zelvo_mcp {

namespace mcp = zelvo_provider_types::mcp;

// JSON-RPC codes of the errors the agent gives tool calls itself.
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kToolNotFound = -32002;
inline constexpr std::int32_t kInternalError = mcp::kInternalError;

template <class T>
using McpResult = std::expected<T, mcp::ErrorData>;

using CallToolOutcome = McpResult<mcp::CallToolResult>;

// A notification a server sent while it worked on a request (progress, log lines ...).
struct ServerNotification {
  std::string method;
  std::optional<nlohmann::ordered_json> params;
  bool operator==(const ServerNotification&) const = default;
};

// What one call may use besides its parameters. The senders end with the call: a client drops
// them when it has answered, which ends the caller's streams.
struct CallToolContext {
  std::string session_id;
  std::filesystem::path working_dir;
  std::optional<zelvo_common::UnboundedSender<ServerNotification>> notifications;
  // Messages an in-process extension produces while it runs (a sub-agent's replies).
  std::optional<zelvo_common::UnboundedSender<zelvo_provider_types::Message>> messages;
};

class ExtensionClient {
 public:
  virtual ~ExtensionClient() = default;

  virtual boost::asio::awaitable<McpResult<std::vector<mcp::Tool>>> list_tools(
      zelvo_common::CancellationToken cancel) = 0;

  // One tools/call with the tool's own (unprefixed) name. A client stops waiting for its server
  // once `cancel` fires.
  virtual boost::asio::awaitable<CallToolOutcome> call_tool(mcp::CallToolRequestParams params,
                                                            CallToolContext context,
                                                            zelvo_common::CancellationToken cancel) = 0;

  // A text for the model for this turn, given the tools of the session's other extensions;
  // none by default.
  virtual boost::asio::awaitable<std::optional<std::string>> turn_context(std::string session_id,
                                                                          std::vector<mcp::Tool> other_tools);
};

// "<code>: <message>", as errors of tool calls are shown.
std::string error_display(const mcp::ErrorData& error);

mcp::ErrorData make_error(std::int32_t code, std::string message);

// One tool response content item carrying the request id, the result and the request's metadata.
zelvo_provider_types::MessageContent tool_response_item(std::string request_id, CallToolOutcome result,
                                                        std::optional<nlohmann::ordered_json> metadata);

}  // namespace zelvo_mcp
