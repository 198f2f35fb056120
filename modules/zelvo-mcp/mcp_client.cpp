/*
 * Speaks the client side of MCP over a JSON-RPC connection: connect does the handshake, and the
 * client it returns turns each operation into a request and its answer into a typed result.
 * Listings, and every operation on a connection without the multi-round revision, go through
 * send_request_with_timeout, which sends one request under the connection lock and waits for its
 * answer. With that revision, prompts, tool calls and resource reads go through multi_round, where
 * exchange may send the request several times, answering the server's questions in between. Both
 * paths first bind the caller's session id, throwing SessionMismatch when that is refused, and
 * race the wait against a time-out and a cancellation token. The shared Session keeps the
 * connection alive for as long as any exchange holds it.
 */
#include "zelvo-mcp/mcp_client.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-mcp/request_meta.hpp"

namespace zelvo_mcp {

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using zelvo_common::CancellationToken;
using zelvo_jsonrpc::Answer;
using zelvo_jsonrpc::AnswerError;
using zelvo_jsonrpc::TransportError;

// These two texts are sent to the server as the reason in the cancel notice; the caller gets a
// typed error instead.
constexpr std::string_view kTimedOutReason = "timed out";
constexpr std::string_view kCancelledReason = "operation cancelled";
// Back-off before sending again after an input-required answer that asked for nothing.
constexpr auto kFirstInputBackoff = 50ms;
constexpr auto kMaxInputBackoff = 250ms;
// How long a read result stays cached when its ttlMs gives no lifetime, and at most.
constexpr auto kDefaultResultLifetime = 0ms;
constexpr auto kMaxResultLifetime = 10min;

// The logger is looked up once, on first use, and the static keeps it, so the returned reference
// stays valid.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = zelvo_common::log_target("zelvo_mcp::client");
  return log;
}

// A closed connection gets an error kind of its own, so callers can tell it from a send that
// failed; any other kind keeps the transport error inside.
McpRequestError from_transport(const TransportError& error) {
  if (error.kind == TransportError::Kind::Closed) return McpRequestError::transport_closed();
  return McpRequestError::transport_send(error);
}

// Either the connection closed before an answer came, or the server answered with an error, whose
// code, message and data are carried over unchanged.
McpRequestError from_answer(AnswerError error) {
  if (error.kind == AnswerError::Kind::Closed) return McpRequestError::transport_closed();
  return McpRequestError::server_error(
      mcp::ErrorData{error.peer.code, std::move(error.peer.message), std::move(error.peer.data)});
}

RequestResult<Json> from_answer(Answer answer) {
  if (!answer) return std::unexpected(from_answer(std::move(answer.error())));
  return std::move(*answer);
}

// A result of the kind the request expects, or the unexpected-response error.
template <class T, class Reader>
RequestResult<T> expect_result(RequestResult<Json> result, Reader reader) {
  // A failure from the exchange passes through untouched; only successful answers are checked and
  // read.
  if (!result) return std::unexpected(std::move(result.error()));
  // Exchange never returns an input-required answer, so this catches one that came on the
  // single-request path, where nobody would answer it.
  if (is_input_required(*result)) return std::unexpected(McpRequestError::unexpected_response());
  auto doc = zelvo_common::JsonNode::from_json(*result);
  auto read = reader(doc);
  if (!read) {
    // The reader's message is only logged here; the caller gets the general unexpected-response
    // error without it.
    logger()->debug("unexpected answer: {}", read.error().message);
    return std::unexpected(McpRequestError::unexpected_response());
  }
  return std::move(*read);
}

// How a race ended. The optional that race returns beside it is filled only for Work, so callers
// must test this value before they dereference the other.
enum class RaceEnd { Work, TimedOut, Cancelled };

