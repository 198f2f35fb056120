/*
 * Carries a question from a running tool call to the user and the answer back to the coroutine
 * that asked. request_elicitation files a record under a new id, puts the question into the tool
 * call's stream and waits on a one-shot channel; submit_elicitation_response finds the record by
 * that id, stores the message in the session and sends the answer through the channel. Whoever
 * takes the sender out of the record, under the record's async lock, decides how the request ends.
 * Pending records and forwarded ids sit in separate maps with a mutex each, and neither mutex is
 * held across a co_await.
 */
#include "zelvo/agents/action_required_manager.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zelvo-common/async_mutex.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/uuid.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo::agents {

namespace {

namespace pt = zelvo_provider_types;

const std::shared_ptr<spdlog::logger>& manager_log() {
  static const auto logger = zelvo_common::log_target("zelvo::action_required_manager");
  return logger;
}

// A channel that carries exactly one answer. Either end may go away; the other end sees it.
struct OneShotState {
  // Guards answer and receiver_open, which both ends touch; settled is fired and awaited without
  // it.
  std::mutex mutex;
  std::optional<ElicitationAnswer> answer;
  bool receiver_open = true;
  zelvo_common::CancellationToken settled;  // fired once the answer is in or the sender is gone
};

// Move-only. state_ is null once the sender was moved from or closed, and receiver_closed and send
// need it non-null.
class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<OneShotState> state) : state_(std::move(state)) {}
  AnswerSender(AnswerSender&&) noexcept = default;
  AnswerSender& operator=(AnswerSender&& other) noexcept {
    if (this != &other) {
      // The channel held so far is closed first, so that its receiver wakes instead of waiting for
      // a sender that no longer exists.
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~AnswerSender() { close(); }

  bool receiver_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }

  // Consumes the sender; false when the receiving end is gone (the answer is dropped).
  static bool send(AnswerSender sender, ElicitationAnswer answer) {
    bool delivered = false;
    {
      // The answer goes in before close fires the token, because the receiver reads it as soon as
      // it wakes.
      std::lock_guard lock(sender.state_->mutex);
      if (sender.state_->receiver_open) {
        sender.state_->answer = std::move(answer);
        delivered = true;
      }
    }
    // Outside the mutex: firing the token may resume the receiver at once, and receive locks the
    // same non-recursive mutex.
    sender.close();
    return delivered;
  }

 private:
  // Gone without an answer, or after it: either way the receiver stops waiting.
  void close() {
    // Emptying state_ first makes a second close harmless: after send, the destructor of its
    // parameter calls close again and finds null.
    if (auto state = std::move(state_)) state->settled.cancel();
  }

  std::shared_ptr<OneShotState> state_;
};

// Not copyable, because the destructor marks the receiving end as gone: a dying copy would do that
// while the original still waits.
class AnswerReceiver {
 public:
  explicit AnswerReceiver(std::shared_ptr<OneShotState> state) : state_(std::move(state)) {}
  AnswerReceiver(const AnswerReceiver&) = delete;
  AnswerReceiver& operator=(const AnswerReceiver&) = delete;
  ~AnswerReceiver() {
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
  }

  // The answer, or none when the sender went away without one.
  boost::asio::awaitable<std::optional<ElicitationAnswer>> receive() {
    // The token only ends the wait; whether there was an answer is read from the state afterwards.
    co_await state_->settled.cancelled();
    std::lock_guard lock(state_->mutex);
    co_return std::move(state_->answer);
  }

 private:
  std::shared_ptr<OneShotState> state_;
};

}  // namespace

struct PendingElicitation {
  // Held by an answer from its checks through the store write, and by the waiting side at its
  // time-out: the two never both take the sender.
  zelvo_common::AsyncMutex lock;
  // Empty once the request is decided: an answer took it, the time-out took it, or it was dropped
  // because the receiver had gone. Finding it empty is how a second answer is refused.
  std::optional<AnswerSender> sender;
  // The session that asked. Set before the record enters the map and not changed later; an answer
  // must resolve to this session.
  std::string session_id;
};

ActionRequiredManager::ActionRequiredManager() : tool_call_channels_(std::make_shared<ToolCallChannels>()) {}

ActionRequiredManager::~ActionRequiredManager() = default;

std::optional<ToolCallChannelGuard> ActionRequiredManager::register_tool_call_channel(
    std::string_view session_id, std::string_view tool_call_request_id) {
  return tool_call_channels_->register_channel(session_id, tool_call_request_id);
}

void ActionRequiredManager::unregister_tool_call_channel(std::string_view session_id,
                                                         std::string_view tool_call_request_id) {
  tool_call_channels_->unregister_channel(session_id, tool_call_request_id);
}

