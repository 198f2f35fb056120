/*
 * Runs a JSON-RPC connection over a transport with two tasks that share one state: a read loop
 * that parses and routes what the peer sends, and a write loop that sends queued texts one at a
 * time. Requests made here get an id and a slot in a pending table, and the peer's answer, or the
 * end of the connection, fills that slot. Incoming requests go either to a handler, each in a task
 * of its own, or to a dispatcher, which takes messages strictly in order. Every way of ending goes
 * through end_connection, which takes effect once and keeps the first reason.
 */
#include "zelvo-jsonrpc/connection.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/poll.hpp"
#include "zelvo-common/unbounded_channel.hpp"
#include "zelvo-jsonrpc/one_shot.hpp"

namespace zelvo_jsonrpc {

namespace detail {

using SendResult = std::expected<void, TransportError>;

// Where the answer to one of our requests arrives. The pending table and the PendingRequest share
// it, so it stays valid when either lets go first.
struct AnswerSlot {
  AnswerSlot(const boost::asio::any_io_executor& ex, std::string m) : value(ex), method(std::move(m)) {}
  OneShot<Answer> value;
  // The request's method, which an in-order dispatcher is told with the answer.
  std::string method;
};

struct Outgoing {
  std::string text;
  // Null for answers to the peer's requests, whose send failures are only logged.
  std::shared_ptr<OneShot<SendResult>> done;
};

// The answers to the requests of one batch, sent together once the last is known.
struct BatchReply {
  std::mutex mutex;
  // One place per message of the batch, in the batch's order. Places of messages that get no
  // answer stay empty and are skipped when the reply is built.
  std::vector<std::optional<Message>> answers;
  // Answers still to come. It has to start at the number of answerable messages, since the reply
  // goes out when it reaches zero.
  std::size_t missing = 0;
};

// Kept alive by the Connection and by the running tasks. Contexts, responders and pending requests
// hold it weakly, so none of them prolongs the connection.
struct ConnectionState {
  ConnectionState(boost::asio::any_io_executor ex, std::unique_ptr<Transport> t, std::shared_ptr<Handler> h,
                  std::shared_ptr<Dispatcher> d)
      : executor(std::move(ex)),
        transport(std::move(t)),
        handler(std::move(h)),
        dispatcher(std::move(d)),
        log(zelvo_common::log_target("zelvo_jsonrpc::connection")) {}

  boost::asio::any_io_executor executor;
  std::unique_ptr<Transport> transport;
  // The constructors of Connection set either this or the dispatcher and leave the other null.
  // With neither, requests are answered with "method not found" and notifications are ignored.
  std::shared_ptr<Handler> handler;
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<spdlog::logger> log;
  // Cancelled by end_connection after `finished` is set and the pending slots are filled; it makes
  // running handlers and queued works give up.
  zelvo_common::CancellationToken ended;
  // Queued works that have not ended yet.
  std::atomic<std::size_t> running_works{0};

  // Guards the fields below it. It is not recursive, so is_finished must not be called while it is
  // held.
  mutable std::mutex mutex;
  bool finished = false;
  std::int64_t next_id = 0;
  // An entry is added by send_request and removed by whichever comes first: the answer, the
  // abandoned handle or the end of the connection.
  std::unordered_map<std::int64_t, std::shared_ptr<AnswerSlot>> pending;
  // The only sender of the write loop's queue. It is empty until start_connection fills it and
  // again once the connection has ended.
  std::optional<zelvo_common::UnboundedSender<Outgoing>> outgoing;
  // Set only when a failure ended the connection; a local close or an ordinary end by the peer
  // leaves it empty.
  std::optional<TransportError> end_reason;

  bool is_finished() const {
    std::lock_guard lock(mutex);
    return finished;
  }
};

struct ResponderState {
  // Weak, so that a responder kept for long does not hold an ended connection in memory.
  std::weak_ptr<ConnectionState> connection;
  RequestId id;
  // Null when the request came on its own; otherwise `index` is its place among the batch's
  // answers.
  std::shared_ptr<BatchReply> batch;
  std::size_t index = 0;
  std::atomic<bool> answered{false};