// Runs `work` against the time-out and the token; whichever finishes first decides.
template <class T>
awaitable<std::pair<RaceEnd, std::optional<T>>> race(awaitable<T> work, std::chrono::nanoseconds timeout,
                                                     const CancellationToken& cancel) {
  using boost::asio::experimental::awaitable_operators::operator||;
  // The time-out starts here, when the race is awaited, and not when the caller sent its request.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(timeout);
  // The timer is stopped every time the work wins: waited as a tuple, so that the stop does not
  // throw (and unwind) once per request.
  auto timer_wait = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto cancel_wait = cancel.cancelled_or_abandoned();
  // The operator takes the first wait that completes without an exception, cancels the others and
  // resumes only once those have finished too. The work is therefore no longer running when race
  // returns, and a caller may go on using what the work referred to. The variant's index follows
  // the order of the operands: 0 work, 1 timer, 2 token.
  auto outcome = co_await (std::move(work) || std::move(timer_wait) || std::move(cancel_wait));
  switch (outcome.index()) {
    case 0:
      co_return std::pair{RaceEnd::Work, std::optional<T>(std::move(std::get<0>(outcome)))};
    case 1:
      // Stopped while nothing else had finished: the race itself was cancelled from outside.
      if (auto [ec] = std::get<1>(outcome); ec) throw boost::system::system_error(ec);
      co_return std::pair{RaceEnd::TimedOut, std::optional<T>()};
    default:
      co_return std::pair{RaceEnd::Cancelled, std::optional<T>()};
  }
}

// Gives no path when there is none or when its bytes are not valid UTF-8. The text goes into the
// JSON metadata of a request, so such a path is left out rather than failing the call.
std::optional<std::string> utf8_path(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  auto text = path->string();
  if (!zelvo_common::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Without a cursor the request asks for the first page.
Json paginated_params(std::optional<std::string> cursor) {
  PaginatedRequestParams params;
  params.cursor = std::move(cursor);
  return zelvo_common::to_json_value(params);
}

// A copy of read results for their ttlMs, by URI, for the multi-round revision's reads.
class ResultCache {
 public:
  std::optional<Json> find(const std::string& uri) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(uri);
    if (it == entries_.end()) return std::nullopt;
    // An entry counts as expired from the very instant of its expiry, and is removed at the lookup
    // that finds it so.
    if (it->second.expires <= std::chrono::steady_clock::now()) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.result;
  }

  void keep(const std::string& uri, const Json& result) {
    // Stays at zero unless ttlMs is a non-negative integer, so a missing, negative or textual
    // value means the result is not cached.
    std::chrono::milliseconds lifetime = kDefaultResultLifetime;
    if (auto it = result.find("ttlMs"); it != result.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxResultLifetime).count();
      // The comparison is made in unsigned 64-bit, so a huge value is capped before it becomes a
      // duration. A ttlMs of 300000 gives five minutes; 3600000 is cut to 600000, which is ten
      // minutes.
      lifetime = std::chrono::milliseconds(std::min<std::uint64_t>(it->get<std::uint64_t>(), limit));
    }
    std::lock_guard lock(mutex_);
    if (lifetime <= 0ms) {
      // A result that may not be cached also removes an older copy for the same URI, which the
      // newer answer has replaced.
      entries_.erase(uri);
      return;
    }
    entries_[uri] = Entry{result, std::chrono::steady_clock::now() + lifetime};
  }

 private:
  struct Entry {
    Json result;
    std::chrono::steady_clock::time_point expires;
  };
  // Guards entries_ for reads running at the same time on one connection. It is locked only inside
  // find and keep, neither of which waits on anything else.
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The error member of a JSON-RPC error response.
Json error_object_json(zelvo_jsonrpc::ErrorObject error) {
  // Builds a whole error response and takes its error member, so that the object has the same
  // shape as an error sent over the wire. The missing id is discarded with the rest of the
  // response.
  zelvo_jsonrpc::Message response = zelvo_jsonrpc::ErrorResponse{std::nullopt, std::move(error)};
  return zelvo_jsonrpc::to_json(response)["error"];
}

}  // namespace

std::string McpConnectError::display() const { return "MCP handshake failed: " + message; }

// The running connection. Operations hold it for one exchange; the connection ends when the
// last holder lets go.
struct McpClient::Session {
  std::unique_ptr<zelvo_jsonrpc::Connection> connection;
  std::shared_ptr<McpClientHandler> handler;
  // Set by connect only after the handshake has succeeded; until then it is empty and
  // multi_round() is false.
  std::optional<std::string> protocol_version;
  // Belongs to the connection, so cached results go away together with the session.
  ResultCache read_cache;

  // An exact match: any other version, older or newer, takes the single-request path.
  bool multi_round() const { return protocol_version && *protocol_version == kProtocolVersion20260728; }
};

