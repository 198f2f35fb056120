/*
 * Carries ACP between HTTP clients and the agents a connection factory opens, over either POST,
 * GET and DELETE or a WebSocket. A POSTed initialize opens a connection, registers it under a new
 * id and returns the agent's answer directly; later POSTs name that id and are only acknowledged.
 * One pump per HTTP connection reads the agent's messages and sorts them into queues, which GET
 * requests drain as server-sent events. The table of connections is shared by the handlers and has
 * its own lock, as has each connection's routing state, while sends into the agent run on the
 * connection's strand. A WebSocket skips the table and the queues and copies text both ways until
 * one side ends.
 */
#include "zelvo/acp/transport/acp_http_transport.hpp"

#include <exception>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include "zelvo-common/ascii_case.hpp"
#include "zelvo-common/hand_back.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/unbounded_channel.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-common/uuid.hpp"
#include "zelvo-jsonrpc/message.hpp"
#include "zelvo/acp/transport/cors.hpp"
#include "zelvo/acp/transport/request_checks.hpp"

namespace zelvo::acp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using zelvo_common::UnboundedReceiver;
using zelvo_common::UnboundedSender;
using zelvo_jsonrpc::Json;
using zelvo_jsonrpc::RequestId;

namespace {

constexpr std::string_view CONNECTION_ID_HEADER = "acp-connection-id";
constexpr std::string_view SESSION_ID_HEADER = "acp-session-id";

const auto& transport_log() {
  static const auto log = zelvo_common::log_target("zelvo::acp::transport");
  return log;
}

using Strand = asio::strand<asio::any_io_executor>;
using ParseResult = std::expected<zelvo_jsonrpc::ParsedText, zelvo_jsonrpc::InvalidMessage>;

// Beast compares field names without regard to case, so the lower-case constants match
// "Acp-Connection-Id" too. The value is copied and may outlive the request.
std::optional<std::string> header_value(const HttpRequest& request, std::string_view name) {
  const auto it = request.find(beast::string_view(name.data(), name.size()));
  if (it == request.end()) return std::nullopt;
  return std::string(it->value());
}

// The view points into the request's own storage, so it must not be used once the request is gone
// or changed.
std::optional<std::string_view> header_view(const HttpRequest& request, http::field name) {
  const auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// Parameters and surrounding blanks are cut off before the comparison: "Application/JSON ;
// charset=utf-8" becomes "Application/JSON" and matches, while "application/json-seq" does not.
bool is_json_content_type(std::string_view value) {
  if (const std::size_t semicolon = value.find(';'); semicolon != std::string_view::npos) {
    value = value.substr(0, semicolon);
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return zelvo_common::equal_ignoring_ascii_case(value, "application/json");
}

// A plain substring search, so "text/html, Text/Event-Stream" counts as containing
// "text/event-stream", wherever it stands in the list.
bool contains_ignoring_case(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (zelvo_common::equal_ignoring_ascii_case(text.substr(at, part.size()), part)) return true;
  }
  return false;
}

// One server-sent event per message; a text that spans lines takes one data line per line.
std::string sse_event(std::string_view message) {
  std::string event = "event: message\n";
  std::size_t from = 0;
  for (;;) {
    std::size_t end = message.find('\n', from);
    const bool last = end == std::string_view::npos;
    if (last) end = message.size();
    std::string_view line = message.substr(from, end - from);
    // The carriage return of a CRLF goes too, since event streams read it as a line end of its
    // own. "a\r\nb" becomes "data: a" and "data: b", and an empty message still gets one empty
    // data line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    event += "data: ";
    event += line;
    event += '\n';
    if (last) break;
    from = end + 1;
  }
  // The blank line ends the event; without it the client would keep collecting data lines and
  // deliver nothing.
  event += '\n';
  return event;
}

// Absent params, params that are not an object and a sessionId that is not a string all count as
// naming no session.
std::optional<std::string> session_in(const std::optional<Json>& params) {
  if (!params || !params->is_object()) return std::nullopt;
  const auto it = params->find("sessionId");
  if (it == params->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Null means that this kind of message has no params at all, whereas a pointer to an empty
// optional means a request or notification that left them out. session_header_refusal depends on
// the difference. The pointer lives only as long as the message.
const std::optional<Json>* params_of(const zelvo_jsonrpc::Message& message) {
  if (const auto* request = std::get_if<zelvo_jsonrpc::Request>(&message)) return &request->params;
  if (const auto* notification = std::get_if<zelvo_jsonrpc::Notification>(&message)) return &notification->params;
  return nullptr;
}

std::optional<RequestId> answered_id(const zelvo_jsonrpc::Message& message) {
  if (const auto* response = std::get_if<zelvo_jsonrpc::Response>(&message)) return response->id;
  if (const auto* error = std::get_if<zelvo_jsonrpc::ErrorResponse>(&message)) return error->id;
  return std::nullopt;
}

// The refusal when an Acp-Session-Id header disagrees with a request or notification it came with.
std::optional<std::string_view> session_header_refusal(const zelvo_jsonrpc::ParsedText& parsed,
                                                       std::string_view session) {
  // Entries that did not parse and answers from the client are passed over; each request and
  // notification must name exactly the header's session. With header "s1", a batch for "s1" and
  // "s2" is refused as a whole because of its second entry.
  for (const auto& entry : parsed.messages) {
    if (!entry) continue;
    const std::optional<Json>* params = params_of(*entry);
    if (params == nullptr) continue;
    if (!*params || !(*params)->is_object()) return "Acp-Session-Id header requires object params";
    const auto it = (*params)->find("sessionId");
    if (it == (*params)->end() || !it->is_string()) return "params.sessionId must be a string";
    if (it->get_ref<const std::string&>() != session) return "Acp-Session-Id header does not match params.sessionId";
  }
  return std::nullopt;
}

// Only a single initialize request outside a batch can open a connection. A batch holding one
// initialize gives none here, and post_body then asks for the connection header.
std::optional<RequestId> initialize_request_id(const ParseResult& parsed) {
  if (!parsed || parsed->batch || parsed->messages.size() != 1 || !parsed->messages.front()) return std::nullopt;
  const auto* request = std::get_if<zelvo_jsonrpc::Request>(&*parsed->messages.front());
  if (request == nullptr || request->method != "initialize") return std::nullopt;
  return request->id;
}

HeadOutcome answer(HttpResponse response) { return HeadOutcome{HttpAnswer{std::move(response)}}; }

// Where the agent's messages of one stream wait for their subscriber.
struct OutboundStream {
  // The queue exists before anyone subscribes, so messages sent early wait in it.
  explicit OutboundStream(const asio::any_io_executor& executor) {
    auto [sender_end, receiver_end] = zelvo_common::make_unbounded_channel<std::string>(executor);
    sender.emplace(std::move(sender_end));
    receiver = std::make_shared<UnboundedReceiver<std::string>>(std::move(receiver_end));
  }
  std::optional<UnboundedSender<std::string>> sender;  // none once the agent has ended
  // Shared between the stream and its current Subscription, so a later subscriber goes on with the
  // same queue and finds what was not yet taken.
  std::shared_ptr<UnboundedReceiver<std::string>> receiver;
  bool subscribed = false;
};

class HttpConnection;

// The one reader of a stream; gives the stream back when the client goes.
struct Subscription {
  Subscription(std::shared_ptr<HttpConnection> connection, std::optional<std::string> session,
               std::shared_ptr<UnboundedReceiver<std::string>> receiver)
      : connection(std::move(connection)), session(std::move(session)), receiver(std::move(receiver)) {}
  // A copy would run the destructor twice and mark the stream free while the other copy still
  // reads it.
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  const std::shared_ptr<HttpConnection> connection;
  const std::optional<std::string> session;
  const std::shared_ptr<UnboundedReceiver<std::string>> receiver;
};

// An ACP connection opened by a POSTed initialize. The agent's messages go to the connection's
// main stream, or to the stream of their session when the client has opened one: requests and
// notifications by their params.sessionId, answers by the session header of the request they
// answer.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  // The parameter named strand has been moved from by the time main_ is built, hence this->strand.
  // That member is declared before main_ and so is already initialized.
  HttpConnection(std::string id, Strand strand, std::unique_ptr<zelvo_jsonrpc::Transport> client_end)
      : id(std::move(id)), strand(std::move(strand)), client_end(std::move(client_end)), main_(this->strand) {}

  const std::string id;
  // Every call into the agent's end runs here, so deliveries keep the order in which they came.
  const Strand strand;
  const std::unique_ptr<zelvo_jsonrpc::Transport> client_end;

  // The receiver of the agent's answer to the opening initialize request.
  UnboundedReceiver<std::string> await_initialize(RequestId request_id) {
    auto [sender_end, receiver_end] = zelvo_common::make_unbounded_channel<std::string>(strand);
    std::lock_guard lock(mutex_);
    initialize_id_ = std::move(request_id);
    initialize_answer_.emplace(std::move(sender_end));
    return std::move(receiver_end);
  }

  // Called by the pump for each message from the agent. Parsing needs no shared state and happens
  // before the lock is taken. Text that does not parse is still passed on, through the main
  // stream.
  void route_outbound(std::string text) {
    const ParseResult parsed = zelvo_jsonrpc::parse_text(text);
    std::lock_guard lock(mutex_);
    // Only the first answer with the awaited id goes to the opening POST. The waiter is then
    // dropped, so a later answer that reuses the id is routed like the others.
    if (initialize_answer_ && parsed && !parsed->batch && parsed->messages.size() == 1 && parsed->messages.front() &&
        answered_id(*parsed->messages.front()) == initialize_id_) {
      initialize_answer_->send(std::move(text));
      initialize_answer_.reset();
      initialize_id_.reset();
      return;
    }
    std::optional<std::string> session;
    // A batch goes to a session's stream only if all its entries belong to that session: "s1" and
    // "s1" go to "s1", but "s1" and "s2", or "s1" and an entry without a session, go to the main
    // stream. The loop doesn't stop at the first mismatch, because session_of also uses up the
    // remembered ids of the answers it meets.
    bool one_session = parsed.has_value();
    if (parsed) {
      bool first = true;
      for (const auto& entry : parsed->messages) {
        const std::optional<std::string> of_entry = entry ? session_of(*entry) : std::nullopt;
        if (first) {
          session = of_entry;
          first = false;
        } else if (of_entry != session) {
          one_session = false;
        }
      }
    }
    OutboundStream* target = &main_;
    if (one_session && session) {
      // A session without a stream of its own is looked up, not created, so its messages stay on
      // the main stream until a client subscribes to it.
      if (const auto it = sessions_.find(*session); it != sessions_.end()) target = &it->second;
    }
    if (target->sender) target->sender->send(std::move(text));
  }

  // The agent has ended: every stream ends once drained, and an opening POST still waiting
  // learns that no answer comes.
  void end() {
    std::lock_guard lock(mutex_);
    main_.sender.reset();
    for (auto& [session, stream] : sessions_) stream.sender.reset();
    initialize_answer_.reset();
    initialize_id_.reset();
    // Kept for sessions first subscribed to after this point: subscribe drops the sender of their
    // new stream, so the reader gets an end instead of waiting forever.
    ended_ = true;
  }

  // None when the stream already has its subscriber.
  std::shared_ptr<Subscription> subscribe(const std::optional<std::string>& session) {
    // Checking and setting the flag under one lock lets only one of two simultaneous GETs win the
    // stream.
    std::lock_guard lock(mutex_);
    OutboundStream* stream = &main_;
    if (session) {
      // The first subscription creates the session's stream, and from then on route_outbound sends
      // that session's messages there. Map nodes do not move, so later insertions leave existing
      // streams in place.
      auto [it, inserted] = sessions_.try_emplace(*session, strand);
      if (inserted && ended_) it->second.sender.reset();
      stream = &it->second;
    }
    if (stream->subscribed) return nullptr;
    stream->subscribed = true;
    return std::make_shared<Subscription>(shared_from_this(), session, stream->receiver);
  }

  // Only the flag is cleared. The stream stays in the map with its queue, so messages for the
  // session keep gathering there until the next subscriber.
  void unsubscribe(const std::optional<std::string>& session) {
    std::lock_guard lock(mutex_);
    if (!session) {
      main_.subscribed = false;
    } else if (const auto it = sessions_.find(*session); it != sessions_.end()) {
      it->second.subscribed = false;
    }
  }

  // A request about a session that has its own stream must say so, or its answer would go to
  // the main stream where that client does not look.
  bool lacks_session_header(const zelvo_jsonrpc::ParsedText& parsed) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : parsed.messages) {
      if (!entry) continue;
      const auto* request = std::get_if<zelvo_jsonrpc::Request>(&*entry);
      if (request == nullptr) continue;
      if (const auto session = session_in(request->params); session && sessions_.contains(*session)) return true;
    }
    return false;
  }

  // Must run before the text is delivered, because the agent may answer at once and session_of
  // would then find no entry. If an id is used again before its answer, the later session replaces
  // the earlier one.
  void remember_request_sessions(const zelvo_jsonrpc::ParsedText& parsed, const std::string& session) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : parsed.messages) {
      if (!entry) continue;
      if (const auto* request = std::get_if<zelvo_jsonrpc::Request>(&*entry)) request_sessions_[request->id] = session;
    }
  }

 private:
  // Called with the lock held; an answer's entry is used up.
  std::optional<std::string> session_of(const zelvo_jsonrpc::Message& message) {
    // Requests and notifications from the agent name their session themselves; answers carry only
    // an id, so theirs comes from what the matching POST left in request_sessions_.
    if (const std::optional<Json>* params = params_of(message)) return session_in(*params);
    const auto id = answered_id(message);
    if (!id) return std::nullopt;
    const auto it = request_sessions_.find(*id);
    if (it == request_sessions_.end()) return std::nullopt;
    // The string is moved out first, as erasing the entry destroys it.
    std::string session = std::move(it->second);
    request_sessions_.erase(it);
    return session;
  }

  // Guards the streams, the remembered ids, the waiter for initialize and ended_. The handlers
  // call in from outside the strand, so the strand alone would not keep them apart from the pump.
  std::mutex mutex_;
  OutboundStream main_;
  std::map<std::string, OutboundStream> sessions_;
  std::map<RequestId, std::string> request_sessions_;
  std::optional<RequestId> initialize_id_;
  std::optional<UnboundedSender<std::string>> initialize_answer_;
  bool ended_ = false;
};

