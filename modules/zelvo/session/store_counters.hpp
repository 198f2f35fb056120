#pragma once

// Totals of the session store's work since the process started: statements run, transactions
// committed, pieces of work handed to the database threads and message rows decoded. The
// benchmarks report them per operation, and tests check how work scales by counting it rather
// than by timing it. Counting is a relaxed atomic increment, cheap beside the work counted.

#include <atomic>
#include <cstdint>

namespace zelvo::session {

struct StoreCounters {
  std::uint64_t statements = 0;
  std::uint64_t commits = 0;
  std::uint64_t handoffs = 0;
  std::uint64_t decoded_messages = 0;

  // The work done between two readings.
  StoreCounters operator-(const StoreCounters& earlier) const {
    return {statements - earlier.statements, commits - earlier.commits, handoffs - earlier.handoffs,
            decoded_messages - earlier.decoded_messages};
  }
};

StoreCounters store_counters();

namespace counting {
enum class Counter { Statements, Commits, Handoffs, DecodedMessages };
std::atomic<std::uint64_t>& counter(Counter which);
inline void add(Counter which) { counter(which).fetch_add(1, std::memory_order_relaxed); }
}  // namespace counting

}  // namespace zelvo::session
