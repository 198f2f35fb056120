/*
 * Holds the process's work totals in one array of atomics and copies them into a plain struct on
 * request.
 */
#include "zelvo/session/store_counters.hpp"

#include <array>

namespace zelvo::session {

namespace counting {

std::atomic<std::uint64_t>& counter(Counter which) {
  // One slot per Counter enumerator, indexed directly; a fifth enumerator needs a larger array.
  static std::array<std::atomic<std::uint64_t>, 4> counters{};
  return counters[static_cast<std::size_t>(which)];
}

}  // namespace counting

StoreCounters store_counters() {
  using counting::Counter;
  const auto read = [](Counter c) { return counting::counter(c).load(std::memory_order_relaxed); };
  return {read(Counter::Statements), read(Counter::Commits), read(Counter::Handoffs), read(Counter::DecodedMessages)};
}

}  // namespace zelvo::session