  static Responder handle(std::shared_ptr<ResponderState> state) { return Responder(std::move(state)); }
};

}  // namespace detail

namespace {

using detail::BatchReply;
using detail::ConnectionState;
using detail::Outgoing;
using detail::SendResult;
using State = std::shared_ptr<ConnectionState>;

TransportError closed_error() { return TransportError{TransportError::Kind::Closed, "connection closed"}; }

// Marks the connection ended and releases everyone waiting on it. False when it already was.
bool end_connection(ConnectionState& s, std::optional<TransportError> reason) {
  std::unordered_map<std::int64_t, std::shared_ptr<detail::AnswerSlot>> pending;
  std::optional<zelvo_common::UnboundedSender<Outgoing>> outgoing;
  {
    std::lock_guard lock(s.mutex);
    if (s.finished) return false;
    s.finished = true;
    s.end_reason = std::move(reason);
    // Swapped out under the lock and used after it is released, because code that a filled slot
    // sets going may need the same mutex, as PendingRequest::abandon does.
    pending.swap(s.pending);
    outgoing.swap(s.outgoing);
  }
  // Dropping the last sender lets the write loop drain what is queued (failing it) and stop.
  outgoing.reset();
  // Nobody is left waiting: each request still open gets a Closed answer.
  for (auto& [id, slot] : pending) slot->value.set(std::unexpected(AnswerError{AnswerError::Kind::Closed, {}}));
  s.ended.cancel();
  return true;
}

// The transport's close can run more than once for one connection, for example from
// Connection::close and again when read_loop ends, so a transport has to accept repeated calls.
boost::asio::awaitable<void> close_transport(State s) {
  try {
    co_await s->transport->close();
  } catch (const std::exception& e) {
    s->log->debug("closing the transport failed: {}", e.what());
  }
}

// Queues a message text for the write loop; `text_for` builds it under the lock from the id it
// is given (the next request id), so that ids go out in increasing order.
template <class TextFor>
std::expected<std::shared_ptr<detail::OneShot<SendResult>>, TransportError> enqueue(ConnectionState& s, bool wants_done,
                                                                                  TextFor&& text_for) {
  std::shared_ptr<detail::OneShot<SendResult>> done;
  if (wants_done) done = std::make_shared<detail::OneShot<SendResult>>(s.executor);
  std::lock_guard lock(s.mutex);
  // Tested before text_for runs, so a refused request uses up no id and leaves no entry in the
  // pending table.
  if (s.finished || !s.outgoing) return std::unexpected(closed_error());
  s.outgoing->send(Outgoing{text_for(), done});
  return done;
}

// True means queued, not sent: with no `done`, a later send failure is only logged by the write
// loop.
bool send_answer(ConnectionState& s, const Message& answer) {
  auto queued = enqueue(s, false, [&] { return serialize(answer); });
  if (!queued) s.log->debug("the connection ended before an answer could be sent");
  return queued.has_value();
}

// False when the connection has ended; a batch's answers go out together with its last one.
bool deliver_answer(ConnectionState& s, Message answer, const std::shared_ptr<BatchReply>& batch, std::size_t index) {
  if (!batch) return send_answer(s, answer);
  std::vector<Message> complete;
  {
    std::lock_guard lock(batch->mutex);
    batch->answers[index] = std::move(answer);
    // is_finished locks the state mutex while the batch mutex is held. Code that took the two in
    // the opposite order could deadlock with this.
    if (--batch->missing != 0) return !s.is_finished();
    for (auto& a : batch->answers) {
      if (a) complete.push_back(std::move(*a));
    }
  }
  // Runs after the batch mutex is released. Only the call that brought `missing` to zero gets
  // here, so the reply is queued once.
  auto queued = enqueue(s, false, [&] { return serialize_batch(complete); });
  if (!queued) s.log->debug("the connection ended before a batch answer could be sent");
  return queued.has_value();
}

boost::asio::awaitable<void> write_loop(State s, zelvo_common::UnboundedReceiver<Outgoing> queue) {
  // Each send is awaited before the next item is taken, so sends never overlap and texts leave in
  // queue order. The loop stops when the sender is gone and the queue is empty.
  while (auto item = co_await queue.receive()) {
    SendResult result;
    // After the end, items still queued are failed without touching the transport, so tasks
    // waiting on `done` wake up.
    if (s->is_finished()) {
      result = std::unexpected(closed_error());
    } else {
      try {
        result = co_await s->transport->send(std::move(item->text));
      } catch (const std::exception& e) {
        // A failed send is reported to its sender but does not end the connection or this loop.
        result = std::unexpected(TransportError{TransportError::Kind::Io, e.what()});
      }
    }
    if (item->done) {
      item->done->set(std::move(result));
    } else if (!result) {
      s->log->debug("sending an answer failed: {}", result.error().message);
    }
  }
}

// Never throws, so that a failing handler cannot leave the race against the end token waiting.
boost::asio::awaitable<std::expected<Json, ErrorObject>> run_handler(std::shared_ptr<Handler> handler, Request request,
                                                                     RequestContext context) {
  try {
    auto answer = co_await handler->handle_request(std::move(request), std::move(context));
    co_return answer;
  } catch (const std::exception& e) {
    co_return std::unexpected(ErrorObject::internal_error(e.what()));
  } catch (...) {
    co_return std::unexpected(ErrorObject::internal_error("the handler failed"));
  }
}

boost::asio::awaitable<void> serve_request(State s, Request request, std::shared_ptr<BatchReply> batch, std::size_t index) {
  // Copied first, because the request is moved into the handler while the answer still needs its
  // id.
  RequestId id = request.id;
  std::expected<Json, ErrorObject> result;
  if (!s->handler) {
    result = std::unexpected(ErrorObject::method_not_found(request.method));
  } else {
    RequestContext context{id, s->ended};
    auto outcome =
        co_await zelvo_common::run_unless_cancelled(s->ended, run_handler(s->handler, std::move(request), std::move(context)));
    // An empty outcome means the connection ended first; there is nobody left to answer.
    if (!outcome) co_return;
    result = std::move(*outcome);
  }
  Message answer = result ? Message{Response{std::move(id), std::move(*result)}}
                          : Message{ErrorResponse{std::move(id), std::move(result.error())}};
  deliver_answer(*s, std::move(answer), batch, index);
}

// Gives an answer to the request waiting under its id. Taking the entry out under the lock means a
// second answer with the same id finds nothing and is dropped.
void complete_request(ConnectionState& s, const RequestId& id, Answer answer) {
  std::shared_ptr<detail::AnswerSlot> slot;
  // Our own ids are integers counted up from 0, so an id of another kind cannot match a request.
  if (id.is_integer()) {
    std::lock_guard lock(s.mutex);
    auto it = s.pending.find(id.integer());
    if (it != s.pending.end()) {
      slot = std::move(it->second);
      s.pending.erase(it);
    }
  }
  if (!slot) {
    s.log->debug("dropping an answer to unknown request id {}", id.display());
    return;
  }
  slot->value.set(std::move(answer));
}

// The read loop waits for this, so a handler must not wait here for the peer's answer to a
// request: the loop that would receive it is standing still.
boost::asio::awaitable<void> take_notification(State s, Notification notification) {
  if (!s->handler) co_return;
  std::string method = notification.method;
  try {
    co_await s->handler->handle_notification(std::move(notification));
  } catch (const std::exception& e) {
    s->log->warn("handling the notification {} failed: {}", method, e.what());
  }
}

// Looks the method up without removing the entry, which IncomingResponse::deliver takes out later.
// An unknown id gives an empty string.
std::string pending_method(ConnectionState& s, const RequestId& id) {
  if (!id.is_integer()) return {};
  std::lock_guard lock(s.mutex);
  auto it = s.pending.find(id.integer());
  return it == s.pending.end() ? std::string() : it->second->method;
}

// Hands one message to the in-order dispatcher and waits until it is done with it.
boost::asio::awaitable<void> dispatch_message(State s, Message m, std::shared_ptr<BatchReply> batch, std::size_t index) {
  std::shared_ptr<detail::ResponderState> responder;
  std::string method;
  std::optional<IncomingMessage> incoming;
  if (auto* request = std::get_if<Request>(&m)) {
    responder = std::make_shared<detail::ResponderState>();
    // The responder is filled before the request is moved into `incoming`, since its id and method
    // are read from that request.
    responder->connection = s;
    responder->id = request->id;
    responder->batch = std::move(batch);
    responder->index = index;
    method = request->method;
    incoming.emplace(IncomingRequest{std::move(request->id), std::move(request->method), std::move(request->params),
                                     detail::ResponderState::handle(responder)});
  } else if (auto* notification = std::get_if<Notification>(&m)) {
    method = notification->method;
    incoming.emplace(std::move(*notification));
  } else if (auto* response = std::get_if<Response>(&m)) {
    method = pending_method(*s, response->id);
    incoming.emplace(IncomingResponse(std::move(response->id), method, std::move(response->result), s));
  } else {
    auto& error = std::get<ErrorResponse>(m);
    if (!error.id) {
      s->log->warn("the peer could not read a message: {}", error.error.display());
      co_return;
    }
    // Looked up before the id is moved into the response on the next line.
    method = pending_method(*s, *error.id);
    incoming.emplace(IncomingResponse(std::move(*error.id), method, std::unexpected(std::move(error.error)), s));
  }

  std::expected<void, ErrorObject> outcome;
  try {
    outcome = co_await s->dispatcher->dispatch(std::move(*incoming), ConnectionContext(s));
  } catch (const std::exception& e) {
    outcome = std::unexpected(ErrorObject::internal_error(e.what()));
  } catch (...) {
    outcome = std::unexpected(ErrorObject::internal_error("the dispatcher failed"));
  }
  // Drops any handle still held here, so that the use count below shows only what the dispatcher
  // kept.
  incoming.reset();
  if (!outcome) s->log->warn("handling {} failed: {}", method.empty() ? "a response" : method, outcome.error().display());
  // Responses and notifications have no responder, and a request already answered needs nothing
  // more.
  if (!responder || responder->answered) co_return;
  // A failed dispatch is answered with its error even if the dispatcher kept the responder; a
  // later respond on it then reports that the request was answered already.
  if (!outcome) {
    (void)detail::ResponderState::handle(responder).respond(std::unexpected(std::move(outcome.error())));
  } else if (responder.use_count() == 1) {
    // Nobody kept the request: it would never be answered.
    (void)detail::ResponderState::handle(responder).respond(
        std::unexpected(ErrorObject::internal_error("the request was dropped without an answer")));
  }
}

boost::asio::awaitable<void> run_work(State s, boost::asio::awaitable<std::expected<void, TransportError>> work) {
  // Counted from queue_work on; the count drops however this frame ends.
  struct Ended {
    ConnectionState& state;
    ~Ended() { --state.running_works; }
  } ended{*s};
  std::optional<std::expected<void, TransportError>> outcome;
  try {
    outcome = co_await zelvo_common::run_unless_cancelled(s->ended, std::move(work));
  } catch (const std::exception& e) {
    outcome = std::unexpected(TransportError{TransportError::Kind::Io, e.what()});
  }
  // An empty outcome means the work was given up because the connection ended; a success needs
  // nothing further.
  if (!outcome || *outcome) co_return;
  s->log->debug("queued work could not deliver its answer: {}", outcome->error().message);
  // Work that fails takes the connection down with its error as the reason. Only the caller that
  // really ended it closes the transport here.
  if (end_connection(*s, std::move(outcome->error()))) co_await close_transport(s);
}

// Handles one message of what the peer sent; answers for a batch go to `batch`.
boost::asio::awaitable<void> take_message(State s, MessageOrInvalid message, std::shared_ptr<BatchReply> batch,
                                          std::size_t index) {
  if (!message) {
    auto& bad = message.error();
    // A malformed response is only logged, since an error sent back would itself be a response to
    // a response.
    if (bad.response_like) {
      s->log->warn("dropping a malformed response: {}", bad.error.message);
      co_return;
    }
    s->log->debug("refusing a malformed message: {}", bad.error.message);
    deliver_answer(*s, ErrorResponse{std::move(bad.id), std::move(bad.error)}, batch, index);
    co_return;
  }
  auto& m = *message;
  if (s->dispatcher) {
    co_await dispatch_message(s, std::move(m), std::move(batch), index);
    co_return;
  }
  if (auto* request = std::get_if<Request>(&m)) {
    // Runs as its own task, so a slow request does not hold back reading, and answers may go out
    // in another order than the requests came in.
    boost::asio::co_spawn(s->executor, serve_request(s, std::move(*request), batch, index), boost::asio::detached);
  } else if (auto* notification = std::get_if<Notification>(&m)) {
    co_await take_notification(s, std::move(*notification));
  } else if (auto* response = std::get_if<Response>(&m)) {
    complete_request(*s, response->id, std::move(response->result));
  } else {
    auto& error = std::get<ErrorResponse>(m);
    if (!error.id) {
      s->log->warn("the peer could not read a message: {}", error.error.display());
      co_return;
    }
    complete_request(*s, *error.id, std::unexpected(AnswerError{AnswerError::Kind::Peer, std::move(error.error)}));
  }
}

// Has to agree with take_message about which messages are answered: one counted here but never
// answered would hold back the reply for the whole batch.
bool answerable(const MessageOrInvalid& m) {
  if (!m) return !m.error().response_like;
  return std::holds_alternative<Request>(*m);
}

boost::asio::awaitable<void> take_text(State s, std::string text) {
  auto parsed = parse_text(text);
  if (!parsed) {
    s->log->debug("refusing a message text: {}", parsed.error().error.message);
    // The text could not be parsed, so no request id is known and the error goes out without one.
    send_answer(*s, ErrorResponse{std::nullopt, std::move(parsed.error().error)});
    co_return;
  }
  if (!parsed->batch) {
    co_await take_message(s, std::move(parsed->messages.front()), nullptr, 0);
    co_return;
  }
  std::shared_ptr<BatchReply> batch;
  std::size_t answers = 0;
  // For a batch of request, notification, request this counts 2: `answers` gets three places,
  // `missing` starts at 2, and the middle place stays empty. With no answerable message no reply
  // is made at all.
  for (const auto& m : parsed->messages) answers += answerable(m) ? 1 : 0;
  if (answers > 0) {
    batch = std::make_shared<BatchReply>();
    batch->answers.resize(parsed->messages.size());
    batch->missing = answers;
  }
  for (std::size_t i = 0; i < parsed->messages.size(); ++i) {
    // Decided before the message is moved away on the next line. Messages that get no answer are
    // given no batch.
    std::shared_ptr<BatchReply> target = answerable(parsed->messages[i]) ? batch : nullptr;
    co_await take_message(s, std::move(parsed->messages[i]), std::move(target), i);
  }
}

boost::asio::awaitable<void> read_loop(State s) {
  std::optional<TransportError> failure;
  for (;;) {
    std::expected<std::optional<std::string>, TransportError> received;
    try {
      received = co_await s->transport->receive();
    } catch (const std::exception& e) {
      failure = TransportError{TransportError::Kind::Io, e.what()};
      break;
    }
    if (s->is_finished()) break;
    if (!received) {
      // A protocol error spoils only this one message, so reading goes on; other errors end the
      // loop.
      if (received.error().kind == TransportError::Kind::Protocol) {
        s->log->warn("dropping what the peer sent: {}", received.error().message);
        continue;
      }
      // A plain close is not a failure and leaves no end reason.
      if (received.error().kind != TransportError::Kind::Closed) failure = std::move(received.error());
      break;
    }
    // No text without an error is the ordinary end of the stream.
    if (!*received) break;
    co_await take_text(s, std::move(**received));
  }
  if (failure) s->log->debug("the transport failed: {}", failure->message);
  // Does nothing if the connection was ended elsewhere, so an earlier reason is kept.
  end_connection(*s, std::move(failure));
  co_await close_transport(s);
}

}  // namespace

std::string AnswerError::display() const {
  if (kind == Kind::Peer) return "peer error " + peer.display();
  return "connection closed";
}

PendingRequest::PendingRequest(std::int64_t id, std::shared_ptr<detail::AnswerSlot> slot,
                               std::weak_ptr<detail::ConnectionState> state)
    : id_(id), slot_(std::move(slot)), state_(std::move(state)) {}

// Leaves the other handle without a slot, so its destructor abandons nothing.
PendingRequest::PendingRequest(PendingRequest&& other) noexcept
    : id_(other.id_), slot_(std::move(other.slot_)), state_(std::move(other.state_)), taken_(other.taken_) {}

PendingRequest& PendingRequest::operator=(PendingRequest&& other) noexcept {
  // Without this test a self-assignment would abandon the handle's own request.
  if (this != &other) {
    abandon();
    id_ = other.id_;
    slot_ = std::move(other.slot_);
    state_ = std::move(other.state_);
    taken_ = other.taken_;
  }
  return *this;
}

PendingRequest::~PendingRequest() { abandon(); }

// Gives up waiting without telling the peer: the entry goes away, and an answer that still arrives
// is treated as one to an unknown id. After the answer has come, the entry is gone already and
// only the references are dropped.
void PendingRequest::abandon() {
  if (!slot_) return;
  if (auto state = state_.lock()) {
    std::lock_guard lock(state->mutex);
    auto it = state->pending.find(id_);
    if (it != state->pending.end() && it->second == slot_) state->pending.erase(it);
  }
  slot_.reset();
  state_.reset();
}

// Gives Closed at once for a moved-from handle or when the answer was taken before. Otherwise it
// waits until the peer's answer or the end of the connection fills the slot.
boost::asio::awaitable<Answer> PendingRequest::answer() {
  if (!slot_ || taken_) co_return std::unexpected(AnswerError{AnswerError::Kind::Closed, {}});
  auto slot = slot_;
  Answer answer = co_await slot->value.take();
  taken_ = true;
  co_return answer;
}

// The default for handlers that serve no requests: the peer gets "method not found".
boost::asio::awaitable<std::expected<Json, ErrorObject>> Handler::handle_request(Request request, RequestContext) {
  co_return std::unexpected(ErrorObject::method_not_found(request.method));
}

boost::asio::awaitable<void> Handler::handle_notification(Notification) { co_return; }

namespace {

std::shared_ptr<ConnectionState> start_connection(std::shared_ptr<ConnectionState> state) {
  auto [sender, receiver] = zelvo_common::make_unbounded_channel<Outgoing>(state->executor);
  // Set before the loops are spawned, because enqueue refuses everything while there is no sender.
  // Each loop then holds the state until it ends.
  state->outgoing.emplace(std::move(sender));
  boost::asio::co_spawn(state->executor, write_loop(state, std::move(receiver)), boost::asio::detached);
  boost::asio::co_spawn(state->executor, read_loop(state), boost::asio::detached);
  return state;
}

}  // namespace

Connection::Connection(boost::asio::any_io_executor executor, std::unique_ptr<Transport> transport,
                       std::shared_ptr<Handler> handler)
    : state_(start_connection(
          std::make_shared<ConnectionState>(std::move(executor), std::move(transport), std::move(handler), nullptr))) {}

Connection::Connection(boost::asio::any_io_executor executor, std::unique_ptr<Transport> transport,
                       std::shared_ptr<Dispatcher> dispatcher)
    : state_(start_connection(std::make_shared<ConnectionState>(std::move(executor), std::move(transport), nullptr,
                                                                std::move(dispatcher)))) {}

Connection::~Connection() {
  // A destructor cannot await, so closing runs as a task that holds the state after this object is
  // gone. If the connection ended earlier, whoever ended it sees to the closing.
  if (end_connection(*state_, std::nullopt)) {
    boost::asio::co_spawn(state_->executor, close_transport(state_), boost::asio::detached);
  }
}

boost::asio::awaitable<std::expected<PendingRequest, TransportError>> Connection::send_request(std::string method,
                                                                                               std::optional<Json> params) {
  auto sent = co_await context().send_request(std::move(method), std::move(params));
  co_return sent;
}

boost::asio::awaitable<std::expected<void, TransportError>> Connection::notify(std::string method,
                                                                               std::optional<Json> params) {
  auto sent = co_await context().notify(std::move(method), std::move(params));
  co_return sent;
}

boost::asio::awaitable<void> Connection::close() {
  // The copy is used across the await, so the state outlives this Connection should it be
  // destroyed meanwhile.
  auto s = state_;
  end_connection(*s, std::nullopt);
  co_await close_transport(s);
}

bool Connection::is_closed() const { return state_->is_finished(); }

boost::asio::awaitable<void> Connection::closed() const {
  auto token = state_->ended;
  co_await token.cancelled();
}

zelvo_common::CancellationToken Connection::ended_token() const { return state_->ended; }

// Polls the count until it is zero or the limit passes. While the connection is open a zero is
// only a snapshot, as queue_work can add more.
boost::asio::awaitable<bool> Connection::works_finished(std::chrono::milliseconds limit) const {
  auto s = state_;
  std::function<bool()> idle = [s] { return s->running_works.load() == 0; };
  bool finished = co_await zelvo_common::poll_until(std::move(idle), limit);
  co_return finished;
}

std::optional<TransportError> Connection::end_reason() const {
  std::lock_guard lock(state_->mutex);
  return state_->end_reason;
}

const boost::asio::any_io_executor& Connection::executor() const { return state_->executor; }

ConnectionContext Connection::context() const { return ConnectionContext(state_); }

const RequestId& Responder::id() const { return state_->id; }

// A moved-from responder, which has no state, also counts as answered.
bool Responder::answered() const { return !state_ || state_->answered; }

std::expected<void, TransportError> Responder::respond(std::expected<Json, ErrorObject> answer) {
  // The exchange lets one caller win even when several answer at once. The flag stays set if
  // delivery then fails, so an answer cannot be tried again.
  if (!state_ || state_->answered.exchange(true)) {
    return std::unexpected(TransportError{TransportError::Kind::Closed, "the request was answered already"});
  }
  auto s = state_->connection.lock();
  if (!s) return std::unexpected(closed_error());
  Message message = answer ? Message{Response{state_->id, std::move(*answer)}}
                           : Message{ErrorResponse{state_->id, std::move(answer.error())}};
  // Success means the answer was queued, or stored until the rest of its batch is known, not that
  // the peer has it.
  if (!deliver_answer(*s, std::move(message), state_->batch, state_->index)) return std::unexpected(closed_error());
  return {};
}

IncomingResponse::IncomingResponse(RequestId id, std::string method, std::expected<Json, ErrorObject> outcome,
                                   std::weak_ptr<detail::ConnectionState> state)
    : id_(std::move(id)), method_(std::move(method)), outcome_(std::move(outcome)), state_(std::move(state)) {}

// Hands the peer's outcome to the waiting PendingRequest. It works once, since it takes the entry
// out of the table; it fails when the request was abandoned or the connection has ended.
std::expected<void, ErrorObject> IncomingResponse::deliver() {
  auto s = state_.lock();
  if (!s) return std::unexpected(ErrorObject::internal_error("connection closed"));
  std::shared_ptr<detail::AnswerSlot> slot;
  if (id_.is_integer()) {
    std::lock_guard lock(s->mutex);
    auto it = s->pending.find(id_.integer());
    if (it != s->pending.end()) {
      slot = std::move(it->second);
      s->pending.erase(it);
    }
  }
  if (!slot) return std::unexpected(ErrorObject::internal_error("no request waits for the answer " + id_.display()));
  if (outcome_) {
    slot->value.set(std::move(*outcome_));
  } else {
    slot->value.set(std::unexpected(AnswerError{AnswerError::Kind::Peer, std::move(outcome_.error())}));
  }
  return {};
}

boost::asio::awaitable<std::expected<PendingRequest, TransportError>> ConnectionContext::send_request(
    std::string method, std::optional<Json> params) const {
  auto s = state_.lock();
  if (!s) co_return std::unexpected(closed_error());
  // Everything but the id is written outside the lock.
  Json body = Json::object();
  body["method"] = method;
  if (params) body["params"] = std::move(*params);
  // Drops the opening brace so that the id can be put in front: {"method":"ping"} becomes
  // "method":"ping"}, and with id 0 the text is {"jsonrpc":"2.0","id":0,"method":"ping"}.
  std::string tail = dump_compact(body).substr(1);

  auto slot = std::make_shared<detail::AnswerSlot>(s->executor, std::move(method));
  std::int64_t id = 0;
  auto queued = enqueue(*s, true, [&] {
    id = s->next_id++;
    // Registered before the text is queued, so that even an immediate answer finds its slot.
    s->pending.emplace(id, slot);
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + "," + tail;
  });
  if (!queued) co_return std::unexpected(queued.error());
  // Abandons the request should this task be given up while the transport takes it.
  PendingRequest handle(id, slot, s);
  auto done = *queued;
  // Released before waiting, so that a send in progress does not keep the connection state alive
  // from here.
  s.reset();
  auto sent = co_await done->take();
  // Returning destroys `handle`, which takes the unsent request out of the pending table.
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::move(handle);
}

boost::asio::awaitable<std::expected<void, TransportError>> ConnectionContext::notify(std::string method,
                                                                                      std::optional<Json> params) const {
  auto s = state_.lock();
  if (!s) co_return std::unexpected(closed_error());
  Notification n{std::move(method), std::move(params)};
  std::string text = serialize(n);
  auto queued = enqueue(*s, true, [&] { return std::move(text); });
  if (!queued) co_return std::unexpected(queued.error());
  auto done = *queued;
  s.reset();
  auto sent = co_await done->take();
  co_return sent;
}

std::expected<void, TransportError> ConnectionContext::queue_work(
    boost::asio::awaitable<std::expected<void, TransportError>> work) const {
  auto s = state_.lock();
  if (!s || s->is_finished()) return std::unexpected(closed_error());
  // Copied first, because the order in which call arguments are evaluated is not fixed and `s` is
  // moved in the same call.
  auto executor = s->executor;
  // Counted before the task starts; counting inside run_work would let works_finished see zero
  // while the work waits for its first turn.
  ++s->running_works;
  boost::asio::co_spawn(executor, run_work(std::move(s), std::move(work)), boost::asio::detached);
  return {};
}

bool ConnectionContext::is_closed() const {
  auto s = state_.lock();
  return !s || s->is_finished();
}

// When the state is gone the token comes back already cancelled, so a caller waiting on it does
// not wait forever.
zelvo_common::CancellationToken ConnectionContext::ended_token() const {
  if (auto s = state_.lock()) return s->ended;
  zelvo_common::CancellationToken ended;
  ended.cancel();
  return ended;
}

}  // namespace zelvo_jsonrpc
