/*
 * Carries JSON-RPC texts to one HTTP endpoint and gathers whatever comes back in one channel.
 * send() passes a text through post() and exchange(); JSON bodies are pushed there directly, while
 * an event stream is handed to a detached coroutine that reads, resumes and finally gives it up.
 * receive() empties the channel. The transport object and these coroutines share one
 * HttpTransportState, whose mutex covers the session data. The result of "initialize" sets the
 * protocol header, and a delivered "notifications/initialized" starts the GET stream. shut() takes
 * effect once, whether close() or the destructor calls it.
 */
#include "zelvo/agents/extension/streamable_http_transport.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "zelvo-common/async_mutex.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unbounded_channel.hpp"
#include "zelvo-http/headers.hpp"
#include "zelvo-http/sse.hpp"
#include "zelvo-jsonrpc/message.hpp"

namespace zelvo::agents::extension {

using zelvo_jsonrpc::TransportError;
using Kind = zelvo_jsonrpc::TransportError::Kind;

namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kProtocolHeader = "MCP-Protocol-Version";
constexpr std::string_view kLastEventHeader = "Last-Event-ID";
// The headers the transport sets itself; a configured one would contradict them.
constexpr std::string_view kReservedHeaders[] = {"mcp-session-id", "mcp-protocol-version", "last-event-id"};
// What an unexpected response's text shows of its body.
constexpr std::size_t kExcerptBytes = 512;

using Incoming = std::expected<std::string, TransportError>;

TransportError closed_error() { return TransportError{Kind::Closed, "connection closed"}; }
TransportError io_error(std::string message) { return TransportError{Kind::Io, std::move(message)}; }
TransportError protocol_error(std::string message) { return TransportError{Kind::Protocol, std::move(message)}; }

std::string too_large_text(std::size_t limit) {
  return "HTTP response body exceeded the maximum size of " + std::to_string(limit) + " bytes";
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string media_type(std::optional<std::string_view> content_type) {
  // A missing header gives an empty type, which matches neither accepted type and so ends as an
  // unexpected content type. "Text/Event-Stream; charset=utf-8" becomes "text/event-stream";
  // without a ';' the whole value is kept.
  if (!content_type) return {};
  std::string_view type = *content_type;
  type = type.substr(0, type.find(';'));
  return zelvo_common::ascii_lower(zelvo_common::trim_whitespace(type));
}

// Runs `work` for at most `limit`; none when the time ran out first (the work is then stopped
// at its pending wait).
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, boost::asio::awaitable<T> work) {
  using boost::asio::experimental::awaitable_operators::operator||;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // The operator cancels the slower side and waits until it has stopped, so references that `work`
  // holds into the caller's frame stay valid until this returns. Index 0 is the work, index 1 the
  // timer.
  auto outcome = co_await (std::move(work) || timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// What the transport needs to know of an outgoing message text.
struct Outgoing {
  // Ids of the requests in the text, in order. An empty list makes the text a control message: it
  // gets the shorter time limit and its answer body is not read.
  std::vector<zelvo_jsonrpc::RequestId> requests;
  std::optional<zelvo_jsonrpc::RequestId> initialize;
  bool initialized_notification = false;
};

Outgoing classify(std::string_view text) {
  Outgoing out;
  auto parsed = zelvo_jsonrpc::parse_text(text);
  // A text that does not parse is still sent; it merely counts as carrying no requests.
  if (!parsed) return out;
  for (const auto& entry : parsed->messages) {
    if (!entry) continue;
    if (const auto* request = std::get_if<zelvo_jsonrpc::Request>(&*entry)) {
      out.requests.push_back(request->id);
      if (request->method == "initialize") out.initialize = request->id;
    } else if (const auto* note = std::get_if<zelvo_jsonrpc::Notification>(&*entry)) {
      if (note->method == "notifications/initialized") out.initialized_notification = true;
    }
  }
  return out;
}

// One event stream's reading: of a POST (the answers it still owes) or the GET stream.
struct StreamTask {
  bool server_stream = false;
  std::vector<zelvo_jsonrpc::RequestId> pending;
  // Kept across connections, so that each reopening asks the server to go on from the last event
  // seen with an id.
  std::string last_event_id;
  std::optional<std::chrono::milliseconds> retry;
  // The session generation the stream was started in, compared before each reopening.
  std::uint64_t generation = 0;
  // Events seen over all connections of this stream, not just the current one.
  std::uint64_t events = 0;
};

enum class StreamEnd {
  // The server ended the stream, or the connection broke.
  Ended,
  // Every answer of the POST arrived.
  Done,
  // An event passed the size limit.
  Oversized,
  // The transport was closed.
  Closed,
};

}  // namespace

namespace detail {

struct HttpTransportState {
  HttpTransportState(boost::asio::any_io_executor ex, zelvo_http::HttpClient c, StreamableHttpOptions o,
                     std::pair<zelvo_common::UnboundedSender<Incoming>, zelvo_common::UnboundedReceiver<Incoming>> q)
      : executor(std::move(ex)),
        client(std::move(c)),
        options(std::move(o)),
        log(zelvo_common::log_target("zelvo::agents::extension_manager::streamable_http")),
        sender(std::move(q.first)),
        receiver(std::move(q.second)) {}

  boost::asio::any_io_executor executor;
  zelvo_http::HttpClient client;
  StreamableHttpOptions options;
  std::shared_ptr<spdlog::logger> log;
  // Fires at close: every transfer of the transport ends.
  zelvo_common::CancellationToken closing;
  // Held for a whole post(), including the reading of a JSON answer, so a slow answer holds back
  // the sends queued behind it. An event stream is followed outside it.
  zelvo_common::AsyncMutex send_order;

  // Guards the fields from `closed` down to `sender`. The executor, client and options are set at
  // construction and read without it. It is released before every co_await: a coroutine that
  // suspended while holding it could block other threads or resume on a different one.
  mutable std::mutex mutex;
  bool closed = false;
  std::optional<std::string> session_id;
  // Taken from the result of "initialize", and cleared whenever a session starts or is dropped, so
  // an old revision is not sent with a new session.
  std::optional<std::string> protocol_version;
  // The id of the "initialize" whose result is still awaited; reset once that result has been
  // noted.
  std::optional<zelvo_jsonrpc::RequestId> initialize_id;
  // Moves on whenever a session starts or is dropped; streams of an older one stop.
  std::uint64_t generation = 0;
  bool server_stream_started = false;
  // Emptied at close; push() then drops what late streams still deliver.
  std::optional<zelvo_common::UnboundedSender<Incoming>> sender;
  zelvo_common::UnboundedReceiver<Incoming> receiver;

  bool is_closed() const {
    std::lock_guard lock(mutex);
    return closed;
  }
  // Asked before a stream is opened again. A stream that is being read when the session changes is
  // not cut off; it stops at its next break.
  bool is_current(std::uint64_t gen) const {
    std::lock_guard lock(mutex);
    return !closed && generation == gen;
  }
  void push(Incoming item) {
    std::lock_guard lock(mutex);
    if (sender) sender->send(std::move(item));
  }
  // The session and protocol headers as they stand.
  void add_session_headers(zelvo_http::HttpHeaders& headers, std::optional<std::string>& sent_session) const {
    // The headers and the copy in `sent_session` are taken under one lock, so the caller can later
    // tell exactly which session a 404 refers to.
    std::lock_guard lock(mutex);
    if (session_id) {
      headers.set(std::string(kSessionHeader), *session_id);
      sent_session = session_id;
    }
    if (protocol_version) headers.set(std::string(kProtocolHeader), *protocol_version);
  }
};

}  // namespace detail

namespace {

using State = std::shared_ptr<detail::HttpTransportState>;

// The authorisation header, when the transport has a token source.
boost::asio::awaitable<std::expected<void, TransportError>> add_access_token(const State& s,
                                                                             zelvo_http::HttpHeaders& headers) {
  if (!s->options.access_tokens) co_return std::expected<void, TransportError>{};
  // Asked for anew with each request, so a refreshed token is used from the next request on,
  // including the reopening of a stream.
  auto token = co_await s->options.access_tokens->access_token();
  if (!token) co_return std::unexpected(io_error("Auth error: " + token.error()));
  headers.set("Authorization", "Bearer " + *token);
  co_return std::expected<void, TransportError>{};
}

TransportError http_failure(const State& s, const zelvo_http::HttpError& error) {
  // Closing cancels running transfers, and those surface as client errors; the token is checked
  // first so that they are reported as Closed.
  if (s->closing.is_cancelled()) return closed_error();
  return io_error("Client error: " + error.message);
}

// A few bytes of an unexpected response's body, for its error text.
boost::asio::awaitable<std::string> excerpt(zelvo_http::BodyStream body) {
  std::string out;
  while (out.size() < kExcerptBytes) {
    auto chunk = co_await body.next();
    // A broken body and an ended one are treated alike: what has arrived so far is still worth
    // showing.
    if (!chunk || !*chunk) break;
    out += **chunk;
  }
  // The last chunk may overshoot: two chunks of 400 bytes give 800, which is cut to 512.
  if (out.size() > kExcerptBytes) out.resize(kExcerptBytes);
  co_return out;
}

boost::asio::awaitable<TransportError> unexpected_response(const State& s, zelvo_http::HttpResponse response) {
  const int status = response.status;
  // A server that sends headers and then stalls its body must not hide the status, so when the
  // time runs out the text carries the status alone.
  auto body = co_await within(s->options.control_timeout, excerpt(std::move(response.body)));
  std::string text = "unexpected server response: HTTP " + std::to_string(status);
  std::string_view shown = body ? zelvo_common::trim_whitespace(*body) : std::string_view();
  if (!shown.empty()) text += ": " + std::string(shown);
  co_return io_error(std::move(text));
}

// 401, and 403 for want of scope: the refusals a sign-in can answer.
std::optional<TransportError> auth_refusal(const zelvo_http::HttpResponse& response) {
  std::optional<std::string> challenge;
  if (auto value = response.headers.get("WWW-Authenticate")) challenge = std::string(*value);
  if (response.status == 401) return TransportError{Kind::AuthRequired, "Auth required", std::move(challenge)};
  // The scope error is searched for without regard to case. A 403 without it is no sign-in matter
  // and falls through to the caller's general status handling.
  if (response.status == 403 && challenge &&
      zelvo_common::ascii_lower(*challenge).find("insufficient_scope") != std::string::npos) {
    return TransportError{Kind::AuthRequired, "Insufficient scope", std::move(challenge)};
  }
  return std::nullopt;
}

// Notes what answers of the transport's own interest (the initialize result) say, and strikes
// the answered requests from `pending`.
void note_answers(const State& s, std::string_view text, std::vector<zelvo_jsonrpc::RequestId>* pending) {
  // Callers run this before they push the same text. Otherwise the client could receive the
  // "initialize" result and send its next message before the protocol version is in place.
  auto parsed = zelvo_jsonrpc::parse_text(text);
  if (!parsed) return;
  for (const auto& entry : parsed->messages) {
    if (!entry) continue;
    std::optional<zelvo_jsonrpc::RequestId> id;
    const zelvo_jsonrpc::Json* result = nullptr;
    if (const auto* response = std::get_if<zelvo_jsonrpc::Response>(&*entry)) {
      id = response->id;
      result = &response->result;
    } else if (const auto* error = std::get_if<zelvo_jsonrpc::ErrorResponse>(&*entry)) {
      id = error->id;
    }
    if (!id) continue;
    // An error answer settles a request just as a result does, so both strike the id; only a
    // result is looked at further.
    if (pending) std::erase(*pending, *id);
    if (!result) continue;
    std::lock_guard lock(s->mutex);
    // Other responses pass through here too; only the one that matches the awaited "initialize"
    // may set the version.
    if (s->initialize_id != id) continue;
    s->initialize_id.reset();
    auto version = result->find("protocolVersion");
    // The value goes back out as a header, so one that is not valid there is ignored and no
    // protocol header is sent.
    if (version != result->end() && version->is_string() && zelvo_http::is_valid_header_value(version->get<std::string>())) {
      s->protocol_version = version->get<std::string>();
    }
  }
}

// Each request still waiting on a stream that cannot go on gets an error answer, so that it
// fails now rather than at its time-out.
void fail_pending(const State& s, StreamTask& task, const std::string& why) {
  // Streams that owe nothing, such as the GET stream, end without a warning or an answer.
  if (task.pending.empty()) return;
  s->log->warn("an event stream ended before it brought {} answer(s): {}", task.pending.size(), why);
  for (auto& id : task.pending) {
    zelvo_jsonrpc::Message answer =
        zelvo_jsonrpc::ErrorResponse{std::move(id), zelvo_jsonrpc::ErrorObject::internal_error(why)};
    // The errors travel as ordinary JSON-RPC texts, so receive() returns them like server answers
    // and the caller matches them by id.
    s->push(zelvo_jsonrpc::serialize(answer));
  }
  // The ids have been moved out, so the list must be emptied before anyone reads it again.
  task.pending.clear();
}

// Why a stream's requests got no answer. A stream that brought nothing at all is told apart: that
// is how a server that does not speak the offered protocol revision answers an initialize.
std::string ended_text(const StreamTask& task) {
  // Because the count spans all connections, a stream that brought one event and then reconnects
  // to nothing gives the shorter text.
  return task.events == 0 ? "unexpected end of stream: empty sse stream" : "unexpected end of stream";
}

// Reads events until the stream ends. Every event with data is received; the answers the
// stream owes are struck off as they pass.
boost::asio::awaitable<StreamEnd> read_events(State s, zelvo_http::BodyStream body, StreamTask& task) {
  const std::size_t limit = s->options.max_message_bytes;
  // The parser is new for each connection, so half an event from a broken one cannot mix with the
  // next. What must survive, the last id and the retry delay, lives in `task`.
  zelvo_http::SseParser parser;
  std::vector<zelvo_http::SseEvent> events;
  // Bytes fed since the last complete event: what the parser may be holding.
  std::size_t held = 0;
  for (;;) {
    auto chunk = co_await body.next();
    // Checked before the chunk itself, so that a transfer cancelled by closing counts as Closed
    // and not as a broken stream to be reopened.
    if (s->is_closed()) co_return StreamEnd::Closed;
    if (!chunk) {
      s->log->debug("an event stream broke: {}", chunk.error().message);
      co_return StreamEnd::Ended;
    }
    if (!*chunk) co_return StreamEnd::Ended;
    held += (*chunk)->size();
    events.clear();
    parser.feed(**chunk, events);
    if (auto retry = parser.reconnection_time()) task.retry = std::chrono::milliseconds(*retry);
    if (events.empty()) {
      // Stops an event that never completes from growing without bound in the parser. With a limit
      // of 1000, chunks of 600 and 500 bytes without a complete event give 1100 and end the
      // stream.
      if (held > limit) co_return StreamEnd::Oversized;
      continue;
    }
    held = 0;
    for (auto& event : events) {
      ++task.events;
      if (!event.id.empty()) task.last_event_id = event.id;
      // The count above is reset by a completed event, so a finished event needs its own check.
      // Data of exactly the limit still passes.
      if (event.data.size() > limit) co_return StreamEnd::Oversized;
      // An event without data only primes the stream for resumption; other types are not messages.
      if (event.data.empty() || event.event != "message") continue;
      if (!task.pending.empty()) note_answers(s, event.data, &task.pending);
      s->push(std::move(event.data));
    }
    // Tested after the whole batch, so events that arrived behind the last answer in the same
    // chunk are still received. The GET stream never owes answers and must not end here.
    if (!task.server_stream && task.pending.empty()) co_return StreamEnd::Done;
  }
}

// The outcome of opening a stream with GET: a stream, or a refusal that ends further attempts
// (`final`), or a failure worth another attempt.
struct Opened {
  // Set only on success; `final` and `reason` matter only when it is empty.
  std::optional<zelvo_http::HttpResponse> response;
  bool final = false;
  std::string reason;
};

boost::asio::awaitable<Opened> open_stream(State s, const StreamTask& task) {
  zelvo_http::HttpRequest request;
  request.method = "GET";
  request.url = s->options.uri;
  request.cancellation = s->closing;
  std::optional<std::string> sent_session;
  s->add_session_headers(request.headers, sent_session);
  request.headers.set("Accept", "text/event-stream");
  if (!task.last_event_id.empty()) request.headers.set(std::string(kLastEventHeader), task.last_event_id);
  // Without a token another attempt is not made: the stream is given up at once.
  if (auto token = co_await add_access_token(s, request.headers); !token) {
    co_return Opened{std::nullopt, true, token.error().message};
  }
  auto response = co_await within(s->options.request_timeout, s->client.request(std::move(request)));
  // The limit covers the wait for the response headers only; the events are read later without
  // one.
  if (!response) co_return Opened{std::nullopt, false, "no response to the stream request"};
  if (!*response) co_return Opened{std::nullopt, s->closing.is_cancelled(), (*response).error().message};
  auto& r = **response;
  if (r.status == 405) co_return Opened{std::nullopt, true, "Server does not support SSE"};
  // Ends this stream but leaves the session state alone; it is a POST answered with 404 that drops
  // the session. A 404 without a session header is handled as an ordinary failure and tried again.
  if (r.status == 404 && sent_session) co_return Opened{std::nullopt, true, "Session expired (HTTP 404)"};
  if (auto refusal = auth_refusal(r)) co_return Opened{std::nullopt, true, refusal->message};
  if (r.status < 200 || r.status >= 300) {
    co_return Opened{std::nullopt, false, "unexpected server response: HTTP " + std::to_string(r.status)};
  }
  if (auto type = media_type(r.headers.get("Content-Type")); type != "text/event-stream") {
    co_return Opened{std::nullopt, false, "Unexpected content type: " + type};
  }
  co_return Opened{std::move(r), false, {}};
}

// Follows one event stream to its end: resumes it with Last-Event-ID when it breaks off, and
// for the GET stream opens it again whenever the server ends it.
boost::asio::awaitable<void> follow_stream(State s, std::optional<zelvo_http::HttpResponse> response, StreamTask task) {
  int attempts = 0;
  // A POST arrives with its response, so its first reopening waits for the delay. The GET stream
  // has none yet and is opened at once the first time.
  bool wait_first = response.has_value();
  for (;;) {
    if (!response) {
      if (wait_first) {
        auto slept = co_await zelvo_common::run_unless_cancelled(
            s->closing, sleep_for(task.retry.value_or(s->options.reconnect_delay)));
        // Only closing cancels the sleep, and nothing pushed after closing is received, so the
        // pending requests get no answer here.
        if (!slept) co_return;
      }
      wait_first = true;
      // The session may have changed during the wait. Resuming then would send an event id of the
      // old session together with the headers of the new one.
      if (!s->is_current(task.generation)) {
        fail_pending(s, task, ended_text(task));
        co_return;
      }
      auto opened = co_await open_stream(s, task);
      if (s->is_closed()) co_return;
      if (!opened.response) {
        s->log->debug("opening an event stream failed: {}", opened.reason);
        // Failed openings and empty streams share one counter. With a limit of 3, a GET stream
        // that never opens is tried four times: the counter goes 1, 2, 3, and 4 gives up.
        if (opened.final || ++attempts > s->options.max_reconnect_attempts) {
          fail_pending(s, task, ended_text(task));
          co_return;
        }
        continue;
      }
      response = std::move(opened.response);
    }
    const std::uint64_t before = task.events;
    const StreamEnd end = co_await read_events(s, std::move(response->body), task);
    // Clearing the spent response is what makes the next round of the loop open a new one.
    response.reset();
    switch (end) {
      case StreamEnd::Closed:
      case StreamEnd::Done:
        co_return;
      case StreamEnd::Oversized:
        // The size error goes to receive() as a transport error, and each waiting request also
        // gets its own answer. Resuming is not tried, as the event would be just as large.
        s->push(std::unexpected(protocol_error(too_large_text(s->options.max_message_bytes))));
        fail_pending(s, task, too_large_text(s->options.max_message_bytes));
        co_return;
      case StreamEnd::Ended:
        break;
    }
    // Without an event id the server cannot replay what this stream still owed.
    if (!task.server_stream && task.last_event_id.empty()) {
      fail_pending(s, task, ended_text(task));
      co_return;
    }
    // Any event resets the count, and the break itself then counts as 1. With a limit of 3, three
    // reopenings without events take it to 2, 3 and 4, and the stream is given up.
    if (task.events > before) attempts = 0;
    if (++attempts > s->options.max_reconnect_attempts) {
      s->log->debug("an event stream ended {} times in a row without an event; not opened again", attempts - 1);
      fail_pending(s, task, ended_text(task));
      co_return;
    }
  }
}

boost::asio::awaitable<void> run_stream(State s, std::optional<zelvo_http::HttpResponse> response, StreamTask task) {
  try {
    co_await follow_stream(s, std::move(response), std::move(task));
  } catch (const std::exception& e) {
    // The spawn is detached, which discards exceptions, so this line is the only trace of one.
    s->log->debug("an event stream stopped: {}", e.what());
  }
}

void spawn_stream(const State& s, std::optional<zelvo_http::HttpResponse> response, StreamTask task) {
  // State, response and task are passed by value into the coroutine's frame; the stream can
  // therefore outlive both the send that started it and the transport object.
  boost::asio::co_spawn(s->executor, run_stream(s, std::move(response), std::move(task)), boost::asio::detached);
}

void start_server_stream(const State& s) {
  StreamTask task;
  task.server_stream = true;
  {
    std::lock_guard lock(s->mutex);
    // Check, mark and generation are done under one lock, so two starts cannot both pass and the
    // stream belongs to the session it was marked for. A new or dropped session clears the mark.
    if (!s->options.server_stream || s->server_stream_started || s->closed) return;
    s->server_stream_started = true;
    task.generation = s->generation;
  }
  spawn_stream(s, std::nullopt, std::move(task));
}

// The answer of a POST once its headers (and, for a JSON answer, its body) are in: nothing more
// to read, or an event stream to follow.
using PostAnswer = std::expected<std::optional<zelvo_http::HttpResponse>, TransportError>;

boost::asio::awaitable<PostAnswer> exchange(State s, zelvo_http::HttpRequest request, const Outgoing& out,
                                            std::optional<std::string> sent_session) {
  auto response = co_await s->client.request(std::move(request));
  if (!response) co_return std::unexpected(http_failure(s, response.error()));
  auto& r = *response;
  // Comes before the status checks below, since a 401 or a scope refusal must reach the caller
  // with its challenge and not as a plain HTTP error.
  if (auto refusal = auth_refusal(r)) co_return std::unexpected(std::move(*refusal));
  if (r.status == 404 && sent_session) {
    std::lock_guard lock(s->mutex);
    // Only the session that the request carried is dropped; if another has taken its place, or
    // closing has cleared it, the state stays as it is.
    if (s->session_id == sent_session) {
      s->session_id.reset();
      s->protocol_version.reset();
      s->server_stream_started = false;
      ++s->generation;
    }
    co_return std::unexpected(TransportError{Kind::SessionExpired, "Session expired (HTTP 404)"});
  }
  if (r.status < 200 || r.status >= 300) {
    auto failure = co_await unexpected_response(s, std::move(r));
    co_return std::unexpected(std::move(failure));
  }
  if (out.initialize) {
    std::optional<std::string> session;
    if (auto value = r.headers.get(kSessionHeader)) {
      if (zelvo_http::is_valid_header_value(*value) && !value->empty()) {
        session = std::string(*value);
      } else {
        s->log->warn("ignoring a session id that cannot be sent back");
      }
    }
    std::lock_guard lock(s->mutex);
    // Assigned even when the server named no session, so an earlier id does not linger. Moving the
    // generation on keeps streams of the former session from reopening.
    s->session_id = std::move(session);
    s->protocol_version.reset();
    s->server_stream_started = false;
    ++s->generation;
  }
  if (out.requests.empty() || r.status == 202 || r.status == 204) co_return std::nullopt;

  const std::string type = media_type(r.headers.get("Content-Type"));
  // The body is left unread: the caller hands the response to a stream coroutine. Only answers to
  // texts with requests get this far, so such a stream always starts with something pending.
  if (type == "text/event-stream") co_return std::move(r);
  if (type != "application/json") co_return std::unexpected(protocol_error("Unexpected content type: " + type));
  // Still inside the caller's time limit, so a JSON answer must arrive whole within it.
  auto body = co_await r.read_body(s->options.max_message_bytes);
  if (!body) {
    if (body.error().kind == zelvo_http::HttpError::Kind::TooLarge) {
      co_return std::unexpected(protocol_error(too_large_text(s->options.max_message_bytes)));
    }
    co_return std::unexpected(http_failure(s, body.error()));
  }
  if (zelvo_common::trim_whitespace(*body).empty()) co_return std::nullopt;
  // Only the syntax is checked; what the JSON means is left to whoever receives it.
  if (!zelvo_jsonrpc::Json::accept(*body)) co_return std::unexpected(protocol_error("Deserialize error: the answer is not JSON"));
  note_answers(s, *body, nullptr);
  // The body is queued as one item, so a batch answer stays a single text.
  s->push(std::move(*body));
  co_return std::nullopt;
}

boost::asio::awaitable<std::expected<void, TransportError>> post(State s, std::string message) {
  const Outgoing out = classify(message);
  zelvo_http::HttpRequest request;
  request.method = "POST";
  request.url = s->options.uri;
  request.cancellation = s->closing;
  std::optional<std::string> sent_session;
  // A new session starts without the old one's headers.
  if (!out.initialize) s->add_session_headers(request.headers, sent_session);
  request.headers.set("Content-Type", "application/json");
  request.headers.set("Accept", "application/json, text/event-stream");
  if (auto token = co_await add_access_token(s, request.headers); !token) co_return std::unexpected(token.error());
  request.body = std::move(message);
  if (out.initialize) {
    std::lock_guard lock(s->mutex);
    // Set before the request goes out, because the answer is noted as soon as it is read.
    s->initialize_id = out.initialize;
  }

  const bool control = out.requests.empty();
  const auto limit = control ? s->options.control_timeout : s->options.request_timeout;
  // `out` is passed by reference and lives in this frame, which stays until within() has finished.
  auto answer = co_await within(limit, exchange(s, std::move(request), out, sent_session));
  // Closing wins over whatever the exchange produced, even a success.
  if (s->is_closed()) co_return std::unexpected(closed_error());
  if (!answer) {
    if (control) co_return std::unexpected(io_error("Control POST timed out"));
    co_return std::unexpected(
        io_error("Client error: no answer from the server within " + std::to_string(limit.count()) + " ms"));
  }
  if (!*answer) co_return std::unexpected(std::move(answer->error()));
  if (auto& stream = **answer) {
    StreamTask task;
    task.pending = out.requests;
    {
      std::lock_guard lock(s->mutex);
      // Read after the exchange, so the stream of an "initialize" carries the generation that its
      // own answer has just begun.
      task.generation = s->generation;
    }
    spawn_stream(s, std::move(stream), std::move(task));
  }
  // Reached only when the server accepted the notification.
  if (out.initialized_notification) start_server_stream(s);
  co_return std::expected<void, TransportError>{};
}

boost::asio::awaitable<std::expected<int, std::string>> send_delete(State s, zelvo_http::HttpRequest request) {
  if (auto token = co_await add_access_token(s, request.headers); !token) co_return std::unexpected(token.error().message);
  auto response = co_await s->client.request(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  co_return response->status;
}

// Ends the server's session; failures only matter to the log.
boost::asio::awaitable<void> delete_session(State s, std::string session, std::optional<std::string> protocol) {
  zelvo_http::HttpRequest request;
  request.method = "DELETE";
  request.url = s->options.uri;
  request.headers.set(std::string(kSessionHeader), std::move(session));
  if (protocol) request.headers.set(std::string(kProtocolHeader), std::move(*protocol));
  // The request is not tied to `closing`, unlike the others: shut() has already fired that token
  // and would cancel the DELETE at once. The time limit alone bounds it, and it includes fetching
  // a token.
  auto deleted = co_await within(s->options.close_timeout, send_delete(s, std::move(request)));
  if (!deleted) {
    s->log->debug("ending the server's session timed out");
  } else if (!*deleted) {
    s->log->debug("ending the server's session failed: {}", deleted->error());
  } else if (**deleted == 405) {
    s->log->debug("Server does not support delete session");
  } else if (**deleted < 200 || **deleted >= 300) {
    s->log->debug("ending the server's session: HTTP {}", **deleted);
  }
}

// Marks the transport closed and stops everything; the session to end, if any.
std::optional<std::pair<std::string, std::optional<std::string>>> shut(detail::HttpTransportState& s) {
  std::optional<std::pair<std::string, std::optional<std::string>>> session;
  {
    std::lock_guard lock(s.mutex);
    // A second call finds the transport closed and returns no session, so the DELETE is sent at
    // most once even when close() is followed by the destructor.
    if (s.closed) return std::nullopt;
    s.closed = true;
    s.sender.reset();
    // Id and protocol version are copied together before the id is cleared, since the DELETE
    // carries both.
    if (s.session_id) session.emplace(*s.session_id, s.protocol_version);
    s.session_id.reset();
  }
  // Fired after the mutex is released, so nothing it wakes meets a lock still held here.
  s.closing.cancel();
  return session;
}

}  // namespace

std::expected<std::unique_ptr<StreamableHttpTransport>, TransportError> StreamableHttpTransport::create(
    boost::asio::any_io_executor executor, zelvo_http::HttpClient client, StreamableHttpOptions options) {
  for (const auto& [name, value] : client.options().default_headers) {
    for (auto reserved : kReservedHeaders) {
      if (zelvo_http::header_name_equals(name, reserved)) {
        return std::unexpected(TransportError{
            Kind::Protocol, "Header name '" + name + "' is reserved and conflicts with default headers"});
      }
    }
  }
  // Must come before the state is built, which moves `executor` away.
  auto queue = zelvo_common::make_unbounded_channel<Incoming>(executor);
  auto state = std::make_shared<detail::HttpTransportState>(std::move(executor), std::move(client), std::move(options),
                                                            std::move(queue));
  return std::unique_ptr<StreamableHttpTransport>(new StreamableHttpTransport(std::move(state)));
}

StreamableHttpTransport::StreamableHttpTransport(std::shared_ptr<detail::HttpTransportState> state)
    : state_(std::move(state)) {}

StreamableHttpTransport::~StreamableHttpTransport() {
  if (auto session = shut(*state_)) {
    // A destructor cannot wait, so the DELETE runs on its own and holds the state alive. It is
    // carried out only if the executor goes on running.
    boost::asio::co_spawn(state_->executor, delete_session(state_, std::move(session->first), std::move(session->second)),
                          boost::asio::detached);
  }
}

boost::asio::awaitable<std::expected<void, TransportError>> StreamableHttpTransport::send(std::string message) {
  // The copy keeps the state alive if the transport is destroyed while this is suspended. It is
  // declared before the lock, so the lock is released before the state can go.
  State s = state_;
  auto order = co_await s->send_order.lock();
  // Checked after the wait for the lock: a send that was queued when the transport closed fails
  // here without being posted.
  if (s->is_closed()) co_return std::unexpected(closed_error());
  auto sent = co_await post(s, std::move(message));
  co_return sent;
}

boost::asio::awaitable<std::expected<std::optional<std::string>, TransportError>> StreamableHttpTransport::receive() {
  State s = state_;
  auto item = co_await s->receiver.receive();
  // An empty optional means that the channel has ended, as opposed to an error item, after which
  // receiving can go on.
  if (!item) co_return std::optional<std::string>();
  if (!*item) co_return std::unexpected(std::move(item->error()));
  co_return std::optional<std::string>(std::move(**item));
}

boost::asio::awaitable<void> StreamableHttpTransport::close() {
  State s = state_;
  if (auto session = shut(*s)) co_await delete_session(s, std::move(session->first), std::move(session->second));
}

std::optional<std::string> StreamableHttpTransport::session_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->session_id;
}

}  // namespace zelvo::agents::extension