namespace {

using Session = McpClient::Session;

// Answers the server's input requests through the connection's handler, all at once, and gives
// their answers by the server's keys. An answer that is an error stands as {"error": {...}}.
awaitable<Json> answer_input_requests(std::shared_ptr<Session> session,
                                      const std::map<std::string, InputRequest>& requests,
                                      const CancellationToken& stop) {
  using Answered = std::pair<std::string, Json>;
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Answered)>;
  auto executor = co_await boost::asio::this_coro::executor;
  // Room for every answer, so that no task ever waits to hand its answer over.
  auto channel = std::make_shared<Channel>(executor, requests.size());
  for (const auto& [key, request] : requests) {
    zelvo_jsonrpc::Request incoming{zelvo_jsonrpc::RequestId(key), request.method, request.params};
    // The coroutine gets all it needs as parameters and captures nothing. The lambda object dies
    // at the end of this loop step while the detached task may still run, so captures would
    // dangle; parameters are kept in the coroutine's own frame.
    auto task = [](std::shared_ptr<Session> s, std::string key, zelvo_jsonrpc::Request r, CancellationToken token,
                   std::shared_ptr<Channel> out) -> awaitable<void> {
      // Built before the request is moved into the handler, because it copies the id out of it.
      zelvo_jsonrpc::RequestContext context{r.id, token};
      Json answer;
      try {
        auto result = co_await s->handler->handle_request(std::move(r), std::move(context));
        if (result) {
          answer = std::move(*result);
        } else {
          answer = Json::object();
          answer["error"] = error_object_json(std::move(result.error()));
        }
      } catch (const std::exception& e) {
        answer = Json::object();
        answer["error"] = error_object_json(zelvo_jsonrpc::ErrorObject::internal_error(e.what()));
      }
      // Does not wait, and finds room because the channel holds one slot per request. The task
      // shares ownership of the channel, so a late answer is harmless even after the receiver has
      // gone.
      out->try_send(boost::system::error_code{}, Answered{std::move(key), std::move(answer)});
    };
    boost::asio::co_spawn(executor, task(session, key, std::move(incoming), stop, channel), boost::asio::detached);
  }
  std::map<std::string, Json> answers;
  // Answers arrive in the order the handlers finish, so each one carries its key.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto item = co_await channel->async_receive(boost::asio::use_awaitable);
    answers[item.first] = std::move(item.second);
  }
  Json responses = Json::object();
  // Filled in the order of the request keys, so the result does not depend on which handler was
  // quickest: with requests a and b, a comes first even if b was answered earlier.
  for (const auto& [key, request] : requests) responses[key] = std::move(answers[key]);
  co_return responses;
}

// Cancels the input requests still being answered when the exchange ends or is abandoned.
struct StopOnExit {
  CancellationToken token;
  ~StopOnExit() { token.cancel(); }
};

// The multi-round exchange of the "2026-07-28" revision: the request is sent again with the
// answers to what the server asked, at most kMaxInputRounds times.
awaitable<RequestResult<Json>> exchange(std::shared_ptr<Session> session, std::string method, Json params) {
  // The input tasks are detached and so not part of the race that multi_round runs. When the
  // exchange returns, throws or is cancelled, this destructor is what tells them to stop.
  StopOnExit stop;
  auto backoff = std::chrono::milliseconds(kFirstInputBackoff);
  for (std::uint32_t round = 1;; ++round) {
    // The parameters are passed as a copy, because a later round changes and sends them again.
    auto sent = co_await session->connection->send_request(method, params);
    if (!sent) co_return std::unexpected(from_transport(sent.error()));
    auto answer = co_await sent->answer();
    if (!answer) co_return std::unexpected(from_answer(std::move(answer.error())));
    if (!is_input_required(*answer)) co_return std::move(*answer);

    auto doc = zelvo_common::JsonNode::from_json(*answer);
    auto input = read_input_required_result(doc);
    if (!input) co_return std::unexpected(McpRequestError::unexpected_response());
    // An input-required answer may carry no requests at all; the server then only wants the same
    // call again later, which is what the back-off below is for.
    const bool asked = input->input_requests && !input->input_requests->empty();
    Json responses = Json::object();
    if (asked) {
      auto answered = co_await answer_input_requests(session, *input->input_requests, stop.token);
      responses = std::move(answered);
    }
    // Rounds count from 1 and each sends one request. With a limit of 3, a third input-required
    // answer ends the exchange and no fourth request goes out.
    if (round == kMaxInputRounds) co_return std::unexpected(McpRequestError::input_rounds_exhausted(kMaxInputRounds));
    if (asked) {
      // A round with real questions starts the back-off afresh, so the next empty round waits 50
      // ms again.
      backoff = kFirstInputBackoff;
      params["inputResponses"] = std::move(responses);
    } else {
      // Answers belong to the round that asked for them; those of an earlier round must not be
      // sent a second time.
      params.erase("inputResponses");
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, backoff);
      co_await timer.async_wait(boost::asio::use_awaitable);
      // Successive empty rounds wait 50, 100, 200 and then 250 ms each.
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxInputBackoff);
    }
    // The server's state is handed back exactly as it came with the latest answer. If that answer
    // had none, the one from an earlier round is removed, so that it is not sent with newer
    // answers.
    if (input->request_state) {
      params["requestState"] = *input->request_state;
    } else {
      params.erase("requestState");
    }
  }
}

}  // namespace

