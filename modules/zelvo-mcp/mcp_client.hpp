#pragma once

// The agent's client of one MCP server. `connect` runs the initialise handshake on a transport
// and gives a ready client; every request then goes out stamped with the agent's request meta,
// under the client's time-out and the caller's cancellation token (with `notifications/cancelled`
// to the server when the client gives up), for the one agent session the client serves. The
// server's own requests and notifications are answered by the connection's McpClientHandler.
// With a server on the multi-round revision ("2026-07-28") tool calls, prompts and resource
// reads go through that revision's exchange instead: the server's input requests are answered
// by the handler and the request is sent again, under one time-out, without a cancellation
// notice; reads are kept for the ttl the server gives.
//
// One client serves one agent session: every operation throws SessionMismatch, and sends
// nothing, when it is asked for a session other than the one its first request named.
//
// A client has no close operation: it is stopped by releasing it. The connection (and with it
// the transport, and a child process behind it) ends once the client and every operation still
// running on it have let go.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-jsonrpc/transport.hpp"
#include "zelvo-mcp/client_identity.hpp"
#include "zelvo-mcp/connect_error.hpp"
#include "zelvo-mcp/elicitation_port.hpp"
#include "zelvo-mcp/extension_client.hpp"
#include "zelvo-mcp/mcp_client_handler.hpp"

namespace zelvo_mcp {

inline constexpr std::chrono::seconds kDefaultRequestTimeout{300};
// Sends of one multi-round request before it fails with the input-rounds-exhausted error.
inline constexpr std::uint32_t kMaxInputRounds = 10;

struct McpClientOptions {
  ClientIdentity client_identity;
  // The root the client offers the server.
  std::filesystem::path working_dir;
  // Of every request, and of the handshake.
  std::chrono::nanoseconds timeout = kDefaultRequestTimeout;
  // How the server's questions reach the user; none refuses them.
  std::shared_ptr<ElicitationPort> action_required;
  // Raised by one for every tool-list change the server announces; a fresh counter when none.
  std::shared_ptr<std::atomic<std::uint64_t>> tool_list_version;
};

class McpClient final : public ExtensionClient {
 public:
  struct Session;

  // Runs the handshake on `transport`, on the calling task's executor. On failure the transport
  // is closed and nothing of the attempt remains.
  static boost::asio::awaitable<std::expected<std::shared_ptr<McpClient>, McpConnectError>> connect(
      std::unique_ptr<zelvo_jsonrpc::Transport> transport, McpClientOptions options);

  ~McpClient() override;

  boost::asio::awaitable<RequestResult<ListToolsResult>> list_tools(std::string session_id,
                                                                    std::optional<std::string> cursor,
                                                                    zelvo_common::CancellationToken cancel) override;
  // The call's context notifier, when given, receives the server's progress and log
  // notifications for as long as the call runs.
  boost::asio::awaitable<RequestResult<mcp::CallToolResult>> call_tool(const ToolCallContext& context, std::string name,
                                                                       std::optional<Json> arguments,
                                                                       zelvo_common::CancellationToken cancel) override;
  // What the server answered at initialise; extra_instructions() gives its instructions, and
  // turn_context() is always none (the interface's defaults).
  std::optional<InitializeResult> get_info() const override;
  boost::asio::awaitable<RequestResult<ListResourcesResult>> list_resources(
      std::string session_id, std::optional<std::string> cursor, zelvo_common::CancellationToken cancel) override;
  boost::asio::awaitable<RequestResult<ReadResourceResult>> read_resource(
      std::string session_id, std::string uri, zelvo_common::CancellationToken cancel) override;
  boost::asio::awaitable<RequestResult<ListPromptsResult>> list_prompts(
      std::string session_id, std::optional<std::string> cursor, zelvo_common::CancellationToken cancel) override;
  boost::asio::awaitable<RequestResult<GetPromptResult>> get_prompt(std::string session_id, std::string name,
                                                                    Json arguments,
                                                                    zelvo_common::CancellationToken cancel) override;
  // A receiver of capacity kSubscriptionCapacity.
  boost::asio::awaitable<NotificationReceiver> subscribe() override;

  // One request on the common path: meta added, session checked, the tool call registered while
  // it runs, the answer awaited under the time-out and `cancel`. The result is the server's
  // result of whatever kind. Throws SessionMismatch when the client serves another session.
  boost::asio::awaitable<RequestResult<Json>> send_request_with_timeout(
      std::string method, std::optional<Json> params, std::string session_id, zelvo_common::CancellationToken cancel,
      std::optional<std::string> working_dir, std::optional<std::string> tool_call_request_id);

  std::chrono::nanoseconds timeout() const { return timeout_; }
  // What the handler shares with the client (the active tool calls, the bound session, ...).
  const McpClientState& state() const { return *state_; }

 private:
  McpClient(std::shared_ptr<Session> session, std::shared_ptr<const McpClientState> state,
            std::optional<InitializeResult> server_info, std::chrono::nanoseconds timeout);

  boost::asio::awaitable<std::shared_ptr<Session>> running_session();
  boost::asio::awaitable<RequestResult<Json>> multi_round(std::shared_ptr<Session> session, std::string method,
                                                          Json params, std::string session_id,
                                                          zelvo_common::CancellationToken cancel);

  zelvo_common::AsyncMutex connection_mutex_;
  std::shared_ptr<Session> connection_;
  std::shared_ptr<const McpClientState> state_;
  std::optional<InitializeResult> server_info_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace zelvo_mcp
