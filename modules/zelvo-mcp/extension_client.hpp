#pragma once

// The agent's side of one extension (a tool server): listing its tools, resources and prompts,
// calling a tool, reading a resource, and receiving what the server sends while it works.
// Transports (a child process over standard input and output, streamable HTTP, a built-in
// server) and in-process extensions all implement this one interface, so the extension manager
// and the lease treat every extension alike.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-common/unbounded_channel.hpp"
#include "zelvo-mcp/mcp_request_error.hpp"
#include "zelvo-mcp/protocol_records.hpp"
#include "zelvo-provider-types/mcp_tool.hpp"
#include "zelvo-provider-types/mcp_types.hpp"
#include "zelvo-provider-types/message.hpp"

namespace zelvo_mcp {

namespace mcp = zelvo_provider_types::mcp;

// JSON-RPC codes of the errors the agent gives tool calls itself.
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kToolNotFound = -32002;
inline constexpr std::int32_t kInternalError = mcp::kInternalError;

// What a tool call yields for the conversation: the server's result or a JSON-RPC error record.
template <class T>
using McpResult = std::expected<T, mcp::ErrorData>;
using CallToolOutcome = McpResult<mcp::CallToolResult>;

// What a client's requests yield.
template <class T>
using RequestResult = std::expected<T, McpRequestError>;

// A notification a server sent (progress, log lines, list changes ...).
struct ServerNotification {
  std::string method;
  std::optional<nlohmann::ordered_json> params;
  bool operator==(const ServerNotification&) const = default;
};

using NotificationSender = zelvo_common::UnboundedSender<ServerNotification>;
using NotificationReceiver = zelvo_common::UnboundedReceiver<ServerNotification>;

// How many notifications a subscriber may leave unread before later ones are dropped.
inline constexpr std::size_t kSubscriptionCapacity = 16;

// The lease a tool call was dispatched through, for an in-process extension that dispatches
// further calls with the same view. The agent's lease derives from this.
class CallerLease {
 public:
  virtual ~CallerLease() = default;
};

// What one tool call may use besides its name and arguments. Borrowed for the call; a client
// copies what it keeps and drops its senders when it has answered, which ends the caller's
// streams.
struct ToolCallContext {
  std::string session_id;  // may be empty
  std::optional<std::filesystem::path> working_dir;
  // The model's tool request id: ties what the server asks during the call to this call.
  std::optional<std::string> tool_call_request_id;
  std::optional<std::string> container;
  std::shared_ptr<const CallerLease> lease;
  // The call's own notification channel; a client may push notifications for this call into it.
  std::optional<NotificationSender> notifier;
  // Messages an in-process extension produces while it runs (a sub-agent's replies).
  std::optional<zelvo_common::UnboundedSender<zelvo_provider_types::Message>> messages;
};

class ExtensionClient {
 public:
  virtual ~ExtensionClient() = default;

  // One page of tools; `cursor` is the previous page's next cursor.
  virtual boost::asio::awaitable<RequestResult<ListToolsResult>> list_tools(std::string session_id,
                                                                           std::optional<std::string> cursor,
                                                                           zelvo_common::CancellationToken cancel) = 0;

  // One tools/call with the tool's own (unprefixed) name. A client stops waiting for its server
  // once `cancel` fires. A tool failure the server reports with `isError` is a result here.
  virtual boost::asio::awaitable<RequestResult<mcp::CallToolResult>> call_tool(
      const ToolCallContext& context, std::string name, std::optional<nlohmann::ordered_json> arguments,
      zelvo_common::CancellationToken cancel) = 0;

  // What the server answered at initialise; none for an extension that has no such answer.
  virtual std::optional<InitializeResult> get_info() const = 0;

  // A text to add to the agent's instructions: by default the instructions of get_info().
  virtual boost::asio::awaitable<std::optional<std::string>> extra_instructions(
      std::string session_id, std::optional<std::filesystem::path> working_dir);

  // By default these four fail at once with "Transport closed".
  virtual boost::asio::awaitable<RequestResult<ListResourcesResult>> list_resources(
      std::string session_id, std::optional<std::string> cursor, zelvo_common::CancellationToken cancel);
  virtual boost::asio::awaitable<RequestResult<ReadResourceResult>> read_resource(
      std::string session_id, std::string uri, zelvo_common::CancellationToken cancel);
  virtual boost::asio::awaitable<RequestResult<ListPromptsResult>> list_prompts(
      std::string session_id, std::optional<std::string> cursor, zelvo_common::CancellationToken cancel);
  virtual boost::asio::awaitable<RequestResult<GetPromptResult>> get_prompt(std::string session_id, std::string name,
                                                                           nlohmann::ordered_json arguments,
                                                                           zelvo_common::CancellationToken cancel);

  // The server's notifications from now on, for as long as the receiver lives. By default a
  // receiver that is closed at once.
  virtual boost::asio::awaitable<NotificationReceiver> subscribe();

  // A text for the model for this turn, given the tools of the session's other extensions;
  // none by default.
  virtual boost::asio::awaitable<std::optional<std::string>> turn_context(std::string session_id,
                                                                          std::vector<mcp::Tool> other_tools);
};

// Every tool of the client, page after page; the first failure ends the listing.
boost::asio::awaitable<RequestResult<std::vector<mcp::Tool>>> list_all_tools(ExtensionClient& client,
                                                                             std::string session_id,
                                                                             zelvo_common::CancellationToken cancel);

// The JSON-RPC error a failed tool call answers with: a server's own error unchanged, any other
// failure -32603 with its display text.
mcp::ErrorData tool_call_error(const McpRequestError& error);

// "<code>: <message>", as errors of tool calls are shown.
std::string error_display(const mcp::ErrorData& error);

mcp::ErrorData make_error(std::int32_t code, std::string message);

// The server information an in-process extension announces: the protocol's latest version, the
// tools capability (unless it has no tools), name, title and version, and its instructions.
InitializeResult in_process_server_info(std::string name, std::string title, std::string version,
                                        std::optional<std::string> instructions, bool with_tools = true);

// A tool result of one text item, marked as an error or not; what in-process tools answer with.
mcp::CallToolResult text_tool_result(std::string text, bool is_error);

// One tool response content item carrying the request id, the result and the request's metadata.
zelvo_provider_types::MessageContent tool_response_item(std::string request_id, CallToolOutcome result,
                                                        std::optional<nlohmann::ordered_json> metadata);

}  // namespace zelvo_mcp
