/*
 * Answers the requests a server sends on its own and forwards or counts its notifications, working
 * on the McpClientState shared with the client. An elicitation is parsed, given to the identity's
 * responder if there is one, and otherwise matched to a session and a tool call before it goes to
 * the user's port. Readable progress and log messages are published to the subscriber list, which
 * a plain mutex guards. The session binding sits behind an awaitable mutex and keeps the first
 * session id it is given.
 */
#include "zelvo-mcp/mcp_client_handler.hpp"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-mcp/request_meta.hpp"

namespace zelvo_mcp {

namespace {

using zelvo_jsonrpc::ErrorObject;
using HandlerResult = std::expected<Json, ErrorObject>;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = zelvo_common::log_target("zelvo_mcp::client");
  return log;
}

ErrorObject internal_error(std::string message) {
  return ErrorObject{zelvo_jsonrpc::error_code::internal_error, std::move(message), {}};
}

// The bytes a URL path segment keeps as they are; the rest is percent-encoded.
bool keeps_in_segment(unsigned char c) {
  // Control characters, the space, DEL and non-ASCII bytes are escaped. So is the slash, since a
  // raw one would split the segment, and the percent sign, since a name that holds "%20" would
  // otherwise decode to a space.
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
    case '/':
    case '%':
      return false;
    default:
      return true;
  }
}

// Works byte by byte, high nibble first: a space (0x20) becomes "%20", and the UTF-8 pair 0xC3
// 0xA9 becomes "%C3%A9". The loop variable must stay unsigned, because a negative char would index
// before the start of kHex.
void append_segment(std::string& out, std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : segment) {
    if (keeps_in_segment(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
}

Json list_roots(const std::filesystem::path& working_dir) {
  ListRootsResult result;
  result.roots.push_back(Root{working_dir_root_uri(working_dir), std::string(kWorkingDirectoryRootName), {}});
  return zelvo_common::to_json_value(result);
}

// Content travels only with an accept; on a decline or cancel, whatever the answer holds there is
// left out.
Json elicit_result(const ElicitationAnswer& answer) {
  ElicitResult result;
  switch (answer.action) {
    case zelvo_provider_types::ElicitationAction::Accept:
      result.action = ElicitAction::Accept;
      result.content = answer.content;
      break;
    case zelvo_provider_types::ElicitationAction::Decline:
      result.action = ElicitAction::Decline;
      break;
    case zelvo_provider_types::ElicitationAction::Cancel:
      result.action = ElicitAction::Cancel;
      break;
  }
  return zelvo_common::to_json_value(result);
}

}  // namespace

// --- subscribers ------------------------------------------------------------------------------

void NotificationSubscribers::add(NotificationSender sender) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{next_id_++, std::move(sender)});
}

NotificationSubscribers::Scoped NotificationSubscribers::add_scoped(
    const std::shared_ptr<NotificationSubscribers>& self, NotificationSender sender) {
  // The id is drawn and stored under one lock, from the counter add() also uses, so the guard's id
  // names this entry and no other.
  std::lock_guard lock(self->mutex_);
  const auto id = self->next_id_++;
  self->entries_.push_back(Entry{id, std::move(sender)});
  return Scoped(self, id);
}

void NotificationSubscribers::Scoped::release() {
  // An empty owner means the guard was default-made, moved from or already released, so a second
  // release does nothing.
  if (!owner_) return;
  auto owner = std::move(owner_);
  // Declared outside the locked block so that the sender is destroyed after the mutex is free, and
  // nothing its destruction sets off runs under the lock.
  std::optional<NotificationSender> dropped;
  {
    std::lock_guard lock(owner->mutex_);
    auto& entries = owner->entries_;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id_; });
    // The entry may be gone already, because publish() drops a closed sender by itself.
    if (it != entries.end()) {
      dropped.emplace(std::move(it->sender));
      entries.erase(it);
    }
  }
}

void NotificationSubscribers::publish(const ServerNotification& notification) {
  // Closed senders are parked here and destroyed after the lock is released, as in release().
  std::vector<NotificationSender> gone;
  {
    std::lock_guard lock(mutex_);
    // Compacts in place and keeps the order: with A, B (closed), C, A stays, B moves to gone, C
    // moves into the second slot and the third is erased.
    auto keep = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // Only Closed removes an entry; a receiver that is merely full stays subscribed and misses
      // this one notification.
      if (it->sender.try_send(notification) == NotificationSender::Status::Closed) {
        gone.push_back(std::move(it->sender));
        continue;
      }
      // The test avoids moving an entry onto itself while nothing has been dropped yet.
      if (keep != it) *keep = std::move(*it);
      ++keep;
    }
    entries_.erase(keep, entries_.end());
  }
}

std::size_t NotificationSubscribers::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// --- session binding --------------------------------------------------------------------------

boost::asio::awaitable<bool> SessionBinding::bind(std::string_view session_id) {
  auto guard = co_await mutex_.lock();
  // Check and store happen under one lock, so of two first requests racing with different ids, one
  // binds and the other gets false.
  if (bound_ && *bound_ != session_id) co_return false;
  bound_ = std::string(session_id);
  co_return true;
}

boost::asio::awaitable<std::optional<std::string>> SessionBinding::current() {
  auto guard = co_await mutex_.lock();
  co_return bound_;
}

// --- roots ------------------------------------------------------------------------------------