// Defined here because HttpConnection is still an incomplete type where Subscription is declared.
Subscription::~Subscription() { connection->unsubscribe(session); }

// Shared by the route handlers and by the completion handlers of running connections, so it lives
// until the last of them is done. The lock covers only the table; the fields above it are set
// before the routes are handed out.
struct TransportState {
  asio::any_io_executor executor;
  std::shared_ptr<ConnectionFactory> factory;
  AcpTransportConfig config;

  // Returns a shared pointer, so a request that has found its connection can go on using it even
  // if a DELETE removes it from the table meanwhile.
  std::shared_ptr<HttpConnection> find(const std::string& id) {
    std::lock_guard lock(mutex);
    const auto it = connections.find(id);
    return it == connections.end() ? nullptr : it->second;
  }
  void insert(const std::shared_ptr<HttpConnection>& connection) {
    std::lock_guard lock(mutex);
    connections.emplace(connection->id, connection);
  }
  // Lookup and removal are one step under the lock, so of two callers with the same id only one
  // gets the connection and the other gets null.
  std::shared_ptr<HttpConnection> remove(const std::string& id) {
    std::lock_guard lock(mutex);
    const auto it = connections.find(id);
    if (it == connections.end()) return nullptr;
    auto connection = std::move(it->second);
    connections.erase(it);
    return connection;
  }

  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<HttpConnection>> connections;
};

