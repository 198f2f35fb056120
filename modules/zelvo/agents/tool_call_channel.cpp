/*
 * Gives each tool call a bounded message queue, found by session id and request id.
 * ToolCallChannels keeps one sender per registered pair and hands out counted copies, while
 * ToolCallChannelGuard is the receiving end and removes the entry when released. Reading ends once
 * the queue is empty and the last sender is gone; sending fails once the guard is gone. Where both
 * locks are needed, the registry's is taken before the queue's.
 */
#include "zelvo/agents/tool_call_channel.hpp"

#include <deque>

#include "zelvo-common/cancellation.hpp"

namespace zelvo::agents {

using zelvo_provider_types::Message;

class ToolCallQueue {
 public:
  // Does not wait for room: a message that meets a full or closed queue is dropped and the caller
  // gets the reason.
  std::expected<void, ToolCallSendError> try_send(Message message) {
    zelvo_common::CancellationToken changed;
    {
      std::lock_guard lock(mutex_);
      if (!receiver_open_) return std::unexpected(ToolCallSendError::Closed);
      if (messages_.size() >= kToolCallQueueCapacity) return std::unexpected(ToolCallSendError::Full);
      messages_.push_back(std::move(message));
      // A fired token stays fired, so a fresh one takes its place under the lock. The old one is
      // fired after unlocking, so that a receiver it wakes does not run into a held mutex.
      changed = std::exchange(changed_, zelvo_common::CancellationToken{});
    }
    changed.cancel();
    return {};
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    zelvo_common::CancellationToken changed;
    {
      std::lock_guard lock(mutex_);
      // Only the last sender wakes the receiver: going from 2 to 1 returns here, going from 1 to 0
      // fires the token.
      if (--senders_ > 0) return;
      changed = std::exchange(changed_, zelvo_common::CancellationToken{});
    }
    changed.cancel();
  }

  void close_receiver() {
    // Declared before the lock, so the discarded messages are destroyed after the mutex is
    // released.
    std::deque<Message> dropped;
    std::lock_guard lock(mutex_);
    receiver_open_ = false;
    dropped.swap(messages_);
  }

  std::optional<Message> try_next() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  boost::asio::awaitable<std::optional<Message>> next() {
    for (;;) {
      zelvo_common::CancellationToken changed;
      {
        std::lock_guard lock(mutex_);
        // Messages are checked before the sender count, so what was queued before the last sender
        // left is still delivered.
        if (auto message = pop_locked()) co_return message;
        if (senders_ == 0) co_return std::nullopt;
        // Copied under the same lock as the checks. A message pushed between the unlock and the
        // wait fires this very token, so the wake-up cannot be missed.
        changed = changed_;
      }
      co_await changed.cancelled();
    }
  }

 private:
  // The caller must hold mutex_.
  std::optional<Message> pop_locked() {
    if (messages_.empty()) return std::nullopt;
    auto message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }

