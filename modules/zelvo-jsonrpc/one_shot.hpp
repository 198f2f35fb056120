#pragma once

// A value that is set once, from any thread, and awaited by one task. Internal to this module.

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace zelvo_jsonrpc::detail {

template <class T>
class OneShot {
 public:
  explicit OneShot(const boost::asio::any_io_executor& ex) : wake_(ex, 1) {}

  // The first value wins; later ones are dropped. False when a value was already set.
  bool set(T value) {
    {
      std::lock_guard lock(mutex_);
      if (set_) return false;
      set_ = true;
      value_.emplace(std::move(value));
    }
    wake_.try_send(boost::system::error_code{});
    return true;
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

  // Takes the value once it is set. A wait that is abandoned throws operation_aborted and leaves
  // the value for a later wait.
  boost::asio::awaitable<T> take() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (value_) {
          T out = std::move(*value_);
          value_.reset();
          co_return out;
        }
      }
      boost::system::error_code ec;
      co_await wake_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) throw boost::system::system_error(ec);
    }
  }

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::optional<T> value_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

}  // namespace zelvo_jsonrpc::detail
