#pragma once

// The pages that the MCP app proxy hands to the guest listener: held in memory under a random
// nonce for a few minutes, so that the guest listener can serve each from an origin of its own.
// Nothing is persisted, and there is no timer: stale entries go when the next store or fetch
// looks.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/async_shared_mutex.hpp"

namespace zelvo::acp {

// An entry this old or older is gone.
inline constexpr std::chrono::seconds GUEST_CONTENT_TTL{300};
// The store never holds more; the oldest entry makes room for a new one.
inline constexpr std::size_t MAX_GUEST_ENTRIES = 64;

struct GuestEntry {
  std::string html;
  std::string csp;  // empty: the page is served without a policy header
  std::chrono::steady_clock::time_point created_at;
};

// Where the store reads the time; tests put a clock of their own in.
using GuestClock = std::function<std::chrono::steady_clock::time_point()>;

class GuestStore {
 public:
  // On the monotonic clock.
  GuestStore();
  explicit GuestStore(GuestClock clock);

  // Drops the expired entries and, when the store is still full, the oldest one; then keeps the
  // page under `nonce`, replacing an entry of the same nonce.
  boost::asio::awaitable<void> store(std::string nonce, std::string html, std::string csp);

  // A copy of the live entry under `nonce` (exact match), after dropping the expired ones. The
  // entry stays, so a page can be fetched again until it expires or is pushed out.
  boost::asio::awaitable<std::optional<GuestEntry>> fetch(std::string nonce);

  // How many entries are held now, expired ones included until the next store or fetch.
  boost::asio::awaitable<std::size_t> size();

 private:
  void evict_expired(std::chrono::steady_clock::time_point now);

  GuestClock clock_;
  zelvo_common::AsyncSharedMutex lock_;
  std::unordered_map<std::string, GuestEntry> entries_;
};

}  // namespace zelvo::acp