// --- connect ----------------------------------------------------------------------------------

boost::asio::awaitable<std::expected<std::shared_ptr<McpClient>, McpConnectError>> McpClient::connect(
    std::unique_ptr<zelvo_jsonrpc::Transport> transport, McpClientOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  // One state object is shared by the handler, which serves what the server sends, and by the
  // client, which registers its tool calls and subscribers in it.
  auto state = std::make_shared<McpClientState>();
  state->client_identity = std::move(options.client_identity);
  state->working_dir = std::move(options.working_dir);
  state->action_required = std::move(options.action_required);
  if (options.tool_list_version) state->tool_list_version = std::move(options.tool_list_version);

  auto session = std::make_shared<Session>();
  session->handler = std::make_shared<McpClientHandler>(state);
  session->connection = std::make_unique<zelvo_jsonrpc::Connection>(executor, std::move(transport), session->handler);

  const auto offer = version_offer(state->client_identity.protocol_version);
  auto params = client_info(state->client_identity);
  // The first offered version is the one proposed. The server may answer with another, which
  // accepts_version then checks against the whole offer.
  params.protocol_version = offer.versions.front();

  auto fail = [&](McpConnectError::Kind kind, std::string message,
                  std::optional<TransportError> transport =
                      std::nullopt) -> std::expected<std::shared_ptr<McpClient>, McpConnectError> {
    // Only failures of kind Transport carry the transport error. The callers below pass it along
    // for a closed connection too, and it is dropped here.
    if (kind != McpConnectError::Kind::Transport) transport.reset();
    return std::unexpected(McpConnectError{kind, std::move(message), std::move(transport)});
  };

  // Starts out as a success with a null client, so every branch below has to assign it.
  std::expected<std::shared_ptr<McpClient>, McpConnectError> result;
  auto sent =
      co_await session->connection->send_request(std::string(method::kInitialize), zelvo_common::to_json_value(params));
  if (!sent) {
    result = fail(sent.error().kind == TransportError::Kind::Closed ? McpConnectError::Kind::Closed
                                                                    : McpConnectError::Kind::Transport,
                  "sending initialize failed: " + sent.error().message, sent.error());
  } else {
    // Nobody fires this token, so any end other than Work is the time-out.
    CancellationToken never;
    auto [end, answer] = co_await race(sent->answer(), options.timeout, never);
    if (end != RaceEnd::Work) {
      result =
          fail(McpConnectError::Kind::TimedOut, "no answer to initialize within " + iso8601_duration(options.timeout));
    } else if (!*answer) {
      const auto& error = answer->error();
      if (error.kind == AnswerError::Kind::Closed) {
        result = fail(McpConnectError::Kind::Closed, "the server closed the connection before answering initialize");
      } else {
        result = fail(McpConnectError::Kind::Refused, "the server refused initialize: " + error.peer.display());
      }
    } else {
      auto doc = zelvo_common::JsonNode::from_json(**answer);
      auto info = read_initialize_result(doc);
      if (!info) {
        result = fail(McpConnectError::Kind::InvalidResponse, "unreadable initialize result: " + info.error().message);
      } else if (!accepts_version(offer, info->protocol_version)) {
        result =
            fail(McpConnectError::Kind::UnsupportedVersion,
                 "the server answered with protocol version " + info->protocol_version + ", which was not offered");
      } else {
        // The handshake is complete only once this notification has been handed over, so the
        // client is not created before.
        auto notified = co_await session->connection->notify(std::string(method::kInitialized), std::nullopt);
        if (!notified) {
          result = fail(notified.error().kind == TransportError::Kind::Closed ? McpConnectError::Kind::Closed
                                                                              : McpConnectError::Kind::Transport,
                        "sending notifications/initialized failed: " + notified.error().message,
                        notified.error());
        } else {
          // Has to be recorded before the session moves into the client, since this decides which
          // request path the operations take.
          session->protocol_version = info->protocol_version;
          // The limit for the handshake also becomes the limit for each later request of this
          // client.
          result = std::shared_ptr<McpClient>(
              new McpClient(std::move(session), std::move(state), std::move(*info), options.timeout));
        }
      }
    }
  }
  // The failure branches set the result and fall through to here instead of returning, so that the
  // connection is closed before the caller learns of the failure. After a success the session has
  // moved into the client.
  if (!result && session) co_await session->connection->close();
  co_return result;
}

