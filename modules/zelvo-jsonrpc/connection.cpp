#include "zelvo-jsonrpc/connection.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/unbounded_channel.hpp"
#include "zelvo-jsonrpc/one_shot.hpp"

namespace zelvo_jsonrpc {

namespace detail {

using SendResult = std::expected<void, TransportError>;

struct AnswerSlot {
  explicit AnswerSlot(const boost::asio::any_io_executor& ex) : value(ex) {}
  OneShot<Answer> value;
};

struct Outgoing {
  std::string text;
  // Null for answers to the peer's requests, whose send failures are only logged.
  std::shared_ptr<OneShot<SendResult>> done;
};

// The answers to the requests of one batch, sent together once the last is known.
struct BatchReply {
  std::mutex mutex;
  std::vector<std::optional<Message>> answers;
  std::size_t missing = 0;
};

struct ConnectionState {
  ConnectionState(boost::asio::any_io_executor ex, std::unique_ptr<Transport> t, std::shared_ptr<Handler> h)
      : executor(std::move(ex)),
        transport(std::move(t)),
        handler(std::move(h)),
        log(zelvo_common::log_target("zelvo_jsonrpc::connection")) {}

  boost::asio::any_io_executor executor;
  std::unique_ptr<Transport> transport;
  std::shared_ptr<Handler> handler;
  std::shared_ptr<spdlog::logger> log;
  zelvo_common::CancellationToken ended;

  mutable std::mutex mutex;
  bool finished = false;
  std::int64_t next_id = 0;
  std::unordered_map<std::int64_t, std::shared_ptr<AnswerSlot>> pending;
  std::optional<zelvo_common::UnboundedSender<Outgoing>> outgoing;
  std::optional<TransportError> end_reason;

  bool is_finished() const {
    std::lock_guard lock(mutex);
    return finished;
  }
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
    pending.swap(s.pending);
    outgoing.swap(s.outgoing);
  }
  // Dropping the last sender lets the write loop drain what is queued (failing it) and stop.
  outgoing.reset();
  for (auto& [id, slot] : pending) slot->value.set(std::unexpected(AnswerError{AnswerError::Kind::Closed, {}}));
  s.ended.cancel();
  return true;
}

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
  if (s.finished || !s.outgoing) return std::unexpected(closed_error());
  s.outgoing->send(Outgoing{text_for(), done});
  return done;
}

void send_answer(ConnectionState& s, const Message& answer) {
  auto queued = enqueue(s, false, [&] { return serialize(answer); });
  if (!queued) s.log->debug("the connection ended before an answer could be sent");
}

void deliver_answer(ConnectionState& s, Message answer, const std::shared_ptr<BatchReply>& batch, std::size_t index) {
  if (!batch) {
    send_answer(s, answer);
    return;
  }
  std::vector<Message> complete;
  {
    std::lock_guard lock(batch->mutex);
    batch->answers[index] = std::move(answer);
    if (--batch->missing != 0) return;
    for (auto& a : batch->answers) {
      if (a) complete.push_back(std::move(*a));
    }
  }
  auto queued = enqueue(s, false, [&] { return serialize_batch(complete); });
  if (!queued) s.log->debug("the connection ended before a batch answer could be sent");
}

