#pragma once

// One JSON-RPC 2.0 peer over a Transport, for the client and the server side alike: it sends
// requests and notifications, matches the peer's answers to the requests waiting for them,
// hands the peer's requests and notifications to a Handler and sends the handler's answers back.
//
// One read loop per connection takes the peer's messages in order. Each incoming request is
// served on its own task, so a slow handler never holds up the loop; notifications are handed to
// the handler by the loop itself, one at a time and in order, before any later message is looked
// at (so a progress notification is seen before the answer that follows it). All outgoing
// messages go to the transport one at a time, in the order they were started.
//
// The connection ends when the transport ends (the peer closed its side, or reading failed),
// when close() is called, or when the Connection object is destroyed. Then every pending request
// completes with Closed, sends fail with Closed, the tasks serving the peer's requests see their
// cancellation token fire, and the transport is closed. Handles and tasks keep the internal state
// alive as long as they need it, so the object can be dropped at any time.
//
// Thread safety: every member may be called from any thread. On an executor run by several
// threads, the handler's entries may run concurrently; pass a strand to have them serialised.
//
// In-order serving (a Dispatcher in place of the Handler): every message of the peer, requests,
// notifications and the answers to this side's own requests alike, is handed to the dispatcher
// one at a time, in order of arrival; the next message waits until the dispatch of the previous
// one has ended. A request comes with its Responder, through which it is answered exactly once,
// then or later. Whatever takes long is put on the connection's work queue (ConnectionContext::
// queue_work): queued work runs beside the reading on the connection's executor and answers in
// the order it finishes. Work whose answer cannot be delivered ends the connection, and with it
// every other queued work at its next suspension point.

#include <cstdint>
#include <expected>
#include <chrono>
#include <memory>
#include <variant>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-jsonrpc/message.hpp"
#include "zelvo-jsonrpc/transport.hpp"

namespace zelvo_jsonrpc {

namespace detail {
struct ConnectionState;
struct AnswerSlot;
struct ResponderState;
}  // namespace detail

// How a request that got no result ended.
struct AnswerError {
  enum class Kind {
    // The peer answered with an error response; `peer` holds its record.
    Peer,
    // The connection ended before an answer came.
    Closed,
  };
  Kind kind = Kind::Closed;
  ErrorObject peer;

  // "peer error -32601: tools/x" / "connection closed".
  std::string display() const;
};

using Answer = std::expected<Json, AnswerError>;

// A request that has been handed to the transport. Dropping the handle before the answer is
// taken abandons the request: its answer, should one still come, is dropped.
class PendingRequest {
 public:
  PendingRequest(PendingRequest&& other) noexcept;
  PendingRequest& operator=(PendingRequest&& other) noexcept;
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest();

  // The id the request went out with (for a cancellation notice to the peer).
  std::int64_t id() const { return id_; }

  // The answer: the result, the peer's error record, or Closed. Taken once; a later call gives
  // Closed. May be raced against a timer or a cancellation token: an abandoned wait leaves the
  // answer in place for the next call.
  boost::asio::awaitable<Answer> answer();

  // Gives up on the answer now, as dropping the handle does.
  void abandon();

 private:
  friend class ConnectionContext;
  PendingRequest(std::int64_t id, std::shared_ptr<detail::AnswerSlot> slot, std::weak_ptr<detail::ConnectionState> state);

  std::int64_t id_ = 0;
  std::shared_ptr<detail::AnswerSlot> slot_;
  std::weak_ptr<detail::ConnectionState> state_;
  bool taken_ = false;
};

// What the handler gets with each of the peer's requests.
struct RequestContext {
  RequestId id;
  // Fires when the connection ends; the answer is not sent then. A handler that waits on
  // something else (a user, another server) should race it against this token.
  zelvo_common::CancellationToken connection_ended;
};

// Serves the peer's requests and takes its notifications. The connection holds the handler; a
// handler that needs the connection should hold it weakly, or the two keep each other alive.
class Handler {
 public:
  virtual ~Handler() = default;

  // Runs on a task of its own. The result is sent as the request's result, an error as its
  // error response. An exception becomes an internal error (-32603). The default serves nothing
  // (-32601 with the method name as the message).
  virtual boost::asio::awaitable<std::expected<Json, ErrorObject>> handle_request(Request request,
                                                                                  RequestContext context);

  // Awaited by the read loop: keep it short, and never wait here for an answer of the peer.
  // Exceptions are logged and dropped. The default drops the notification.
  virtual boost::asio::awaitable<void> handle_notification(Notification notification);
};

// The handle through which one of the peer's requests is answered, exactly once.
class Responder {
 public:
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() = default;

  const RequestId& id() const;
  // Queues the answer for the peer. Fails with Closed when the connection has ended or the
  // request was answered already: the answer is then not delivered.
  std::expected<void, TransportError> respond(std::expected<Json, ErrorObject> answer);
  bool answered() const;