std::string working_dir_root_uri(const std::filesystem::path& working_dir) {
  if (!working_dir.is_absolute()) return "file://" + working_dir.string();
  std::string uri = "file://";
  bool any = false;
  for (const auto& part : working_dir.relative_path()) {
    const auto text = part.string();
    if (text.empty()) continue;  // a trailing separator
    uri.push_back('/');
    append_segment(uri, text);
    any = true;
  }
  if (!any) uri.push_back('/');
  return uri;
}

// --- requests ---------------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> McpClientHandler::handle_request(zelvo_jsonrpc::Request request,
                                                                       zelvo_jsonrpc::RequestContext context) {
  if (request.method == method::kPing) co_return Json::object();
  if (request.method == method::kListRoots) co_return list_roots(state_->working_dir);
  if (request.method == method::kCreateElicitation) {
    auto answer = co_await handle_create_elicitation(std::move(request.params), context.connection_ended);
    co_return answer;
  }
  // Sampling is never served: the agent does not lend its model to a tool server.
  co_return std::unexpected(ErrorObject::method_not_found(request.method));
}

boost::asio::awaitable<HandlerResult> McpClientHandler::handle_create_elicitation(
    std::optional<Json> params, zelvo_common::CancellationToken connection_ended) {
  // Missing params are read as an empty object, so they meet the same reader as any other body.
  // The copy also has to outlive the meta pointer taken from it below.
  const Json body = params.value_or(Json::object());
  auto doc = zelvo_common::JsonNode::from_json(body);
  auto request = read_elicit_request_params(doc);
  if (!request) co_return std::unexpected(ErrorObject::invalid_params(request.error().message));

  // A responder decides alone: its answer or error goes straight back, with no session, tool call
  // or port needed.
  if (const auto& responder = state_->client_identity.elicitation_responder) {
    auto answered = (*responder)(*request);
    if (!answered) {
      co_return std::unexpected(
          ErrorObject{answered.error().code, std::move(answered.error().message), std::move(answered.error().data)});
    }
    co_return zelvo_common::to_json_value(*answered);
  }

  const Json* meta = nullptr;
  if (auto it = body.find("_meta"); it != body.end()) meta = &*it;
  // A session id in the request's own meta wins over the bound one, which is none until the
  // client's first request has bound it.
  auto session_id = meta_get_str(meta, kMetaSessionId);
  if (!session_id) session_id = co_await state_->bound_session_id->current();
  if (!session_id) co_return std::unexpected(internal_error(std::string(kUnresolvedSession)));

  auto tool_call = tool_call_for_request(*state_->active_tool_calls, meta, *session_id);
  if (!tool_call) co_return std::unexpected(internal_error(std::move(tool_call.error().message)));

  std::string message;
  Json requested_schema;
  // The port takes one message and one JSON value for both kinds: a form passes its schema, a URL
  // request an object whose single key is "url".
  if (auto* form = std::get_if<ElicitRequestFormParams>(&*request)) {
    message = std::move(form->message);
    requested_schema = zelvo_common::to_json_value(form->requested_schema);
  } else {
    auto& url = std::get<ElicitRequestUrlParams>(*request);
    message = std::move(url.message);
    requested_schema = Json{{"url", std::move(url.url)}};
  }

  // Checked after the session and tool call, so a request that fails on those reports that error
  // even when there is no port.
  if (!state_->action_required) {
    co_return std::unexpected(internal_error(std::string(kElicitationFailed) + std::string(kNoElicitationPort)));
  }
  // This copy keeps the port alive while the coroutine is suspended on the user's answer.
  auto port = state_->action_required;
  auto asked = port->request_elicitation(*session_id, std::move(*tool_call), std::move(message),
                                         std::move(requested_schema), kElicitationTimeout);
  // The outcome has two layers: an empty outer value means the connection ended first, while an
  // inner error comes from the port itself.
  auto outcome = co_await zelvo_common::run_unless_cancelled(connection_ended, std::move(asked));
  // The connection is gone: no answer can be sent any more.
  if (!outcome) co_return std::unexpected(internal_error(std::string(kElicitationFailed) + "connection closed"));
  if (!*outcome) {
    co_return std::unexpected(internal_error(std::string(kElicitationFailed) + outcome->error()));
  }
  co_return elicit_result(**outcome);
}

// --- notifications ----------------------------------------------------------------------------

boost::asio::awaitable<void> McpClientHandler::handle_notification(zelvo_jsonrpc::Notification notification) {
  const auto& m = notification.method;
  if (m == method::kToolListChanged) {
    // Relaxed order suffices for a count: no increment is lost, but a reader that sees the new
    // value may not infer that other memory is up to date.
    state_->tool_list_version->fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  if (m != method::kProgress && m != method::kLoggingMessage) co_return;
  // What does not read as its record is not passed on.
  auto doc = zelvo_common::JsonNode::from_json(notification.params.value_or(Json::object()));
  // The typed read serves only as a check; its record is thrown away and the params are published
  // as they came.
  const bool readable = m == method::kProgress ? read_progress_notification_params(doc).has_value()
                                               : read_logging_message_notification_params(doc).has_value();
  if (!readable) {
    logger()->debug("dropping a malformed {} notification", m);
    co_return;
  }
  // The method name is moved from here, so m must not be used after this line.
  state_->subscribers->publish(ServerNotification{std::move(notification.method), std::move(notification.params)});
}

}  // namespace zelvo_mcp