void log_connection_end(std::string_view kind, std::exception_ptr failure,
                        const std::expected<void, std::string>& result) {
  // The exception has to be looked at first: when the coroutine threw, the result is only a
  // default value, which for this type reads as success.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      transport_log()->warn("ACP connection failed transport={} error={}", kind, e.what());
    } catch (...) {
      transport_log()->warn("ACP connection failed transport={}", kind);
    }
  } else if (!result) {
    transport_log()->warn("ACP connection failed transport={} error={}", kind, result.error());
  } else {
    transport_log()->debug("ACP connection ended transport={}", kind);
  }
}

asio::awaitable<void> close_client_end(std::shared_ptr<HttpConnection> connection) {
  co_await connection->client_end->close();
}

// Takes the connection by value, so the coroutine keeps it alive while the send is suspended.
asio::awaitable<bool> send_on_strand(std::shared_ptr<HttpConnection> connection, std::string text) {
  const auto sent = co_await connection->client_end->send(std::move(text));
  co_return sent.has_value();
}

asio::awaitable<bool> deliver(std::shared_ptr<HttpConnection> connection, std::string text) {
  // Copied out first, because the order in which the call's arguments are evaluated is not fixed
  // and one of them moves the connection away.
  const Strand strand = connection->strand;
  const bool sent = co_await asio::co_spawn(strand, send_on_strand(std::move(connection), std::move(text)),
                                            asio::use_awaitable);
  co_return sent;
}