  std::mutex mutex_;
  std::deque<Message> messages_;
  std::size_t senders_ = 0;
  bool receiver_open_ = true;
  // Fired and replaced at every change, so that a waiting receiver looks again.
  zelvo_common::CancellationToken changed_;
};

std::string_view tool_call_send_error_text(ToolCallSendError error) {
  return error == ToolCallSendError::Full ? "stream is full" : "stream closed";
}

ToolCallSender::ToolCallSender(std::shared_ptr<ToolCallQueue> queue) : queue_(std::move(queue)) {
  if (queue_) queue_->add_sender();
}

// Goes through the constructor above so that the copy is counted as a sender.
ToolCallSender::ToolCallSender(const ToolCallSender& other) : ToolCallSender(other.queue_) {}

// Takes over the other sender's place in the count, which therefore stays unchanged.
ToolCallSender::ToolCallSender(ToolCallSender&& other) noexcept : queue_(std::move(other.queue_)) {}

// Taking the argument by value covers copy and move. On self-assignment the copy holds a count of
// its own, so release() cannot bring the queue down to zero senders.
ToolCallSender& ToolCallSender::operator=(ToolCallSender other) noexcept {
  release();
  queue_ = std::move(other.queue_);
  return *this;
}

ToolCallSender::~ToolCallSender() { release(); }

void ToolCallSender::release() {
  // Moving the pointer out first makes a second release do nothing.
  if (auto queue = std::move(queue_)) queue->drop_sender();
}

std::expected<void, ToolCallSendError> ToolCallSender::try_send(Message message) const {
  if (!queue_) return std::unexpected(ToolCallSendError::Closed);
  return queue_->try_send(std::move(message));
}

std::optional<ToolCallChannelGuard> ToolCallChannels::register_channel(std::string_view session_id,
                                                                       std::string_view tool_call_request_id) {
  auto queue = std::make_shared<ToolCallQueue>();
  {
    // Look-up and insertion under one hold: a pair is never registered twice.
    std::lock_guard lock(mutex_);
    Key key{std::string(session_id), std::string(tool_call_request_id)};
    if (senders_.contains(key)) return std::nullopt;
    senders_.emplace(std::move(key), ToolCallSender(queue));
  }
  // The guard keeps the registry alive through shared_from_this, so the registry must itself be
  // owned by a shared_ptr.
  return ToolCallChannelGuard(std::move(queue), std::string(session_id), std::string(tool_call_request_id),
                              shared_from_this());
}

void ToolCallChannels::unregister_channel(std::string_view session_id, std::string_view tool_call_request_id) {
  // Declared before the lock so that it is destroyed after it: dropping the last sender fires the
  // queue's token, which should not happen while the registry is locked.
  std::optional<ToolCallSender> dropped;
  std::lock_guard lock(mutex_);
  const auto found = senders_.find(Key{std::string(session_id), std::string(tool_call_request_id)});
  if (found == senders_.end()) return;
  dropped.emplace(std::move(found->second));
  senders_.erase(found);
}

void ToolCallChannels::unregister_queue(const std::string& session_id, const std::string& tool_call_request_id,
                                        const ToolCallQueue* queue) {
  std::optional<ToolCallSender> dropped;
  std::lock_guard lock(mutex_);
  const auto found = senders_.find(Key{session_id, tool_call_request_id});
  // The pair may have been unregistered and registered again with a new queue; an old guard must
  // not remove that newer entry.
  if (found == senders_.end() || !found->second.same_queue(queue)) return;
  dropped.emplace(std::move(found->second));
  senders_.erase(found);
}

std::optional<ToolCallSender> ToolCallChannels::sender_for(std::string_view session_id,
                                                           std::string_view tool_call_request_id) const {
  std::lock_guard lock(mutex_);
  const auto found = senders_.find(Key{std::string(session_id), std::string(tool_call_request_id)});
  if (found == senders_.end()) return std::nullopt;
  // The copy is made under the lock and counted, so the queue stays open for this sender even if
  // the entry is removed right after.
  return found->second;
}

// The answer may be outdated as soon as the lock is released; register_channel does its own check.
bool ToolCallChannels::is_registered(std::string_view session_id, std::string_view tool_call_request_id) const {
  std::lock_guard lock(mutex_);
  return senders_.contains(Key{std::string(session_id), std::string(tool_call_request_id)});
}

ToolCallChannelGuard::ToolCallChannelGuard(std::shared_ptr<ToolCallQueue> queue, std::string session_id,
                                           std::string tool_call_request_id,
                                           std::shared_ptr<ToolCallChannels> channels)
    : queue_(std::move(queue)),
      session_id_(std::move(session_id)),
      tool_call_request_id_(std::move(tool_call_request_id)),
      channels_(std::move(channels)) {}

ToolCallChannelGuard& ToolCallChannelGuard::operator=(ToolCallChannelGuard&& other) noexcept {
  if (this != &other) {
    // Must come before the assignments, because it unregisters with the old ids.
    release();
    queue_ = std::move(other.queue_);
    session_id_ = std::move(other.session_id_);
    tool_call_request_id_ = std::move(other.tool_call_request_id_);
    channels_ = std::move(other.channels_);
  }
  return *this;
}

ToolCallChannelGuard::~ToolCallChannelGuard() { release(); }

void ToolCallChannelGuard::release() {
  auto queue = std::move(queue_);
  auto channels = std::move(channels_);
  if (!queue) return;
  // Closing comes first, so senders still held elsewhere get Closed from here on, even before the
  // entry is gone.
  queue->close_receiver();
  // The removal never waits (a plain lock held for one erase), so it runs here rather than in a
  // background task, and happens even when no asynchronous runtime is running.
  if (channels) channels->unregister_queue(session_id_, tool_call_request_id_, queue.get());
}

std::optional<Message> ToolCallChannelGuard::try_next() {
  if (!queue_) return std::nullopt;
  return queue_->try_next();
}

boost::asio::awaitable<std::optional<Message>> ToolCallChannelGuard::next() {
  if (!queue_) co_return std::nullopt;
  // The local copy keeps the queue alive during the wait, even if the guard is released or moved
  // from meanwhile.
  auto queue = queue_;
  co_return co_await queue->next();
}

}  // namespace zelvo::agents
