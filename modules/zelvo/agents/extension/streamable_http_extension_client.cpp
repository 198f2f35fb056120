/*
 * Carries MCP requests to a server through a replaceable inner client and repairs the connection
 * between tries. A request operation gives forward a member pointer and its arguments;
 * with_step_up_retry handles authorisation refusals around attempt, which handles expired
 * sessions. client_lock_ guards inner_, session_lock_ covers a renewal and step_up_lock_ a sign-in
 * with its reconnection. They are taken in the order step-up, session, client, and a task must
 * give up its shared hold before it calls replace. Notifications take a separate path, from an
 * inner client's forwarding task to the subscriber list.
 */
#include "zelvo/agents/extension/streamable_http_extension_client.hpp"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zelvo/agents/extension/extension_http_client.hpp"

namespace zelvo::agents::extension {

using zelvo_mcp::McpRequestError;
using zelvo_mcp::RequestResult;
using TransportKind = zelvo_jsonrpc::TransportError::Kind;

namespace {

// The pointer leads into `error`, so it is valid only while the result holding that error lives.
const McpRequestError::TransportSend* transport_failure(const McpRequestError& error) {
  return error.get_if<McpRequestError::TransportSend>();
}

// The challenge of a request the transport refused for want of authorisation; none for every
// other outcome.
template <class T>
std::optional<std::string> step_up_challenge(const RequestResult<T>& result) {
  if (result) return std::nullopt;
  const auto* failure = transport_failure(result.error());
  if (!failure || failure->transport_kind != TransportKind::AuthRequired) return std::nullopt;
  // A refusal that came without a challenge still yields a value, because with_step_up_retry takes
  // none to mean that no sign-in is needed.
  return failure->challenge.value_or(std::string());
}

// attempt renews the session on this outcome alone; other failures pass through it unchanged.
template <class T>
bool session_expired(const RequestResult<T>& result) {
  if (result) return false;
  const auto* failure = transport_failure(result.error());
  return failure && failure->transport_kind == TransportKind::SessionExpired;
}

// Step-up failures take the shape of a server's error answer, while failed session renewals are
// reported as transport failures.
McpRequestError internal_error(std::string message) {
  return McpRequestError::server_error(zelvo_mcp::make_error(zelvo_mcp::kInternalError, std::move(message)));
}

// The parameters are taken by value so that the detached task owns its receiver and a share of the
// list. It holds no reference to the inner client or the client object.
boost::asio::awaitable<void> forward_notifications(zelvo_mcp::NotificationReceiver receiver,
                                                   std::shared_ptr<NotificationSubscriberList> subscribers) {
  for (;;) {
    auto notification = co_await receiver.receive();
    // An empty result ends only this task; the list lives on for the forwarder of the next inner
    // client.
    if (!notification) co_return;
    // Declared outside the locked block so that rejected senders are destroyed after the mutex is
    // released.
    std::vector<zelvo_mcp::NotificationSender> dropped;
    {
      // A plain mutex will do because nothing in this block suspends; keep any co_await out of it.
      std::lock_guard lock(subscribers->mutex);
      auto& senders = subscribers->senders;
      // The predicate does the sending: stable_partition calls it once per sender, and those that
      // took the notification keep their order at the front. With a capacity of 32, a subscriber
      // with 32 unread notifications fails the next send and lands behind `keep`.
      auto keep = std::stable_partition(senders.begin(), senders.end(), [&](const zelvo_mcp::NotificationSender& s) {
        return s.try_send(*notification) == zelvo_mcp::NotificationSender::Status::Sent;
      });
      std::move(keep, senders.end(), std::back_inserter(dropped));
      senders.erase(keep, senders.end());
    }
  }
}

}  // namespace

boost::asio::awaitable<void> spawn_notification_forwarder(boost::asio::any_io_executor executor,
                                                          zelvo_mcp::McpClient& inner,
                                                          std::shared_ptr<NotificationSubscriberList> subscribers) {
  // Subscribing is complete before this coroutine returns, so a caller that awaits it before
  // putting `inner` to use has the receiver in place first. The reference to `inner` is not needed
  // after this line.
  auto receiver = co_await inner.subscribe();
  boost::asio::co_spawn(executor, forward_notifications(std::move(receiver), std::move(subscribers)),
                        boost::asio::detached);
}

// Members are initialised in declaration order, where server_info_ precedes inner_; swapping those
// declarations would read the information from an `inner` already moved away. `inner` must not be
// null, whereas a null `sign_in` is replaced by the default one.
StreamableHttpExtensionClient::StreamableHttpExtensionClient(boost::asio::any_io_executor executor, McpClientPtr inner,
                                                             HttpConnectionSettings settings,
                                                             ServerAuthorization authorization,
                                                             std::shared_ptr<McpSignIn> sign_in)
    : executor_(std::move(executor)),
      server_info_(inner->get_info()),
      inner_{std::move(inner), std::move(authorization)},
      settings_(std::move(settings)),
      sign_in_(sign_in ? std::move(sign_in) : default_mcp_sign_in()) {}

StreamableHttpExtensionClient::~StreamableHttpExtensionClient() = default;

boost::asio::awaitable<std::shared_ptr<StreamableHttpExtensionClient>> StreamableHttpExtensionClient::create(
    boost::asio::any_io_executor executor, McpClientPtr inner, HttpConnectionSettings settings,
    ServerAuthorization authorization, std::shared_ptr<McpSignIn> sign_in) {
  // Plain new, because the private constructor is out of make_shared's reach. Creation takes two
  // steps since the subscription has to be awaited, which a constructor cannot do.
  std::shared_ptr<StreamableHttpExtensionClient> client(new StreamableHttpExtensionClient(
      executor, std::move(inner), std::move(settings), std::move(authorization), std::move(sign_in)));
  co_await spawn_notification_forwarder(executor, *client->inner_.client, client->subscribers_);
  co_return client;
}

// Gives a snapshot: the shared hold ends with this coroutine, so inner_ may be replaced right
// afterwards, while the copied pointer keeps the old client alive.
boost::asio::awaitable<StreamableHttpExtensionClient::Inner> StreamableHttpExtensionClient::current() {
  auto hold = co_await client_lock_.lock_shared();
  co_return inner_;
}

template <class T, class Request>
boost::asio::awaitable<RequestResult<T>> StreamableHttpExtensionClient::attempt(const Request& request) {
  McpClientPtr used;
  std::optional<RequestResult<T>> result;
  {
    auto hold = co_await client_lock_.lock_shared();
    // Remembered so that renew_session can tell whether the client that failed is still the
    // current one.
    used = inner_.client;
    auto answer = co_await request(*used);
    result.emplace(std::move(answer));
  }
  // The shared hold has ended by now. Renewing while holding it would deadlock, since replace
  // waits for the shared holds to end.
  if (!session_expired(*result)) co_return std::move(*result);

  auto renewed = co_await renew_session(std::move(used));
  if (!renewed) co_return std::unexpected(std::move(renewed.error()));
  auto hold = co_await client_lock_.lock_shared();
  // Read again under a new hold, as the current client may be one that another task put in place.
  // The second answer is final here, even if it reports an expired session again.
  auto fresh = inner_.client;
  auto again = co_await request(*fresh);
  co_return again;
}

template <class T, class Request>
boost::asio::awaitable<RequestResult<T>> StreamableHttpExtensionClient::with_step_up_retry(const Request& request) {
  auto first = co_await attempt<T>(request);
  auto challenge = step_up_challenge(first);
  if (!challenge) co_return first;

  // When two operations are refused together, the first to get this lock reconnects and the other
  // waits, then may succeed without a sign-in of its own. attempt can take session_lock_ while
  // this is held, so code holding session_lock_ must never ask for step_up_lock_.
  auto step_up = co_await step_up_lock_.lock();
  // Another operation may have reconnected while this one waited: this goes to its client.
  auto second = co_await attempt<T>(request);
  if (!step_up_challenge(second)) co_return second;

  auto reconnected = co_await reconnect_after_step_up(std::move(*challenge));
  if (!reconnected) co_return std::unexpected(std::move(reconnected.error()));
  // This outcome is returned whatever it is, so a server that keeps refusing ends the operation
  // after one sign-in instead of causing a loop.
  auto third = co_await attempt<T>(request);
  co_return third;
}

boost::asio::awaitable<std::expected<void, McpRequestError>> StreamableHttpExtensionClient::reconnect_after_step_up(
    std::string challenge) {
  auto authorization =
      co_await sign_in_->authorize(std::move(challenge), settings_.uri, settings_.name, settings_.oauth_client);
  // A failure here or in the connection below returns before replace, so inner_ keeps its client
  // and authorisation for later operations.
  if (!authorization) {
    co_return std::unexpected(internal_error("step-up authorization failed: " + authorization.error().display()));
  }
  auto connected = co_await connect_streamable_http_authorized(*authorization, settings_.uri, settings_.headers,
                                                               settings_.connection_settings);
  if (!connected) {
    co_return std::unexpected(
        internal_error("reconnect after step-up authorization failed: " + connected.error().display()));
  }
  // The fresh client gets its forwarder before it becomes current, so nothing it sends after the
  // switch is missed. Until then the old and the new client both feed the subscribers.
  co_await spawn_notification_forwarder(executor_, **connected, subscribers_);
  Inner fresh{std::move(*connected), std::move(*authorization)};
  // A null `expected` makes the replacement unconditional: the new authorisation must also
  // displace a client that a session renewal connected with the old one in the meantime.
  co_await replace(std::move(fresh), nullptr);
  co_return std::expected<void, McpRequestError>();
}

boost::asio::awaitable<std::expected<void, McpRequestError>> StreamableHttpExtensionClient::renew_session(
    McpClientPtr expired) {
  auto renewing = co_await session_lock_.lock();
  auto now = co_await current();
  // Of several requests that find the same session expired, the first renews it; the others then
  // see a different client and succeed without connecting. Comparing pointers is reliable because
  // `expired` keeps the old object alive, so a new client cannot have its address.
  if (now.client != expired) co_return std::expected<void, McpRequestError>();

  auto client = build_extension_http_client(settings_.headers, settings_.uri);
  if (!client) {
    co_return std::unexpected(McpRequestError::transport_send("Session re-initialization failed: " + client.error().display()));
  }
  // Reuses the authorisation of the snapshot and never signs in; a refusal for want of
  // authorisation is reported as a failed renewal.
  auto connected = co_await connect_streamable_http(std::move(*client), settings_.uri, now.authorization,
                                                    settings_.connection_settings);
  if (!connected) {
    co_return std::unexpected(
        McpRequestError::transport_send("Session re-initialization failed: " + connected.error().message));
  }
  co_await spawn_notification_forwarder(executor_, **connected, subscribers_);
  Inner fresh{std::move(*connected), std::move(now.authorization)};
  // If a step-up reconnection got in first, replace discards this fresh client. That still counts
  // as success, since attempt goes on with whichever client is current.
  co_await replace(std::move(fresh), std::move(expired));
  co_return std::expected<void, McpRequestError>();
}

boost::asio::awaitable<void> StreamableHttpExtensionClient::replace(Inner fresh, McpClientPtr expected) {
  Inner old;
  {
    auto sole = co_await client_lock_.lock();
    // The losing client ends up in `old`. With A expected but B already current, B stays and the
    // fresh client is dropped; with A still current, A is swapped out.
    if (expected && inner_.client != expected) {
      old = std::move(fresh);
    } else {
      old = std::exchange(inner_, std::move(fresh));
    }
  }
  // `old` goes here, outside the lock; its forwarding task ends with it.
}

// --- operations -------------------------------------------------------------------------------

template <class T, class... Owned>
boost::asio::awaitable<RequestResult<T>> StreamableHttpExtensionClient::forward(
    boost::asio::awaitable<RequestResult<T>> (zelvo_mcp::McpClient::*operation)(Owned...),
    std::type_identity_t<std::decay_t<Owned>>... arguments) {
  // Owns its copies; each attempt lends them to a new request.
  auto request = [operation, ... owned = std::move(arguments)](zelvo_mcp::McpClient& inner) {
    // The captured copies are const in this lambda, so they cannot be moved from and a later
    // attempt finds them unchanged.
    return (inner.*operation)(owned...);
  };
  // The retry steps hold `request` by reference, so it must stay in this coroutine's frame until
  // the result is there.
  auto result = co_await with_step_up_retry<T>(request);
  co_return result;
}

boost::asio::awaitable<RequestResult<zelvo_mcp::ListToolsResult>> StreamableHttpExtensionClient::list_tools(
    std::string session_id, std::optional<std::string> cursor, zelvo_common::CancellationToken cancel) {
  // The member pointer alone fixes the result and parameter types; the arguments only convert to
  // them.
  auto result =
      co_await forward(&zelvo_mcp::McpClient::list_tools, std::move(session_id), std::move(cursor), std::move(cancel));
  co_return result;
}

// `context` is a reference, and the coroutine body starts only when awaited, so the caller must
// keep it alive until then. forward works on its own copy.
boost::asio::awaitable<RequestResult<zelvo_mcp::mcp::CallToolResult>> StreamableHttpExtensionClient::call_tool(
    const zelvo_mcp::ToolCallContext& context, std::string name, std::optional<nlohmann::ordered_json> arguments,
    zelvo_common::CancellationToken cancel) {
  auto result = co_await forward(&zelvo_mcp::McpClient::call_tool, context, std::move(name), std::move(arguments),
                                 std::move(cancel));
  co_return result;
}

std::optional<zelvo_mcp::InitializeResult> StreamableHttpExtensionClient::get_info() const { return server_info_; }

// After a renewal the same cursor goes to the new session, so a page may be asked for with a
// cursor the earlier session issued.
boost::asio::awaitable<RequestResult<zelvo_mcp::ListResourcesResult>> StreamableHttpExtensionClient::list_resources(
    std::string session_id, std::optional<std::string> cursor, zelvo_common::CancellationToken cancel) {
  auto result = co_await forward(&zelvo_mcp::McpClient::list_resources, std::move(session_id), std::move(cursor),
                                 std::move(cancel));
  co_return result;
}

boost::asio::awaitable<RequestResult<zelvo_mcp::ReadResourceResult>> StreamableHttpExtensionClient::read_resource(
    std::string session_id, std::string uri, zelvo_common::CancellationToken cancel) {
  auto result =
      co_await forward(&zelvo_mcp::McpClient::read_resource, std::move(session_id), std::move(uri), std::move(cancel));
  co_return result;
}

boost::asio::awaitable<RequestResult<zelvo_mcp::ListPromptsResult>> StreamableHttpExtensionClient::list_prompts(
    std::string session_id, std::optional<std::string> cursor, zelvo_common::CancellationToken cancel) {
  auto result = co_await forward(&zelvo_mcp::McpClient::list_prompts, std::move(session_id), std::move(cursor),
                                 std::move(cancel));
  co_return result;
}

boost::asio::awaitable<RequestResult<zelvo_mcp::GetPromptResult>> StreamableHttpExtensionClient::get_prompt(
    std::string session_id, std::string name, nlohmann::ordered_json arguments, zelvo_common::CancellationToken cancel) {
  auto result = co_await forward(&zelvo_mcp::McpClient::get_prompt, std::move(session_id), std::move(name),
                                 std::move(arguments), std::move(cancel));
  co_return result;
}

boost::asio::awaitable<zelvo_mcp::NotificationReceiver> StreamableHttpExtensionClient::subscribe() {
  auto [sender, receiver] =
      zelvo_common::make_bounded_channel<zelvo_mcp::ServerNotification>(executor_, kHttpSubscriptionCapacity);
  {
    // The sender goes into the shared list, not to the inner client, which is why a subscription
    // survives replacements.
    std::lock_guard lock(subscribers_->mutex);
    subscribers_->senders.push_back(std::move(sender));
  }
  // A structured binding is not moved implicitly on return, hence the explicit move.
  co_return std::move(receiver);
}

boost::asio::awaitable<std::optional<std::string>> StreamableHttpExtensionClient::turn_context(
    std::string session_id, std::vector<zelvo_mcp::mcp::Tool> other_tools) {
  auto hold = co_await client_lock_.lock_shared();
  auto inner = inner_.client;
  // Bypasses forward: the answer is an optional text without an error, so neither recovery would
  // have anything to act on. The shared hold still makes a replacement wait for it.
  auto answer = co_await inner->turn_context(std::move(session_id), std::move(other_tools));
  co_return answer;
}

}  // namespace zelvo::agents::extension
