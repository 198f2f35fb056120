#pragma once

// A cancellation token shared by a task and whoever may stop it: copies share one state, any
// thread may cancel it, and the task checks it or races its work against it.

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvo_common {

class CancellationToken {
 public:
  CancellationToken();

  // Idempotent; wakes every task waiting in `cancelled`.
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled (at once when it already is). Abandoning the wait
  // (the awaiting task is cancelled) is allowed.
  boost::asio::awaitable<void> cancelled() const;
  // The same, but an abandoned wait ends quietly instead of with an exception: for races whose
  // loser is abandoned every time the work wins, where throwing would cost more than the work.
  boost::asio::awaitable<void> cancelled_or_abandoned() const;

  // True when both handles share one state.
  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

  struct State;

 private:
  boost::asio::awaitable<void> wait(bool throw_when_abandoned) const;

  std::shared_ptr<State> state_;
};

// Runs `work` until it finishes or `token` fires, whichever comes first; none when the token won.
// Work that has finished wins even when the token fired meanwhile. Work that loses is stopped at
// its pending wait.
template <class T>
boost::asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> run_unless_cancelled(
    const CancellationToken& token, boost::asio::awaitable<T> work) {
  using boost::asio::experimental::awaitable_operators::operator||;
  if (token.is_cancelled()) co_return std::nullopt;
  if constexpr (std::is_void_v<T>) {
    auto outcome = co_await (std::move(work) || token.cancelled_or_abandoned());
    if (outcome.index() == 0) co_return std::monostate{};
    co_return std::nullopt;
  } else {
    auto outcome = co_await (std::move(work) || token.cancelled_or_abandoned());
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::nullopt;
  }
}

namespace detail {
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}
// Ends `grace` after `token` fired. An abandoned wait ends at once.
inline boost::asio::awaitable<void> grace_after(CancellationToken token, std::chrono::steady_clock::duration grace) {
  co_await token.cancelled_or_abandoned();
  if (token.is_cancelled()) co_await sleep_for(grace);
}
}  // namespace detail

// Runs `work` until it finishes, or until `grace` has passed since `token` fired; none when the
// grace ran out first (the work is then stopped at its pending wait). Work that watches the token
// itself gets the grace to wind down in its own way.
template <class T>
  requires(!std::is_void_v<T>)
boost::asio::awaitable<std::optional<T>> run_with_grace_after_cancel(const CancellationToken& token,
                                                                    std::chrono::steady_clock::duration grace,
                                                                    boost::asio::awaitable<T> work) {
  using boost::asio::experimental::awaitable_operators::operator||;
  auto outcome = co_await (std::move(work) || detail::grace_after(token, grace));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// Runs `work` for at most `limit`; none when the time ran out first (the work is then stopped at
// its pending wait).
template <class T>
  requires(!std::is_void_v<T>)
boost::asio::awaitable<std::optional<T>> run_with_timeout(std::chrono::steady_clock::duration limit,
                                                         boost::asio::awaitable<T> work) {
  using boost::asio::experimental::awaitable_operators::operator||;
  auto outcome = co_await (std::move(work) || detail::sleep_for(limit));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

}  // namespace zelvo_common