asio::awaitable<void> close_on_strand(std::shared_ptr<HttpConnection> connection) {
  const Strand strand = connection->strand;
  co_await asio::co_spawn(strand, zelvo_common::with_uncancelled_hand_back(close_client_end(std::move(connection))),
                          asio::use_awaitable);
}

// Takes the agent's messages to their streams until the agent ends.
asio::awaitable<void> pump(std::shared_ptr<HttpConnection> connection) {
  try {
    for (;;) {
      auto next = co_await connection->client_end->receive();
      // A failed receive and an end of the stream both stop the loop.
      if (!next || !*next) break;
      connection->route_outbound(std::move(**next));
    }
  } catch (const std::exception& e) {
    transport_log()->debug("ACP connection stopped reading error={}", e.what());
  }
  // Stands after the try block so that it runs both when the agent ends and when reading throws;
  // without it, subscribers and a waiting initialize POST would never learn of the end.
  connection->end();
}

void start_serving(const std::shared_ptr<TransportState>& state, const std::shared_ptr<HttpConnection>& connection,
                   asio::awaitable<std::expected<void, std::string>> serve) {
  // The handler holds the state and the connection until the agent's run is over. After a DELETE
  // the entry is already gone and remove finds nothing, which does no harm here.
  auto finished = [state, connection](std::exception_ptr failure, std::expected<void, std::string> result) {
    log_connection_end("http", failure, result);
    state->remove(connection->id);
    asio::co_spawn(connection->strand, close_client_end(connection), asio::detached);
  };
  // The agent's run gets a strand of its own, so it does not take turns with the sends and the
  // pump on the connection's strand.
  asio::co_spawn(asio::make_strand(state->executor), std::move(serve), std::move(finished));
}