McpClient::McpClient(std::shared_ptr<Session> session, std::shared_ptr<const McpClientState> state,
                     std::optional<InitializeResult> server_info, std::chrono::nanoseconds timeout)
    : connection_(std::move(session)),
      state_(std::move(state)),
      server_info_(std::move(server_info)),
      timeout_(timeout) {}

McpClient::~McpClient() = default;

// Copies the connection pointer under the lock and releases the lock on return. The caller then
// works on its own copy, so a long multi-round exchange does not block other requests.
boost::asio::awaitable<std::shared_ptr<McpClient::Session>> McpClient::running_session() {
  auto guard = co_await connection_mutex_.lock();
  co_return connection_;
}

// --- the common request path ------------------------------------------------------------------

boost::asio::awaitable<RequestResult<Json>> McpClient::send_request_with_timeout(
    std::string method, std::optional<Json> params, std::string session_id, CancellationToken cancel,
    std::optional<std::string> working_dir, std::optional<std::string> tool_call_request_id) {
  // Done before the lock is taken, while the ids are still at hand; callers on this path pass
  // plain parameters and need not add metadata themselves.
  params = add_request_meta(method, std::move(params), session_id, working_dir, tool_call_request_id);

  // Declared outside the locked block, so that the registration lasts until the answer is in and
  // not just until the request has been sent.
  ActiveToolCallRegistration registration;
  std::shared_ptr<Session> session;
  std::optional<std::expected<zelvo_jsonrpc::PendingRequest, TransportError>> sent;
  {
    // Binding, registering and sending happen under one lock, so another request on this path
    // cannot come between them. The wait for the answer is outside it, so that requests can
    // overlap.
    auto guard = co_await connection_mutex_.lock();
    const bool bound = co_await state_->bound_session_id->bind(session_id);
    // A refused session id is thrown, unlike the failures of the exchange, which come back as a
    // RequestResult. Nothing has been registered or sent by then.
    if (!bound) throw SessionMismatch();
    if (tool_call_request_id && !tool_call_request_id->empty()) {
      registration = register_active_tool_call(state_->active_tool_calls, session_id, *tool_call_request_id);
    }
    session = connection_;
    auto handed = co_await session->connection->send_request(method, std::move(params));
    sent.emplace(std::move(handed));
  }
  if (!*sent) co_return std::unexpected(from_transport((*sent).error()));

  auto& pending = **sent;
  const auto id = pending.id();
  // Only the wait for the answer is measured and can be cancelled; taking the lock and handing the
  // request over come before it.
  auto [end, answer] = co_await race(pending.answer(), timeout_, cancel);
  if (end == RaceEnd::Work) co_return from_answer(std::move(*answer));

  // From here on nobody waits for the answer any more, so the request is given up locally before
  // the server is told.
  pending.abandon();
  const auto reason = end == RaceEnd::TimedOut ? kTimedOutReason : kCancelledReason;
  CancelledNotificationParams notice{RequestId{id}, std::string(reason), std::nullopt};
  auto notified =
      co_await session->connection->notify(std::string(method::kCancelled), zelvo_common::to_json_value(notice));
  // If even the notice cannot be sent, the transport failure is reported in place of the time-out
  // or cancellation.
  if (!notified) co_return std::unexpected(from_transport(notified.error()));
  if (end == RaceEnd::TimedOut) co_return std::unexpected(McpRequestError::timed_out(timeout_));
  co_return std::unexpected(McpRequestError::cancelled());
}

