/*
 * Keeps guest pages in memory under their nonces, limited in both age and number. store and fetch
 * take the exclusive lock and clear expired entries before doing their work, with the time read
 * from clock_, which a caller may supply.
 */
#include "zelvo/acp/mcp_app_proxy/guest_store.hpp"

#include <algorithm>
#include <utility>

namespace zelvo::acp {

GuestStore::GuestStore() : clock_([] { return std::chrono::steady_clock::now(); }) {}

GuestStore::GuestStore(GuestClock clock) : clock_(std::move(clock)) {}

void GuestStore::evict_expired(std::chrono::steady_clock::time_point now) {
  // The caller must hold the exclusive lock. An entry exactly GUEST_CONTENT_TTL old is already
  // expired.
  std::erase_if(entries_, [now](const auto& entry) { return now - entry.second.created_at >= GUEST_CONTENT_TTL; });
}

boost::asio::awaitable<void> GuestStore::store(std::string nonce, std::string html, std::string csp) {
  auto guard = co_await lock_.lock();
  const auto now = clock_();
  evict_expired(now);
  // Tested after the expired entries are gone, so a live page is given up only when the store is
  // full of live ones.
  if (entries_.size() >= MAX_GUEST_ENTRIES) {
    const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.created_at < b.second.created_at;
    });
    entries_.erase(oldest);
  }
  entries_.insert_or_assign(std::move(nonce), GuestEntry{std::move(html), std::move(csp), now});
}

boost::asio::awaitable<std::optional<GuestEntry>> GuestStore::fetch(std::string nonce) {
  auto guard = co_await lock_.lock();
  evict_expired(clock_());
  const auto found = entries_.find(nonce);
  if (found == entries_.end()) co_return std::nullopt;
  // Returns a copy and leaves the entry and its age unchanged.
  co_return found->second;
}

boost::asio::awaitable<std::size_t> GuestStore::size() {
  // Nothing is evicted under the shared lock, so expired entries may be counted.
  auto guard = co_await lock_.lock_shared();
  co_return entries_.size();
}

}  // namespace zelvo::acp