// The order matters: the waiter for the answer is registered first, then the connection enters the
// table, then agent and pump start, and only then is the initialize text delivered. The POST stays
// open until the pump hands over the answer.
asio::awaitable<HttpAnswer> open_http_connection(std::shared_ptr<TransportState> state, std::string text,
                                                 RequestId initialize_id) {
  OpenedConnection opened = state->factory->open_connection();
  auto connection = std::make_shared<HttpConnection>(zelvo_common::new_uuid_v4(), asio::make_strand(state->executor),
                                                     std::move(opened.client_end));
  UnboundedReceiver<std::string> answer_end = connection->await_initialize(std::move(initialize_id));
  state->insert(connection);
  start_serving(state, connection, std::move(opened.serve));
  asio::co_spawn(connection->strand, pump(connection), asio::detached);
  const bool delivered = co_await deliver(connection, std::move(text));
  std::optional<std::string> initialized;
  // Gives none when the pump ends before the answer came, because end() drops the sender. If
  // delivery itself failed, there is no answer to wait for, and both cases lead to the 500.
  if (delivered) initialized = co_await answer_end.receive();
  if (!initialized) co_return HttpAnswer{text_response(500, "agent closed before initialize response")};
  HttpResponse response(http::status::ok, 11);
  response.set(http::field::content_type, "application/json");
  // The client learns the id only from this header and has to send it with its later requests.
  response.set(beast::string_view(CONNECTION_ID_HEADER.data(), CONNECTION_ID_HEADER.size()), connection->id);
  response.body() = std::move(*initialized);
  // Sets the content length from the body, so it comes after the body is filled in.
  response.prepare_payload();
  co_return HttpAnswer{std::move(response)};
}