 private:
  friend struct detail::ResponderState;
  explicit Responder(std::shared_ptr<detail::ResponderState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ResponderState> state_;
};

struct IncomingRequest {
  RequestId id;
  std::string method;
  std::optional<Json> params;
  Responder responder;
};

// The peer's answer to one of this side's requests, not yet handed to the request waiting for it.
class IncomingResponse {
 public:
  IncomingResponse(RequestId id, std::string method, std::expected<Json, ErrorObject> outcome,
                   std::weak_ptr<detail::ConnectionState> state);

  const RequestId& id() const { return id_; }
  // The method of the request it answers; empty when no request of this side has that id.
  const std::string& method() const { return method_; }
  bool ok() const { return outcome_.has_value(); }
  const std::expected<Json, ErrorObject>& outcome() const { return outcome_; }
  // Hands the answer to the request that waits for it; an error when none does (never sent,
  // abandoned, or answered before) or the connection has ended.
  std::expected<void, ErrorObject> deliver();

 private:
  RequestId id_;
  std::string method_;
  std::expected<Json, ErrorObject> outcome_;
  std::weak_ptr<detail::ConnectionState> state_;
};

using IncomingMessage = std::variant<IncomingRequest, Notification, IncomingResponse>;

// A cloneable handle of a connection for the code serving it: sends to the peer and queues work.
// It does not keep the connection alive; once the connection has ended every call fails with
// Closed.
class ConnectionContext {
 public:
  ConnectionContext() = default;

  // As Connection::send_request and Connection::notify.
  boost::asio::awaitable<std::expected<PendingRequest, TransportError>> send_request(std::string method,
                                                                                     std::optional<Json> params) const;
  boost::asio::awaitable<std::expected<void, TransportError>> notify(std::string method,
                                                                     std::optional<Json> params) const;

  // Puts work on the connection's work queue without waiting: it starts on the connection's
  // executor and runs beside the reading and the other work. Its result is whether its answer
  // reached the connection; an error ends the connection. Fails with Closed once the connection
  // has ended (the work is dropped unrun).
  std::expected<void, TransportError> queue_work(boost::asio::awaitable<std::expected<void, TransportError>> work) const;

  bool is_closed() const;
  // Fires when the connection ends (never, for a default-made handle: it is already ended).
  zelvo_common::CancellationToken ended_token() const;

  // Made by the connection.
  explicit ConnectionContext(std::weak_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}

 private:
  std::weak_ptr<detail::ConnectionState> state_;
};

// Takes every message of an in-order connection (see the top of this file).
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;

  // An error is logged; for a request not answered yet it becomes the request's error answer.
  // A request that is neither answered nor kept (its Responder dropped) once the dispatch has
  // ended is answered with an internal error. Exceptions count as internal errors.
  virtual boost::asio::awaitable<std::expected<void, ErrorObject>> dispatch(IncomingMessage message,
                                                                            ConnectionContext context) = 0;
};

class Connection {
 public:
  // Starts the read loop on `executor` (at once; the first message is handled once the executor
  // runs it). `handler` may be null: requests are then answered -32601 and notifications dropped.
  Connection(boost::asio::any_io_executor executor, std::unique_ptr<Transport> transport,
             std::shared_ptr<Handler> handler);
  // In-order serving: `dispatcher` takes every message of the peer. Pass a strand as the
  // executor to keep the dispatch and the queued work of the connection on one strand.
  Connection(boost::asio::any_io_executor executor, std::unique_ptr<Transport> transport,
             std::shared_ptr<Dispatcher> dispatcher);
  // A connection that serves nothing: only this side's requests and notifications.
  Connection(boost::asio::any_io_executor executor, std::unique_ptr<Transport> transport, std::nullptr_t)
      : Connection(std::move(executor), std::move(transport), std::shared_ptr<Handler>()) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Ends the connection without waiting (the transport is closed on the executor).
  ~Connection();

  // Assigns the next integer id (0, 1, 2, ...), registers the request and hands it to the
  // transport. Returns once the transport took it: the handle on the answer, or the transport's
  // error (Closed once the connection has ended). Params must be an object or an array.
  boost::asio::awaitable<std::expected<PendingRequest, TransportError>> send_request(std::string method,
                                                                                     std::optional<Json> params);

  // Sends a notification; returns once the transport took it.
  boost::asio::awaitable<std::expected<void, TransportError>> notify(std::string method, std::optional<Json> params);

  // Ends the connection (see above) and waits until the transport is closed. Idempotent.
  boost::asio::awaitable<void> close();

  bool is_closed() const;
  // Completes once the connection has ended, at once when it already has.
  boost::asio::awaitable<void> closed() const;
  // Waits at most `limit` until every work queued on the connection has ended (each ends soon
  // after the connection does); false when some had not.
  boost::asio::awaitable<bool> works_finished(std::chrono::milliseconds limit) const;
  // The token that fires when the connection ends.
  zelvo_common::CancellationToken ended_token() const;
  // Why the transport ended when it failed (a read error); none while open, after the peer closed
  // its side, and after close().
  std::optional<TransportError> end_reason() const;

  const boost::asio::any_io_executor& executor() const;
  ConnectionContext context() const;

 private:
  std::shared_ptr<detail::ConnectionState> state_;
};

}  // namespace zelvo_jsonrpc
