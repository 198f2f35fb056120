#pragma once

// Keeps one pending request of the action-required coordination registered while a tool call
// runs, and takes it out of the pending map once the guard goes away, so that whoever still waits
// for its answer sees the answer channel closed instead of waiting for ever.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-common/async_mutex.hpp"
#include "zelvo-common/unbounded_channel.hpp"

namespace zelvo::agents {

// The action-required manager's pending requests: the two texts a request is registered under,
// to the sending side of its answer channel. Shared by reference counting; `entries` only with
// `mutex` held.
struct PendingRequestMap {
  using AnswerSender = zelvo_common::UnboundedSender<nlohmann::ordered_json>;
  using Key = std::pair<std::string, std::string>;

  zelvo_common::AsyncMutex mutex;
  std::map<Key, AnswerSender> entries;
};

class PendingRequestGuard {
 public:
  // `runtime` is the executor of the asynchronous runtime the request lives on; without one the
  // release cannot run and the entry stays in the map.
  PendingRequestGuard(std::string first, std::string second, std::shared_ptr<PendingRequestMap> map,
                      std::optional<boost::asio::any_io_executor> runtime);
  PendingRequestGuard(PendingRequestGuard&&) noexcept = default;
  PendingRequestGuard& operator=(PendingRequestGuard&&) = delete;
  PendingRequestGuard(const PendingRequestGuard&) = delete;
  PendingRequestGuard& operator=(const PendingRequestGuard&) = delete;
  // Starts a detached task on the runtime that removes the entry (a missing one is no error), so
  // the entry goes shortly after the drop rather than at it.
  ~PendingRequestGuard();

 private:
  std::string first_;
  std::string second_;
  std::shared_ptr<PendingRequestMap> map_;
  std::optional<boost::asio::any_io_executor> runtime_;
};

}  // namespace zelvo::agents