// Checks go from the body to the connection: read errors, UTF-8, agreement with the session
// header, then the connection id. Only a text that passes them reaches the agent, so a refused
// POST leaves nothing behind in the connection.
asio::awaitable<HttpAnswer> post_body(std::shared_ptr<TransportState> state,
                                      std::expected<HttpRequest, BodyError> request) {
  if (!request) {
    if (request.error().kind == BodyError::Kind::TooLarge) co_return HttpAnswer{text_response(413, "POST body too large")};
    transport_log()->warn("Failed to read request body: {}", request.error().message);
    co_return HttpAnswer{empty_response(400)};
  }
  std::string text = std::move(request->body());
  if (!zelvo_common::is_valid_utf8(text)) {
    // The length of the valid prefix is the position of the first bad byte: for the bytes 'a',
    // 'b', 0xFF the message says byte 2.
    const std::size_t valid = zelvo_common::utf8_valid_prefix(text);
    co_return HttpAnswer{
        text_response(400, "Invalid JSON-RPC: invalid utf-8 sequence at byte " + std::to_string(valid))};
  }
  // Text that is not JSON-RPC goes to the agent as it is; its JSON-RPC layer answers it.
  const ParseResult parsed = zelvo_jsonrpc::parse_text(text);
  const auto session = header_value(*request, SESSION_ID_HEADER);
  if (session && parsed) {
    if (const auto refusal = session_header_refusal(*parsed, *session)) co_return HttpAnswer{text_response(400, *refusal)};
  }
  const auto connection_id = header_value(*request, CONNECTION_ID_HEADER);
  if (!connection_id) {
    // Without a connection id, only a lone initialize gets further; its answer comes in this very
    // response with status 200, unlike that of later requests.
    if (auto initialize_id = initialize_request_id(parsed)) {
      HttpAnswer opened = co_await open_http_connection(state, std::move(text), std::move(*initialize_id));
      co_return opened;
    }
    co_return HttpAnswer{text_response(400, "Acp-Connection-Id header required")};
  }
  auto connection = state->find(*connection_id);
  if (!connection) co_return HttpAnswer{empty_response(404)};
  if (parsed) {
    if (!session && connection->lacks_session_header(*parsed)) {
      co_return HttpAnswer{text_response(400, "Acp-Session-Id header required")};
    }
    // Comes before deliver, so the session is known by the time the agent's answer can arrive.
    if (session) connection->remember_request_sessions(*parsed, *session);
  }
  const bool delivered = co_await deliver(std::move(connection), std::move(text));
  // The agent has gone; so has its connection.
  if (!delivered) co_return HttpAnswer{empty_response(404)};
  // The status says only that the agent's end took the text. Answers come through the event stream
  // of the session or the connection.
  co_return HttpAnswer{empty_response(202)};
}