boost::asio::awaitable<std::expected<ElicitationAnswer, std::string>> ActionRequiredManager::request_elicitation(
    std::string session_id, std::string tool_call_request_id, std::string message,
    nlohmann::ordered_json requested_schema, std::chrono::seconds timeout) {
  // The explicit conversion selects the overload below; passing the seconds on unchanged would
  // call this one again.
  co_return co_await request_elicitation(std::move(session_id), std::move(tool_call_request_id), std::move(message),
                                         std::move(requested_schema),
                                         std::chrono::steady_clock::duration(timeout));
}

boost::asio::awaitable<std::expected<ElicitationAnswer, std::string>> ActionRequiredManager::request_elicitation(
    std::string session_id, std::string tool_call_request_id, std::string message,
    nlohmann::ordered_json requested_schema, std::chrono::steady_clock::duration timeout) {
  using boost::asio::experimental::awaitable_operators::operator||;

  auto stream = tool_call_channels_->sender_for(session_id, tool_call_request_id);
  if (!stream) co_return std::unexpected("Tool call request not found for elicitation: " + tool_call_request_id);

  const auto request_id = zelvo_common::new_uuid_v4();
  auto one_shot = std::make_shared<OneShotState>();
  // Declared before the record and its remover, so it is destroyed after them: on exit the record
  // leaves the map first, then the receiver closes. An answer that already holds the record then
  // learns from receiver_closed that nobody is waiting.
  AnswerReceiver receiver(one_shot);
  auto pending = std::make_shared<PendingElicitation>();
  pending->sender.emplace(one_shot);
  pending->session_id = session_id;
  {
    // Registered before the question is sent, so that an answer arriving at once already finds its
    // record.
    std::lock_guard lock(pending_mutex_);
    pending_requests_.insert_or_assign(request_id, pending);
  }
  // Removes the record however the wait ends, also when the caller abandons it (its tool call
  // was cancelled): a record nobody waits for would stay forever.
  struct RemovePending {
    ActionRequiredManager* manager;
    const std::string& id;
    ~RemovePending() { manager->remove_pending(id); }
  } remove_pending_on_exit{this, request_id};

  auto question = pt::message_with_content(
      pt::new_assistant_message(),
      pt::ActionRequired{pt::ElicitationData{request_id, std::move(message), std::move(requested_schema)}});
  // try_send does not wait: a full or closed stream ends the request here, and the remover above
  // takes the record out again.
  if (auto sent = stream->try_send(std::move(question)); !sent)
    co_return std::unexpected(fmt::format("Tool call action-required {}: {}", tool_call_send_error_text(sent.error()),
                                          tool_call_request_id));
  // The wait may be long, and this handle on the stream is not needed for it.
  stream.reset();

  std::optional<ElicitationAnswer> answer;
  bool timed_out = false;
  {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
    // The first to finish cancels the other. Index 0 is the answer side, index 1 the timer.
    auto outcome = co_await (receiver.receive() || timer.async_wait(boost::asio::use_awaitable));
    if (outcome.index() == 0) {
      answer = std::move(std::get<0>(outcome));
    } else {
      timed_out = true;
    }
  }
  if (timed_out) {
    // The timer winning does not yet mean that the request failed. Taking the lock waits for an
    // answer that is in the middle of its store write, so the call can last longer than timeout.
    // If that write fails, the sender is still in the record and the time-out takes it; if it
    // succeeds, the sender is gone and the answer counts.
    std::optional<AnswerSender> dropped;
    {
      auto held = co_await pending->lock.lock();
      dropped = std::exchange(pending->sender, std::nullopt);
    }
    if (dropped) {
      dropped.reset();
      manager_log()->warn("Timeout waiting for response: {}", request_id);
      co_return std::unexpected(std::string("Timeout waiting for user response"));
    }
    // An answer is being delivered at this moment: it wins.
    answer = co_await receiver.receive();
  }
  // The channel settled without an answer: its sender went away unused. This is reported apart
  // from a time-out.
  if (!answer) {
    manager_log()->warn("Response channel closed for request: {}", request_id);
    co_return std::unexpected(std::string("Response channel closed"));
  }
  co_return std::move(*answer);
}