boost::asio::awaitable<void> write_loop(State s, zelvo_common::UnboundedReceiver<Outgoing> queue) {
  while (auto item = co_await queue.receive()) {
    SendResult result;
    if (s->is_finished()) {
      result = std::unexpected(closed_error());
    } else {
      try {
        result = co_await s->transport->send(std::move(item->text));
      } catch (const std::exception& e) {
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
  RequestId id = request.id;
  std::expected<Json, ErrorObject> result;
  if (!s->handler) {
    result = std::unexpected(ErrorObject::method_not_found(request.method));
  } else {
    RequestContext context{id, s->ended};
    auto outcome =
        co_await zelvo_common::run_unless_cancelled(s->ended, run_handler(s->handler, std::move(request), std::move(context)));
    if (!outcome) co_return;
    result = std::move(*outcome);
  }
  Message answer = result ? Message{Response{std::move(id), std::move(*result)}}
                          : Message{ErrorResponse{std::move(id), std::move(result.error())}};
  deliver_answer(*s, std::move(answer), batch, index);
}

void complete_request(ConnectionState& s, const RequestId& id, Answer answer) {
  std::shared_ptr<detail::AnswerSlot> slot;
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

boost::asio::awaitable<void> take_notification(State s, Notification notification) {
  if (!s->handler) co_return;
  std::string method = notification.method;
  try {
    co_await s->handler->handle_notification(std::move(notification));
  } catch (const std::exception& e) {
    s->log->warn("handling the notification {} failed: {}", method, e.what());
  }
}

// Handles one message of what the peer sent; answers for a batch go to `batch`.
boost::asio::awaitable<void> take_message(State s, MessageOrInvalid message, std::shared_ptr<BatchReply> batch,
                                          std::size_t index) {
  if (!message) {
    auto& bad = message.error();
    if (bad.response_like) {
      s->log->warn("dropping a malformed response: {}", bad.error.message);
      co_return;
    }
    s->log->debug("refusing a malformed message: {}", bad.error.message);
    deliver_answer(*s, ErrorResponse{std::move(bad.id), std::move(bad.error)}, batch, index);
    co_return;
  }
  auto& m = *message;
  if (auto* request = std::get_if<Request>(&m)) {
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

bool answerable(const MessageOrInvalid& m) {
  if (!m) return !m.error().response_like;
  return std::holds_alternative<Request>(*m);
}

boost::asio::awaitable<void> take_text(State s, std::string text) {
  auto parsed = parse_text(text);
  if (!parsed) {
    s->log->debug("refusing a message text: {}", parsed.error().error.message);
    send_answer(*s, ErrorResponse{std::nullopt, std::move(parsed.error().error)});
    co_return;
  }
  if (!parsed->batch) {
    co_await take_message(s, std::move(parsed->messages.front()), nullptr, 0);
    co_return;
  }
  std::shared_ptr<BatchReply> batch;
  std::size_t answers = 0;
  for (const auto& m : parsed->messages) answers += answerable(m) ? 1 : 0;
  if (answers > 0) {
    batch = std::make_shared<BatchReply>();
    batch->answers.resize(parsed->messages.size());
    batch->missing = answers;
  }
  for (std::size_t i = 0; i < parsed->messages.size(); ++i) {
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
      if (received.error().kind == TransportError::Kind::Protocol) {
        s->log->warn("dropping what the peer sent: {}", received.error().message);
        continue;
      }
      if (received.error().kind != TransportError::Kind::Closed) failure = std::move(received.error());
      break;
    }
    if (!*received) break;
    co_await take_text(s, std::move(**received));
  }
  if (failure) s->log->debug("the transport failed: {}", failure->message);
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

PendingRequest::PendingRequest(PendingRequest&& other) noexcept
    : id_(other.id_), slot_(std::move(other.slot_)), state_(std::move(other.state_)), taken_(other.taken_) {}

PendingRequest& PendingRequest::operator=(PendingRequest&& other) noexcept {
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

boost::asio::awaitable<Answer> PendingRequest::answer() {
  if (!slot_ || taken_) co_return std::unexpected(AnswerError{AnswerError::Kind::Closed, {}});
  auto slot = slot_;
  Answer answer = co_await slot->value.take();
  taken_ = true;
  co_return answer;
}

boost::asio::awaitable<std::expected<Json, ErrorObject>> Handler::handle_request(Request request, RequestContext) {
  co_return std::unexpected(ErrorObject::method_not_found(request.method));
}

boost::asio::awaitable<void> Handler::handle_notification(Notification) { co_return; }

Connection::Connection(boost::asio::any_io_executor executor, std::unique_ptr<Transport> transport,
                       std::shared_ptr<Handler> handler)
    : state_(std::make_shared<ConnectionState>(std::move(executor), std::move(transport), std::move(handler))) {
  auto [sender, receiver] = zelvo_common::make_unbounded_channel<Outgoing>(state_->executor);
  state_->outgoing.emplace(std::move(sender));
  boost::asio::co_spawn(state_->executor, write_loop(state_, std::move(receiver)), boost::asio::detached);
  boost::asio::co_spawn(state_->executor, read_loop(state_), boost::asio::detached);
}

Connection::~Connection() {
  if (end_connection(*state_, std::nullopt)) {
    boost::asio::co_spawn(state_->executor, close_transport(state_), boost::asio::detached);
  }
}

boost::asio::awaitable<std::expected<PendingRequest, TransportError>> Connection::send_request(std::string method,
                                                                                               std::optional<Json> params) {
  auto s = state_;
  // Everything but the id is written outside the lock.
  Json body = Json::object();
  body["method"] = std::move(method);
  if (params) body["params"] = std::move(*params);
  std::string tail = dump_compact(body).substr(1);

  auto slot = std::make_shared<detail::AnswerSlot>(s->executor);
  std::int64_t id = 0;
  auto queued = enqueue(*s, true, [&] {
    id = s->next_id++;
    s->pending.emplace(id, slot);
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + "," + tail;
  });
  if (!queued) co_return std::unexpected(queued.error());
  // Abandons the request should this task be given up while the transport takes it.
  PendingRequest handle(id, slot, s);
  auto done = *queued;
  auto sent = co_await done->take();
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::move(handle);
}

boost::asio::awaitable<std::expected<void, TransportError>> Connection::notify(std::string method,
                                                                               std::optional<Json> params) {
  auto s = state_;
  Notification n{std::move(method), std::move(params)};
  std::string text = serialize(n);
  auto queued = enqueue(*s, true, [&] { return std::move(text); });
  if (!queued) co_return std::unexpected(queued.error());
  auto done = *queued;
  auto sent = co_await done->take();
  co_return sent;
}

boost::asio::awaitable<void> Connection::close() {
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

std::optional<TransportError> Connection::end_reason() const {
  std::lock_guard lock(state_->mutex);
  return state_->end_reason;
}

const boost::asio::any_io_executor& Connection::executor() const { return state_->executor; }

}  // namespace zelvo_jsonrpc