boost::asio::awaitable<RequestResult<Json>> McpClient::multi_round(std::shared_ptr<Session> session, std::string method,
                                                                   Json params, std::string session_id,
                                                                   CancellationToken cancel) {
  const bool bound = co_await state_->bound_session_id->bind(session_id);
  if (!bound) throw SessionMismatch();
  // The limit covers the whole exchange: with 60 seconds, all rounds, the back-off waits and the
  // handler's time to answer questions share those 60 seconds. Losing the race cancels the
  // exchange, which in turn stops open input requests.
  auto [end, result] = co_await race(exchange(session, std::move(method), std::move(params)), timeout_, cancel);
  if (end == RaceEnd::TimedOut) co_return std::unexpected(McpRequestError::timed_out(timeout_));
  if (end == RaceEnd::Cancelled) co_return std::unexpected(McpRequestError::cancelled());
  // Reached only when the work won, the one case in which the optional holds a value.
  co_return std::move(*result);
}

// --- operations -------------------------------------------------------------------------------

namespace {

// One page of a list on the common path.
template <class T, class Reader>
awaitable<RequestResult<T>> list_page(McpClient& client, std::string_view method, Reader reader, std::string session_id,
                                      std::optional<std::string> cursor, CancellationToken cancel) {
  // A listing belongs to no tool call, so it passes no request id and nothing is registered as
  // active. It takes this path under every protocol version.
  auto result =
      co_await client.send_request_with_timeout(std::string(method), paginated_params(std::move(cursor)),
                                                std::move(session_id), std::move(cancel), std::nullopt, std::nullopt);
  co_return expect_result<T>(std::move(result), reader);
}

}  // namespace

// Fetches a single page; a caller that wants them all repeats the call with the cursor from the
// page before.
boost::asio::awaitable<RequestResult<ListToolsResult>> McpClient::list_tools(std::string session_id,
                                                                             std::optional<std::string> cursor,
                                                                             CancellationToken cancel) {
  auto page = co_await list_page<ListToolsResult>(*this, method::kListTools, read_list_tools_result,
                                                  std::move(session_id), std::move(cursor), std::move(cancel));
  co_return page;
}

boost::asio::awaitable<RequestResult<ListResourcesResult>> McpClient::list_resources(std::string session_id,
                                                                                     std::optional<std::string> cursor,
                                                                                     CancellationToken cancel) {
  auto page = co_await list_page<ListResourcesResult>(*this, method::kListResources, read_list_resources_result,
                                                      std::move(session_id), std::move(cursor), std::move(cancel));
  co_return page;
}

boost::asio::awaitable<RequestResult<ListPromptsResult>> McpClient::list_prompts(std::string session_id,
                                                                                 std::optional<std::string> cursor,
                                                                                 CancellationToken cancel) {
  auto page = co_await list_page<ListPromptsResult>(*this, method::kListPrompts, read_list_prompts_result,
                                                    std::move(session_id), std::move(cursor), std::move(cancel));
  co_return page;
}

boost::asio::awaitable<RequestResult<GetPromptResult>> McpClient::get_prompt(std::string session_id, std::string name,
                                                                             Json arguments, CancellationToken cancel) {
  GetPromptRequestParams params;
  params.name = std::move(name);
  // Anything but an object, such as null, counts as no arguments and is left out of the request.
  if (arguments.is_object()) params.arguments = std::move(arguments);
  Json body = zelvo_common::to_json_value(params);

  auto session = co_await running_session();
  RequestResult<Json> result;
  if (session->multi_round()) {
    auto answered = co_await multi_round(std::move(session), std::string(method::kGetPrompt), std::move(body),
                                         std::move(session_id), std::move(cancel));
    result = std::move(answered);
  } else {
    // The other path takes its own copy of the connection under the lock, so this one is let go
    // rather than held during the wait.
    session.reset();
    auto answered =
        co_await send_request_with_timeout(std::string(method::kGetPrompt), std::move(body), std::move(session_id),
                                           std::move(cancel), std::nullopt, std::nullopt);
    result = std::move(answered);
  }
  co_return expect_result<GetPromptResult>(std::move(result), read_get_prompt_result);
}

