#include "zelvo/agents/extension_manager/pending_request_guard.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace zelvo::agents {

namespace {

boost::asio::awaitable<void> release_pending_request(std::shared_ptr<PendingRequestMap> map,
                                                     PendingRequestMap::Key key) {
  auto held = co_await map->mutex.lock();
  // Dropping the sender closes the answer channel when it was the last one.
  map->entries.erase(key);
}

}  // namespace

PendingRequestGuard::PendingRequestGuard(std::string first, std::string second, std::shared_ptr<PendingRequestMap> map,
                                         std::optional<boost::asio::any_io_executor> runtime)
    : first_(std::move(first)), second_(std::move(second)), map_(std::move(map)), runtime_(std::move(runtime)) {}

PendingRequestGuard::~PendingRequestGuard() {
  // A moved-from guard has nothing to release.
  if (!map_ || !runtime_) return;
  try {
    boost::asio::co_spawn(*runtime_, release_pending_request(map_, {first_, second_}), boost::asio::detached);
  } catch (...) {
    // Out of memory while starting the task: the entry stays, as without a runtime.
  }
}

}  // namespace zelvo::agents
