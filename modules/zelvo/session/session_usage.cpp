/*
 * Adds up the tokens and cost of a session tree with one recursive query and returns them as a
 * single total. The blocking function takes a pooled connection, steps through one row per session
 * and sums in 64 bits, narrowing to 32 bits only once at the end. The coroutine of the same name
 * gets the pool from the store and hands that work to the database threads.
 */
#include "zelvo/session/session_usage.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "zelvo-common/try.hpp"
#include "zelvo/session/database_threads.hpp"
#include "zelvo/session/sql/connection_pool.hpp"

namespace zelvo::session {

namespace {

// UNION (not UNION ALL) takes each session once, so a cycle in the parent links ends the walk.
constexpr std::string_view kUsageTree =
    "WITH RECURSIVE tree(id) AS ("
    " SELECT id FROM sessions WHERE id = ?"
    " UNION"
    " SELECT s.id FROM sessions s JOIN tree t ON s.parent_session_id = t.id) "
    "SELECT s.accumulated_input_tokens, s.accumulated_output_tokens, s.accumulated_total_tokens,"
    " s.accumulated_cache_read_tokens, s.accumulated_cache_write_tokens, s.accumulated_cost,"
    " SUM(u.input_tokens), SUM(u.output_tokens), SUM(u.total_tokens),"
    " SUM(u.cache_read_tokens), SUM(u.cache_write_tokens), SUM(u.cost) "
    "FROM sessions s LEFT JOIN usage_ledger u ON u.session_id = s.id "
    "WHERE s.id IN (SELECT id FROM tree) "
    "GROUP BY s.id";

// Saturates instead of overflowing: such a total is reported as the 32-bit maximum anyway.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // Operands of opposite sign cannot overflow, so the sign of b alone tells which end was passed.
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// Narrows a finished total: 3000000000 becomes 2147483647, while 1200 passes unchanged.
std::int32_t reported(std::int64_t total) {
  if (total < std::numeric_limits<std::int32_t>::min() || total > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(total);
}

}  // namespace

namespace blocking {

StoreResult<SessionUsageTotals> session_usage_tree(sql::ConnectionPool& pool, std::string_view session_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(StoreError::from(std::move(connection.error())));
  auto stmt = (*connection)->prepare(kUsageTree);
  if (!stmt) return std::unexpected(StoreError::from(std::move(stmt.error())));
  stmt->bind(1, session_id);

  // A row that cannot be read ends the call with its error, never with partial totals.
  std::array<std::int64_t, 5> totals{};
  double cost_total = 0.0;
  // Tells a tree whose costs add up to 0.0 from one that has no cost at all.
  bool cost_seen = false;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(StoreError::from(std::move(more.error())));
    if (!*more) break;
    const auto row = stmt->row();
    // Columns 0-4 are the counters and 6-10 the ledger sums in the same order, hence the offset of
    // 6. A change to the select list must change these numbers too.
    for (int field = 0; field < 5; ++field) {
      auto counter = row.optional_int64(field);
      if (!counter) return std::unexpected(StoreError::from(std::move(counter.error())));
      auto ledger = row.optional_int64(field + 6);
      if (!ledger) return std::unexpected(StoreError::from(std::move(ledger.error())));
      // NULL counts as 0; SUM gives NULL for a session without ledger rows. Two sessions with
      // counters 100 and 50 and ledger sums 80 and 70 add 100 and 70, so 170.
      const auto larger = std::max(counter->value_or(0), ledger->value_or(0));
      totals[static_cast<std::size_t>(field)] = add_saturating(totals[static_cast<std::size_t>(field)], larger);
    }
    auto cost = row.optional_real(5);
    if (!cost) return std::unexpected(StoreError::from(std::move(cost.error())));
    auto ledger_cost = row.optional_real(11);
    if (!ledger_cost) return std::unexpected(StoreError::from(std::move(ledger_cost.error())));
    if (*cost || *ledger_cost) {
      cost_total += std::max(cost->value_or(0.0), ledger_cost->value_or(0.0));
      cost_seen = true;
    }
  }

  SessionUsageTotals out;
  out.usage.input_tokens = reported(totals[0]);
  out.usage.output_tokens = reported(totals[1]);
  out.usage.total_tokens = reported(totals[2]);
  out.usage.cache_read_input_tokens = reported(totals[3]);
  out.usage.cache_write_input_tokens = reported(totals[4]);
  if (cost_seen) out.cost = cost_total;
  return out;
}

}  // namespace blocking

boost::asio::awaitable<StoreResult<SessionUsageTotals>> session_usage_tree(SessionStore& store, std::string session_id) {
  // pool and session_id live in the coroutine frame, so the lambda's references hold until the
  // awaited work is done.
  ZELVO_CO_TRY(auto pool, co_await session_store(store));
  co_return co_await on_database_threads([&] { return blocking::session_usage_tree(*pool, session_id); });
}

}  // namespace zelvo::session
