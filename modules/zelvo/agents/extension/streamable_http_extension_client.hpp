#pragma once

// The client object of a connected streamable HTTP extension. It holds the current MCP client
// (the inner client) and serves every operation through it, keeps the server information of the
// first connection, and forwards the server's notifications to its own subscribers, across every
// replacement of the inner client.
//
// The inner client is replaced in two cases, each followed by the request once more:
// - a request refused with an authorisation challenge ("Auth required", "Insufficient scope")
//   twice in a row: a step-up sign-in with the first refusal's challenge and an authorised
//   connection (at most three requests and one reconnection per operation);
// - a request the server answers with 404 on its session ("Session expired (HTTP 404)"): a fresh
//   connection with the same settings and authorisation; its failure is "Session
//   re-initialization failed: " and the cause.
// Requests run side by side under a shared hold of the inner client; a replacement waits for
// those in flight. Recoveries from challenges run one at a time, and so do session renewals.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zelvo-common/async_mutex.hpp"
#include "zelvo-common/async_shared_mutex.hpp"
#include "zelvo-mcp/extension_client.hpp"
#include "zelvo/agents/extension/mcp_sign_in.hpp"
#include "zelvo/agents/extension/streamable_http_connection.hpp"

namespace zelvo::agents::extension {

// How many notifications a subscriber of the client object may leave unread; one more drops it.
inline constexpr std::size_t kHttpSubscriptionCapacity = 32;

// The subscribers of one client object, shared with each inner client's forwarding task.
struct NotificationSubscriberList {
  std::mutex mutex;
  std::vector<zelvo_mcp::NotificationSender> senders;
};

// Subscribes to `inner`'s notifications and starts the task that copies each of them, without
// waiting, to every sender of `subscribers`; a sender whose receiver is gone or whose queue is
// full is dropped from the list for good. The task ends with the inner client's notifications.
boost::asio::awaitable<void> spawn_notification_forwarder(boost::asio::any_io_executor executor, zelvo_mcp::McpClient& inner,
                                                          std::shared_ptr<NotificationSubscriberList> subscribers);

class StreamableHttpExtensionClient final : public zelvo_mcp::ExtensionClient {
 public:
  // `authorization` is what `inner` was connected with (none for an unauthenticated connection);
  // `sign_in` serves the step-up recovery. The object works on `executor`.
  static boost::asio::awaitable<std::shared_ptr<StreamableHttpExtensionClient>> create(
      boost::asio::any_io_executor executor, McpClientPtr inner, HttpConnectionSettings settings,
      ServerAuthorization authorization, std::shared_ptr<McpSignIn> sign_in);

  ~StreamableHttpExtensionClient() override;

  boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::ListToolsResult>> list_tools(
      std::string session_id, std::optional<std::string> cursor, zelvo_common::CancellationToken cancel) override;
  boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::mcp::CallToolResult>> call_tool(
      const zelvo_mcp::ToolCallContext& context, std::string name, std::optional<nlohmann::ordered_json> arguments,
      zelvo_common::CancellationToken cancel) override;
  // The first connection's server information, also after a replacement; takes no lock.
  std::optional<zelvo_mcp::InitializeResult> get_info() const override;
  boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::ListResourcesResult>> list_resources(
      std::string session_id, std::optional<std::string> cursor, zelvo_common::CancellationToken cancel) override;
  boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::ReadResourceResult>> read_resource(
      std::string session_id, std::string uri, zelvo_common::CancellationToken cancel) override;
  boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::ListPromptsResult>> list_prompts(
      std::string session_id, std::optional<std::string> cursor, zelvo_common::CancellationToken cancel) override;
  boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::GetPromptResult>> get_prompt(
      std::string session_id, std::string name, nlohmann::ordered_json arguments,
      zelvo_common::CancellationToken cancel) override;
  // A receiver of capacity kHttpSubscriptionCapacity, fed by every inner client from now on.
  boost::asio::awaitable<zelvo_mcp::NotificationReceiver> subscribe() override;
  boost::asio::awaitable<std::optional<std::string>> turn_context(std::string session_id,
                                                                  std::vector<zelvo_mcp::mcp::Tool> other_tools) override;

  const HttpConnectionSettings& settings() const { return settings_; }

 private:
  StreamableHttpExtensionClient(boost::asio::any_io_executor executor, McpClientPtr inner,
                                HttpConnectionSettings settings, ServerAuthorization authorization,
                                std::shared_ptr<McpSignIn> sign_in);

  // The common step of the request operations: `request` makes the request on the inner client
  // it is given, as often as needed.
  template <class T, class Request>
  boost::asio::awaitable<zelvo_mcp::RequestResult<T>> with_step_up_retry(const Request& request);

  // The step-up sign-in with `challenge`, an authorised connection, and the inner client
  // replaced; a failure is a -32603 error naming the step. The caller holds the step-up lock.
  boost::asio::awaitable<std::expected<void, zelvo_mcp::McpRequestError>> reconnect_after_step_up(
      std::string challenge);

  struct Inner {
    McpClientPtr client;
    ServerAuthorization authorization;
  };

  // A request operation of the inner client through with_step_up_retry, with copies of its
  // arguments.
  template <class T, class... Owned>
  boost::asio::awaitable<zelvo_mcp::RequestResult<T>> forward(
      boost::asio::awaitable<zelvo_mcp::RequestResult<T>> (zelvo_mcp::McpClient::*operation)(Owned...),
      std::type_identity_t<std::decay_t<Owned>>... arguments);

  // One request on the current inner client, and once more on a fresh one when the server has
  // forgotten the session.
  template <class T, class Request>
  boost::asio::awaitable<zelvo_mcp::RequestResult<T>> attempt(const Request& request);

  // A fresh connection in place of `expired`, unless another task has replaced it already.
  boost::asio::awaitable<std::expected<void, zelvo_mcp::McpRequestError>> renew_session(McpClientPtr expired);

  // Puts `fresh` in place (only in place of `expected` when given), once running requests are done.
  boost::asio::awaitable<void> replace(Inner fresh, McpClientPtr expected);

  boost::asio::awaitable<Inner> current();

  boost::asio::any_io_executor executor_;
  std::optional<zelvo_mcp::InitializeResult> server_info_;
  std::shared_ptr<NotificationSubscriberList> subscribers_ = std::make_shared<NotificationSubscriberList>();
  zelvo_common::AsyncSharedMutex client_lock_;
  Inner inner_;
  const HttpConnectionSettings settings_;
  std::shared_ptr<McpSignIn> sign_in_;
  zelvo_common::AsyncMutex step_up_lock_;
  zelvo_common::AsyncMutex session_lock_;
};

}  // namespace zelvo::agents::extension
