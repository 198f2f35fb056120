#pragma once

// Awaiting a task of its own: the library's hand-back of a spawned task's result checks the
// task's cancellation state once more, after the task's body has ended, and a cancellation that
// reached the task then is thrown out of the task's own frame, past every handler, which ends the
// program. Tasks spawned for a result that a parent awaits run their body through
// `with_uncancelled_hand_back`.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace zelvo_common {

// `work`, for a task of its own whose result a parent awaits. A cancellation of the parent
// reaches `work` as before; once `work` has ended, the task's own check of it is turned off, so
// that the library's hand-back of the result cannot throw it out of the task's frame.
template <class T>
boost::asio::awaitable<T> with_uncancelled_hand_back(boost::asio::awaitable<T> work) {
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(work);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    try {
      result.emplace(co_await std::move(work));
    } catch (...) {
      failure = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace zelvo_common