boost::asio::awaitable<AgentResult<void>> ActionRequiredManager::submit_elicitation_response(
    session::SessionStore& store, std::string session_id, std::string request_id, ElicitationAnswer answer,
    const zelvo_provider_types::Message& message) {
  // From here on only the origin's ids count: an id shown in a parent session becomes the
  // sub-agent's session and request.
  auto resolved = lookup_forwarded(session_id, request_id);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto [origin_session, origin_request] = std::move(*resolved);

  auto pending = find_pending(origin_request);
  if (!pending) co_return std::unexpected(AgentError{"Request not found: " + origin_request});

  std::optional<AnswerSender> sender;
  {
    // Answers to the same request queue here. With two at once, the first stores its message and
    // takes the sender; the second then finds none and fails without storing anything.
    auto held = co_await pending->lock.lock();
    if (pending->session_id != origin_session)
      co_return std::unexpected(AgentError{fmt::format("Request {} belongs to session {}, not {}", origin_request,
                                                       pending->session_id, origin_session)});
    if (!pending->sender) co_return std::unexpected(AgentError{"Request already completed: " + origin_request});
    if (pending->sender->receiver_closed()) {
      // Dropping the sender makes later answers to this record fail as already completed.
      pending->sender.reset();
      co_return std::unexpected(AgentError{"Response channel closed"});
    }
    // Stored before the sender is taken: a failed write leaves the request open for another answer.
    auto stored = co_await session::add_message(store, origin_session, message);
    if (!stored) co_return std::unexpected(AgentError::store_message(stored.error()));
    sender = std::exchange(pending->sender, std::nullopt);
  }
  // Sent after the lock is released. The receiver can go away during the store write; the caller
  // then gets the error although the message is already stored.
  if (!AnswerSender::send(std::move(*sender), std::move(answer)))
    co_return std::unexpected(AgentError{"Response channel closed"});
  co_return AgentResult<void>{};
}

// Hands out shared ownership, so a caller can go on using the record after remove_pending has
// taken it out of the map. Null when no such request is waiting.
std::shared_ptr<PendingElicitation> ActionRequiredManager::find_pending(std::string_view request_id) const {
  std::lock_guard lock(pending_mutex_);
  const auto found = pending_requests_.find(request_id);
  return found == pending_requests_.end() ? nullptr : found->second;
}

void ActionRequiredManager::remove_pending(const std::string& request_id) {
  // Declared before the lock guard and so destroyed after it: if this is the last reference, the
  // sender inside fires its token, which may resume other code, and pending_mutex_ must be free by
  // then.
  std::shared_ptr<PendingElicitation> dropped;
  std::lock_guard lock(pending_mutex_);
  const auto found = pending_requests_.find(request_id);
  if (found == pending_requests_.end()) return;
  dropped = std::move(found->second);
  pending_requests_.erase(found);
}

bool ActionRequiredManager::has_pending_request(std::string_view request_id) const {
  return find_pending(request_id) != nullptr;
}

std::size_t ActionRequiredManager::pending_request_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_requests_.size();
}

// Each call makes a new id, also for a request forwarded before. The origin request is not checked
// for existence.
std::string ActionRequiredManager::forward_request(std::string_view target_session_id,
                                                   std::string_view origin_session_id,
                                                   std::string_view origin_request_id) {
  auto id = zelvo_common::new_uuid_v4();
  std::lock_guard lock(forwarded_mutex_);
  forwarded_requests_.insert_or_assign(id, ForwardedRequest{std::string(target_session_id),
                                                            std::string(origin_session_id),
                                                            std::string(origin_request_id)});
  return id;
}

bool ActionRequiredManager::is_forwarded(std::string_view request_id) const {
  std::lock_guard lock(forwarded_mutex_);
  return forwarded_requests_.contains(request_id);
}

// Example: F was forwarded to parent P from request R of session C. Then (P, F) gives (C, R), (C,
// F) is an error, and (C, R) comes back unchanged because R itself is not a forwarded id.
AgentResult<std::pair<std::string, std::string>> ActionRequiredManager::lookup_forwarded(
    std::string_view session_id, std::string_view request_id) const {
  std::lock_guard lock(forwarded_mutex_);
  const auto found = forwarded_requests_.find(request_id);
  // An unknown id passes through, so this result does not prove that the request exists;
  // find_pending decides that.
  if (found == forwarded_requests_.end()) return std::pair{std::string(session_id), std::string(request_id)};
  if (found->second.target_session_id != session_id)
    return std::unexpected(
        AgentError{fmt::format("Request {} was not forwarded to session {}", request_id, session_id)});
  return std::pair{found->second.origin_session_id, found->second.origin_request_id};
}

// Waiting requests are left alone. An answer under a dropped id is no longer mapped, so
// submit_elicitation_response looks up the id itself and reports that the request was not found.
void ActionRequiredManager::drop_session_requests(std::string_view session_id) {
  std::lock_guard lock(forwarded_mutex_);
  std::erase_if(forwarded_requests_,
                [&](const auto& entry) { return entry.second.origin_session_id == session_id; });
}

}  // namespace zelvo::agents
