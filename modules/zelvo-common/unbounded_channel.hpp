#pragma once

// A queue between tasks: sending never waits (any thread, any number of senders), and one
// receiving task awaits the items in order. The receiver sees the end once every sender is gone
// and the queue is drained. When the receiver is gone, sends are dropped and report it. A queue
// made with a capacity drops what is sent while it is full (make_bounded_channel), so a slow
// reader never holds up its senders.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvo_common {

namespace detail {

template <class T>
struct UnboundedChannelState {
  explicit UnboundedChannelState(const boost::asio::any_io_executor& ex) : wake(ex, 1) {}

  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 1;
  std::size_t capacity = static_cast<std::size_t>(-1);
  bool receiver_gone = false;
  // Holds at most one pending wake-up for the receiver; extra ones are dropped, which is safe
  // because the receiver looks at the queue after every wake-up.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;

  void notify() { wake.try_send(boost::system::error_code{}); }
};

}  // namespace detail

template <class T>
class UnboundedSender {
 public:
  explicit UnboundedSender(std::shared_ptr<detail::UnboundedChannelState<T>> state) : state_(std::move(state)) {}
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  UnboundedSender(UnboundedSender&& other) noexcept = default;
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~UnboundedSender() { release(); }

  enum class Status { Sent, Full, Closed };

  // Queues `item` without waiting; false (and the item dropped) when the receiver is gone or a
  // bounded queue is full.
  bool send(T item) const { return try_send(std::move(item)) == Status::Sent; }

  // As send(), saying why an item was dropped.
  Status try_send(T item) const {
    if (!state_) return Status::Closed;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return Status::Closed;
      if (state_->items.size() >= state_->capacity) return Status::Full;
      state_->items.push_back(std::move(item));
    }
    state_->notify();
    return Status::Sent;
  }

  // Whether the receiver has gone away.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->notify();
    state_.reset();
  }

  std::shared_ptr<detail::UnboundedChannelState<T>> state_;
};

template <class T>
class UnboundedReceiver {
 public:
  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedChannelState<T>> state) : state_(std::move(state)) {}
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&&) noexcept = default;
  ~UnboundedReceiver() { close(); }

  // The next item in sending order; none once every sender is gone and nothing is left.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty()) {
          T item = std::move(state_->items.front());
          state_->items.pop_front();
          co_return item;
        }
        if (state_->senders == 0) co_return std::nullopt;
      }
      boost::system::error_code ignored;
      co_await state_->wake.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
  }

  // An item if one is queued, without waiting.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  // Stops taking items: queued ones are dropped and later sends fail.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->items.clear();
  }

 private:
  std::shared_ptr<detail::UnboundedChannelState<T>> state_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel(const boost::asio::any_io_executor& ex) {
  auto state = std::make_shared<detail::UnboundedChannelState<T>>(ex);
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

// A queue that holds at most `capacity` items; sends beyond that are dropped (try_send says Full).
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_bounded_channel(const boost::asio::any_io_executor& ex,
                                                                         std::size_t capacity) {
  auto state = std::make_shared<detail::UnboundedChannelState<T>>(ex);
  state->capacity = capacity;
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace zelvo_common
