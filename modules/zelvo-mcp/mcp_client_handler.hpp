#pragma once

// The client side's answers to what an MCP server sends on its own: requests (ping, roots,
// elicitation; sampling and custom requests are refused) and notifications (progress and log
// messages go on to the client's subscribers; tool-list changes are counted). One handler per
// connection, built by McpClient::connect.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/async_mutex.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-mcp/active_tool_calls.hpp"
#include "zelvo-mcp/client_identity.hpp"
#include "zelvo-mcp/elicitation_port.hpp"
#include "zelvo-mcp/extension_client.hpp"

namespace zelvo_mcp {

// How long a server's question waits for the user.
inline constexpr std::chrono::seconds kElicitationTimeout{300};

inline constexpr std::string_view kWorkingDirectoryRootName = "working_directory";
inline constexpr std::string_view kUnresolvedSession = "Could not resolve session id for elicitation request";
inline constexpr std::string_view kElicitationFailed = "Elicitation request timed out or failed: ";
inline constexpr std::string_view kSchemaNotWritten = "Failed to serialize elicitation schema: ";
// What an elicitation fails with when the client was made without a way to reach the user.
inline constexpr std::string_view kNoElicitationPort = "no user can be asked on this connection";

// The receivers of a client's notifications. A full receiver misses what comes while it is full;
// a receiver that is gone is dropped at the next notification passed on.
class NotificationSubscribers {
 public:
  // Until the receiver goes.
  void add(NotificationSender sender);

  // Until the returned guard goes (a tool call's own channel, for the length of the call). The
  // guard drops the sender with it, which ends the receiver once its other senders are gone.
  class Scoped {
   public:
    Scoped() = default;
    Scoped(std::shared_ptr<NotificationSubscribers> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    Scoped(Scoped&& other) noexcept : owner_(std::move(other.owner_)), id_(other.id_) {}
    Scoped& operator=(Scoped&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
        id_ = other.id_;
      }
      return *this;
    }
    ~Scoped() { release(); }

   private:
    void release();
    std::shared_ptr<NotificationSubscribers> owner_;
    std::uint64_t id_ = 0;
  };
  static Scoped add_scoped(const std::shared_ptr<NotificationSubscribers>& self, NotificationSender sender);

  // Hands a copy to every receiver without waiting.
  void publish(const ServerNotification& notification);

  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t id = 0;
    NotificationSender sender;
  };
  // Plain: it is held only while copies are queued, never across a wait.
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t next_id_ = 1;
};

// The one agent session a client serves: set by its first request, checked by every later one.
class SessionBinding {
 public:
  // Binds to `session_id`, or checks that the client is bound to it; false when it serves
  // another session (the binding is then left as it was).
  boost::asio::awaitable<bool> bind(std::string_view session_id);
  boost::asio::awaitable<std::optional<std::string>> current();

 private:
  zelvo_common::AsyncMutex mutex_;
  std::optional<std::string> bound_;
};

inline constexpr std::string_view kSessionMismatch = "McpClient received requests from different sessions";

// Thrown when a client that serves one session is asked to send for another: a fault of the
// agent, never of the server. The request is not sent.
class SessionMismatch : public std::logic_error {
 public:
  SessionMismatch() : std::logic_error(std::string(kSessionMismatch)) {}
};

// What the handler shares with its client; the client's connect step builds it.
struct McpClientState {
  ClientIdentity client_identity;
  std::filesystem::path working_dir;
  std::shared_ptr<NotificationSubscribers> subscribers = std::make_shared<NotificationSubscribers>();
  std::shared_ptr<ActiveToolCalls> active_tool_calls = std::make_shared<ActiveToolCalls>();
  // How a server's question reaches the user; none refuses elicitations.
  std::shared_ptr<ElicitationPort> action_required;
  std::shared_ptr<std::atomic<std::uint64_t>> tool_list_version = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<SessionBinding> bound_session_id = std::make_shared<SessionBinding>();
};

// The root a client offers for its working directory: a file: URL (each path component
// percent-encoded), or "file://" followed by the path unchanged when it is not absolute.
std::string working_dir_root_uri(const std::filesystem::path& working_dir);

class McpClientHandler final : public zelvo_jsonrpc::Handler {
 public:
  explicit McpClientHandler(std::shared_ptr<const McpClientState> state) : state_(std::move(state)) {}

  boost::asio::awaitable<std::expected<Json, zelvo_jsonrpc::ErrorObject>> handle_request(
      zelvo_jsonrpc::Request request, zelvo_jsonrpc::RequestContext context) override;
  boost::asio::awaitable<void> handle_notification(zelvo_jsonrpc::Notification notification) override;

  // elicitation/create: the responder's answer when the identity has one, else the user's.
  boost::asio::awaitable<std::expected<Json, zelvo_jsonrpc::ErrorObject>> handle_create_elicitation(
      std::optional<Json> params, zelvo_common::CancellationToken connection_ended);

  const McpClientState& state() const { return *state_; }

 private:
  std::shared_ptr<const McpClientState> state_;
};

}  // namespace zelvo_mcp