// The content type is checked on the headers alone, so a wrong one is refused before the body is
// read. The body then goes to post_body, which turns one over the limit into a 413.
asio::awaitable<HeadOutcome> post_head(std::shared_ptr<TransportState> state, HttpRequest head) {
  const auto content_type = header_view(head, http::field::content_type);
  if (!content_type || !is_json_content_type(*content_type)) {
    co_return answer(text_response(415, "Content-Type must be application/json"));
  }
  auto read = [state](std::expected<HttpRequest, BodyError> request, tcp::endpoint) {
    return post_body(state, std::move(request));
  };
  co_return HeadOutcome{ReadBody{ACP_POST_BODY_LIMIT, std::move(read)}};
}

asio::awaitable<void> websocket_inbound(std::shared_ptr<zelvo_jsonrpc::Transport> client_end,
                                        WebSocketChannel& channel) {
  for (;;) {
    std::optional<WebSocketMessage> message = co_await channel.read();
    if (!message) break;
    // A binary message is dropped with a warning and the connection goes on.
    if (!message->text) {
      transport_log()->warn("Ignoring binary message (ACP uses text)");
      continue;
    }
    const auto sent = co_await client_end->send(std::move(message->data));
    if (!sent) break;
  }
  // Closing the agent's end after the loop lets websocket_outbound, which waits on the same
  // transport, come to its end too.
  co_await client_end->close();
}

asio::awaitable<void> websocket_outbound(std::shared_ptr<zelvo_jsonrpc::Transport> client_end,
                                         WebSocketChannel& channel) {
  for (;;) {
    auto next = co_await client_end->receive();
    if (!next || !*next) break;
    const bool written = co_await channel.write(std::move(**next));
    if (!written) break;
  }
  // The counterpart of the close in websocket_inbound: once the agent has ended, closing the
  // socket makes the pending read there finish.
  co_await channel.close();
}

// The socket is the connection: it ends when either side ends.
asio::awaitable<void> run_websocket_connection(std::shared_ptr<TransportState> state, WebSocketChannel& channel) {
  using asio::experimental::awaitable_operators::operator&&;
  OpenedConnection opened = state->factory->open_connection();
  // Made shared because both directions use the one transport at the same time.
  std::shared_ptr<zelvo_jsonrpc::Transport> client_end = std::move(opened.client_end);
  auto finished = [](std::exception_ptr failure, std::expected<void, std::string> result) {
    log_connection_end("websocket", failure, result);
  };
  asio::co_spawn(asio::make_strand(state->executor), std::move(opened.serve), std::move(finished));
  // Waits for both directions, so the channel, held by reference, is not used after this coroutine
  // returns. Each direction closes the other's source when it stops, so the end of one brings
  // about the end of the other.
  co_await (websocket_inbound(client_end, channel) && websocket_outbound(client_end, channel));
}

HeadOutcome websocket_answer(const std::shared_ptr<TransportState>& state, const HttpRequest& head) {
  // A request without an Origin header passes. One that has it must equal a configured entry
  // character for character, so an empty list refuses each request that names an origin.
  if (const auto origin = header_view(head, http::field::origin)) {
    bool allowed = false;
    for (const auto& accepted : state->config.websocket_origins) allowed = allowed || accepted == *origin;
    if (!allowed) return answer(text_response(403, "WebSocket origin not allowed"));
  }
  WebSocketSession session = [state](WebSocketChannel& channel) { return run_websocket_connection(state, channel); };
  return HeadOutcome{HttpAnswer{WebSocketUpgrade{std::move(session)}}};
}

