/*
 * Keeps one thread-local pointer to the session id of the running handler; the guard swaps it in
 * and puts the previous one back, and the public getter copies what it points at. The pointer owns
 * nothing, so whoever installs an id must keep it alive until it is taken out again. The executor
 * helpers remove an existing adapter before adding a new one.
 */
#include "zelvo-common/session_context.hpp"

namespace zelvo_common {

namespace {
// The id of the task whose handler this thread is running; null outside every task adapter.
thread_local const std::optional<std::string>* g_current = nullptr;

const detail::SessionIdPtr& no_session() {
  static const detail::SessionIdPtr none = std::make_shared<const std::optional<std::string>>();
  return none;
}
}  // namespace

std::optional<std::string> current_session_id() {
  if (g_current == nullptr) return std::nullopt;
  return *g_current;
}

namespace detail {

InstalledSessionId::InstalledSessionId(const std::optional<std::string>* id) : previous_(g_current) { g_current = id; }
InstalledSessionId::~InstalledSessionId() { g_current = previous_; }

const std::optional<std::string>* installed_session_id() { return g_current; }
void reinstall_session_id(const std::optional<std::string>* id) { g_current = id; }

}  // namespace detail

boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& ex) {
  // target gives null unless ex holds exactly this adapter type, so a plain executor falls through
  // and comes back unchanged.
  if (const auto* scoped = ex.target<SessionContextExecutor<boost::asio::any_io_executor>>()) return scoped->inner();
  return ex;
}

boost::asio::any_io_executor unscoped_executor(const boost::asio::any_io_executor& ex) {
  return SessionContextExecutor<boost::asio::any_io_executor>(base_executor(ex), no_session());
}

}  // namespace zelvo_common
