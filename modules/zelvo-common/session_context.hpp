#pragma once

// The id of the session on whose behalf the current asynchronous task runs, readable from code
// deep below that is not handed it (a provider adding a request header, an inspector writing a
// log line).
//
// The value belongs to a task, not to a thread: a task runs on an executor adapter that installs
// its id in the running thread around every handler of the task and takes it out again before
// the handler returns, so other tasks the same thread runs in between never see it. Tasks are
// spawned on such an adapter: `unscoped_executor` for work that belongs to no session (it reads
// none, whatever scope spawned it), `session_context_scope` for work done for a session.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zelvo-common/hand_back.hpp"

namespace zelvo_common {

// A copy of the id of the scope the running code is in; none outside every scope.
std::optional<std::string> current_session_id();

namespace detail {

using SessionIdPtr = std::shared_ptr<const std::optional<std::string>>;

// Installs an id in the running thread for the guard's lifetime and puts back what was there.
class InstalledSessionId {
 public:
  explicit InstalledSessionId(const std::optional<std::string>* id);
  ~InstalledSessionId();
  InstalledSessionId(const InstalledSessionId&) = delete;
  InstalledSessionId& operator=(const InstalledSessionId&) = delete;

 private:
  const std::optional<std::string>* previous_;
};

// The installed id (null outside every task adapter), and putting one back in place without a
// guard: the handler that runs the code holds a guard that restores its own predecessor.
const std::optional<std::string>* installed_session_id();
void reinstall_session_id(const std::optional<std::string>* id);

}  // namespace detail

// An executor that runs every function of its inner executor with `id` installed.
template <class Inner>
class SessionContextExecutor {
 public:
  SessionContextExecutor(Inner inner, detail::SessionIdPtr id) : inner_(std::move(inner)), id_(std::move(id)) {}

  const Inner& inner() const { return inner_; }
  const detail::SessionIdPtr& id() const { return id_; }

  template <class F>
  void execute(F&& f) const {
    boost::asio::execution::execute(inner_, [id = id_, f = std::forward<F>(f)]() mutable {
      detail::InstalledSessionId installed(id.get());
      std::move(f)();
    });
  }

  template <class Property>
  auto query(const Property& p) const -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> SessionContextExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), id_};
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> SessionContextExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), id_};
  }

  friend bool operator==(const SessionContextExecutor& a, const SessionContextExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.id_ == b.id_;
  }
  friend bool operator!=(const SessionContextExecutor& a, const SessionContextExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  detail::SessionIdPtr id_;
};

// The executor below any session adapter.
boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& ex);

// An executor for tasks that belong to no session: they read none, whichever scope spawns them.
boost::asio::any_io_executor unscoped_executor(const boost::asio::any_io_executor& ex);

// Runs `inner` with `id` as the session id of every step, and hands back its result. An absent
// id hides the id of an enclosing scope while `inner` runs.
template <class T>
boost::asio::awaitable<T> session_context_scope(std::optional<std::string> id, boost::asio::awaitable<T> inner) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Kept alive by this task's own executor for as long as this frame exists.
  const auto* outer = detail::installed_session_id();
  SessionContextExecutor<boost::asio::any_io_executor> scoped(
      base_executor(ex), std::make_shared<const std::optional<std::string>>(std::move(id)));
  // The completion may resume this frame inline, still inside a handler of the inner task.
  // A cancellation of this task still reaches the inner one's waits, but not the hand-back of
  // its result, which the library would otherwise throw out of the inner task's own frame.
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(scoped, with_uncancelled_hand_back(std::move(inner)), boost::asio::use_awaitable);
    detail::reinstall_session_id(outer);
  } else {
    auto result =
        co_await boost::asio::co_spawn(scoped, with_uncancelled_hand_back(std::move(inner)), boost::asio::use_awaitable);
    detail::reinstall_session_id(outer);
    co_return result;
  }
}

// A stream whose every item is produced inside a session scope. `Base` is a stream interface
// with `awaitable<Item> next()`; the wrapper keeps the id and the inner stream until it is
// destroyed, and ends when the inner stream ends.
template <class Base>
class SessionContextStream final : public Base {
 public:
  SessionContextStream(std::optional<std::string> id, std::unique_ptr<Base> inner)
      : id_(std::move(id)), inner_(std::move(inner)) {}

  auto next() -> decltype(std::declval<Base&>().next()) override {
    return session_context_scope(id_, inner_->next());
  }

 private:
  std::optional<std::string> id_;
  std::unique_ptr<Base> inner_;
};

template <class Base>
std::unique_ptr<Base> session_context_stream(std::optional<std::string> id, std::unique_ptr<Base> inner) {
  return std::make_unique<SessionContextStream<Base>>(std::move(id), std::move(inner));
}

}  // namespace zelvo_common