// Holding the subscription by value keeps the stream taken while the read is pending. None, which
// comes once the agent has ended and the queue is drained, ends the response.
asio::awaitable<std::optional<std::string>> next_event(std::shared_ptr<Subscription> subscription) {
  std::optional<std::string> message = co_await subscription->receiver->receive();
  if (!message) co_return std::nullopt;
  co_return sse_event(*message);
}

asio::awaitable<HeadOutcome> get_head(std::shared_ptr<TransportState> state, HttpRequest head) {
  const std::string_view method(head.method_string().data(), head.method_string().size());
  // The upgrade is tested before the Accept header, because a WebSocket handshake need not accept
  // event streams.
  if (is_websocket_upgrade(method, header_view(head, http::field::connection), header_view(head, http::field::upgrade))) {
    co_return websocket_answer(state, head);
  }
  const auto accept = header_view(head, http::field::accept);
  if (!accept || !contains_ignoring_case(*accept, "text/event-stream")) {
    co_return answer(text_response(406, "client must accept text/event-stream"));
  }
  const auto connection_id = header_value(head, CONNECTION_ID_HEADER);
  if (!connection_id) co_return answer(text_response(400, "Acp-Connection-Id header required"));
  const auto connection = state->find(*connection_id);
  if (!connection) co_return answer(empty_response(404));
  // Without a session header this takes the main stream. With one it takes that session's stream
  // and creates it if needed, which also changes where the session's messages go from now on.
  auto subscription = connection->subscribe(header_value(head, SESSION_ID_HEADER));
  if (!subscription) co_return answer(text_response(409, "outbound stream already has a subscriber"));

  StreamedResponse stream;
  stream.head = HttpResponse(http::status::ok, 11);
  stream.head.set(http::field::content_type, "text/event-stream");
  stream.head.set(http::field::cache_control, "no-cache");
  // The lambda owns the subscription, so the stream becomes free for another GET when the response
  // and its pending reads are destroyed, whether it was finished or cut off.
  stream.next = [subscription]() { return next_event(subscription); };
  co_return HeadOutcome{HttpAnswer{std::move(stream)}};
}

asio::awaitable<HeadOutcome> delete_head(std::shared_ptr<TransportState> state, HttpRequest head) {
  const auto connection_id = header_value(head, CONNECTION_ID_HEADER);
  if (!connection_id) co_return answer(text_response(400, "Acp-Connection-Id header required"));
  // Removed before it is closed, so new requests with this id already get 404 while the close is
  // under way, as does a second DELETE.
  auto connection = state->remove(*connection_id);
  if (!connection) co_return answer(empty_response(404));
  co_await close_on_strand(std::move(connection));
  co_return answer(empty_response(202));
}

}  // namespace

Router acp_http_transport_routes(asio::any_io_executor executor, std::shared_ptr<ConnectionFactory> factory,
                                 AcpTransportConfig config) {
  auto state = std::make_shared<TransportState>();
  state->executor = std::move(executor);
  state->factory = std::move(factory);
  state->config = std::move(config);
  MethodRoutes methods;
  methods.on(http::verb::post, [state](HttpRequest head, tcp::endpoint) { return post_head(state, std::move(head)); });
  methods.on(http::verb::get, [state](HttpRequest head, tcp::endpoint) { return get_head(state, std::move(head)); });
  methods.on(http::verb::delete_,
             [state](HttpRequest head, tcp::endpoint) { return delete_head(state, std::move(head)); });
  Router router;
  // The settings are read from the state, since config itself has been moved from. All three
  // methods share one path and are wrapped in one CORS policy built from the same origins the
  // WebSocket check uses.
  router.route(state->config.path,
               with_cors(transport_cors_policy(state->config.websocket_origins), std::move(methods).into_handler()));
  return router;
}

}  // namespace zelvo::acp
