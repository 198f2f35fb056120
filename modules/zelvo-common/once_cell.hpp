#pragma once

// Cells that are filled once and then only read.
//  - SetOnce: the first set() wins; later ones leave the value as it is. A reader sees either no
//    value or the final one.
//  - AsyncOnceCell: get_or_try_init() runs the initialiser of one caller at a time (the others
//    wait for it); a failed initialisation leaves the cell empty, so the next caller tries again,
//    and exactly one successful initialisation ever fills it.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/async_mutex.hpp"

namespace zelvo_common {

template <class T>
class SetOnce {
 public:
  // False when the cell was filled already (the offered value is dropped).
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_.emplace(std::move(value));
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

template <class T>
class AsyncOnceCell {
 public:
  // `init` is a callable giving awaitable<std::expected<T, E>>; it runs only while the cell is
  // empty, under the cell's single permit.
  template <class Init>
  auto get_or_try_init(Init init) -> boost::asio::awaitable<
      std::expected<T, typename decltype(std::declval<Init>()())::value_type::error_type>> {
    using Error = typename decltype(init())::value_type::error_type;
    if (auto value = get()) co_return std::expected<T, Error>(std::move(*value));
    auto permit = co_await permit_.lock();
    if (auto value = get()) co_return std::expected<T, Error>(std::move(*value));
    std::expected<T, Error> made = co_await init();
    if (made) {
      std::lock_guard lock(mutex_);
      value_.emplace(*made);
    }
    co_return made;
  }
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  AsyncMutex permit_;
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace zelvo_common