boost::asio::awaitable<RequestResult<mcp::CallToolResult>> McpClient::call_tool(const ToolCallContext& context,
                                                                                std::string name,
                                                                                std::optional<Json> arguments,
                                                                                CancellationToken cancel) {
  // Copied before the first wait: the context is only borrowed.
  std::string session_id = context.session_id;
  std::optional<std::string> working_dir = utf8_path(context.working_dir);
  std::optional<std::string> tool_call_request_id = context.tool_call_request_id;
  // Lives until the call returns, so the call's own channel is subscribed before the request goes
  // out and stays so throughout the exchange.
  NotificationSubscribers::Scoped call_notifications;
  if (context.notifier) {
    call_notifications = NotificationSubscribers::add_scoped(state_->subscribers, *context.notifier);
  }

  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = std::move(arguments);

  auto session = co_await running_session();
  RequestResult<Json> result;
  if (session->multi_round()) {
    // Added here because multi_round sends the parameters as they are, whereas
    // send_request_with_timeout adds the metadata itself. The ids are read now, before they are
    // moved away below.
    params.meta = inject_trace_context(request_meta(std::nullopt, session_id, working_dir, tool_call_request_id));
    Json body = zelvo_common::to_json_value(params);
    ActiveToolCallRegistration registration;
    // The binding is checked before the call is registered, so a refused call leaves no trace.
    const bool bound = co_await state_->bound_session_id->bind(session_id);
    if (!bound) throw SessionMismatch();
    // A call without a request id, or with an empty one, runs normally but is not registered.
    if (tool_call_request_id && !tool_call_request_id->empty()) {
      registration = register_active_tool_call(state_->active_tool_calls, session_id, *tool_call_request_id);
    }
    auto answered = co_await multi_round(std::move(session), std::string(method::kCallTool), std::move(body),
                                         std::move(session_id), std::move(cancel));
    result = std::move(answered);
  } else {
    session.reset();
    Json body = zelvo_common::to_json_value(params);
    auto answered =
        co_await send_request_with_timeout(std::string(method::kCallTool), std::move(body), std::move(session_id),
                                           std::move(cancel), std::move(working_dir), std::move(tool_call_request_id));
    result = std::move(answered);
  }
  co_return expect_result<mcp::CallToolResult>(std::move(result), mcp::read_call_tool_result);
}

boost::asio::awaitable<RequestResult<ReadResourceResult>> McpClient::read_resource(std::string session_id,
                                                                                   std::string uri,
                                                                                   CancellationToken cancel) {
  ReadResourceRequestParams params;
  params.uri = uri;
  Json body = zelvo_common::to_json_value(params);

  auto session = co_await running_session();
  RequestResult<Json> result;
  if (session->multi_round()) {
    // Checked before the cache is consulted: a hit returns without reaching multi_round, so a
    // caller with another session id could otherwise be given a cached result.
    const bool bound = co_await state_->bound_session_id->bind(session_id);
    if (!bound) throw SessionMismatch();
    if (auto cached = session->read_cache.find(uri)) {
      result = std::move(*cached);
    } else {
      // The call consumes its pointer, while the cache in the session is needed again after the
      // wait.
      auto held = session;
      auto answered = co_await multi_round(std::move(held), std::string(method::kReadResource), std::move(body),
                                           std::move(session_id), std::move(cancel));
      // Failures are not cached; for a good answer, keep decides by its ttlMs whether and for how
      // long it stays.
      if (answered && !is_input_required(*answered)) session->read_cache.keep(uri, *answered);
      result = std::move(answered);
    }
  } else {
    session.reset();
    auto answered =
        co_await send_request_with_timeout(std::string(method::kReadResource), std::move(body), std::move(session_id),
                                           std::move(cancel), std::nullopt, std::nullopt);
    result = std::move(answered);
  }
  co_return expect_result<ReadResourceResult>(std::move(result), read_read_resource_result);
}

std::optional<InitializeResult> McpClient::get_info() const { return server_info_; }

boost::asio::awaitable<NotificationReceiver> McpClient::subscribe() {
  auto executor = co_await boost::asio::this_coro::executor;
  // The channel is bounded, so a subscriber that stops reading cannot make memory grow: with 16
  // notifications unread, the 17th is dropped.
  auto [sender, receiver] = zelvo_common::make_bounded_channel<ServerNotification>(executor, kSubscriptionCapacity);
  state_->subscribers->add(std::move(sender));
  // The move has to be written out, because a name from a structured binding is not moved
  // implicitly on return.
  co_return std::move(receiver);
}

}  // namespace zelvo_mcp
