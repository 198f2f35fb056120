/*
 * Each waiting coroutine registers its own one-slot channel in the shared state, and cancelling
 * sets the flag and sends to the registered channels. The mutex makes flag and list change
 * together, so a waiter either sees the flag or is in the list that gets woken.
 */
#include "zelvo-common/cancellation.hpp"

#include <atomic>
#include <list>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvo_common {

using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct CancellationToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::list<std::shared_ptr<Wake>> waiters;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::list<std::shared_ptr<Wake>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    // The first caller takes the whole list; later calls find the flag set and return.
    if (state_->cancelled.exchange(true)) return;
    waiters.swap(state_->waiters);
  }
  for (auto& w : waiters) w->try_send(boost::system::error_code{});
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

boost::asio::awaitable<void> CancellationToken::cancelled() const { return wait(true); }

boost::asio::awaitable<void> CancellationToken::cancelled_or_abandoned() const { return wait(false); }

boost::asio::awaitable<void> CancellationToken::wait(bool throw_when_abandoned) const {
  auto state = state_;
  auto ex = co_await boost::asio::this_coro::executor;
  // The one-message buffer keeps a wake-up sent after registration but before the receive below
  // starts.
  auto wake = std::make_shared<Wake>(ex, 1);
  std::list<std::shared_ptr<Wake>>::iterator registered;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled.load()) co_return;
    registered = state->waiters.insert(state->waiters.end(), wake);
  }
  // Leaves the waiter list whether the wait ends by the token or by the caller giving up.
  struct Unregister {
    State& state;
    std::list<std::shared_ptr<Wake>>::iterator it;
    ~Unregister() {
      std::lock_guard lock(state.mutex);
      // Once cancelled, the entry lives in the list that `cancel` swapped out and may be walking
      // on another thread, so erasing it here would race with that loop.
      if (!state.cancelled.load()) state.waiters.erase(it);
    }
  } unregister{*state, registered};
  boost::system::error_code ec;
  co_await wake->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec && throw_when_abandoned) throw boost::system::system_error(ec);
}

}  // namespace zelvo_common
