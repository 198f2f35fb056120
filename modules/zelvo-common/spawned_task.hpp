#pragma once

// A task started on an executor whose result is awaited later, once, by whoever holds its handle.
// Whether it has finished can be asked without waiting. An exception that escapes the task's body
// becomes the result given by `on_exception`.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvo_common {

template <class T>
class SpawnedTask {
 public:
  using OnException = std::function<T(std::exception_ptr)>;

  // Starts `body` on `executor` at once.
  static SpawnedTask spawn(const boost::asio::any_io_executor& executor, std::function<boost::asio::awaitable<T>()> body,
                           OnException on_exception) {
    auto state = std::make_shared<State>(executor);
    boost::asio::co_spawn(executor, std::move(body),
                          [state, on_exception = std::move(on_exception)](std::exception_ptr e, T result) mutable {
                            if (e) result = on_exception(e);
                            state->finished.store(true, std::memory_order_release);
                            state->channel.try_send(boost::system::error_code{}, std::move(result));
                          });
    return SpawnedTask(std::move(state));
  }

  bool finished() const { return state_->finished.load(std::memory_order_acquire); }

  // The task's result; waits for it when the task is still running. Call once.
  boost::asio::awaitable<T> wait() {
    T result = co_await state_->channel.async_receive(boost::asio::use_awaitable);
    co_return result;
  }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : channel(executor, 1) {}
    std::atomic<bool> finished{false};
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel;
  };

  explicit SpawnedTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace zelvo_common
