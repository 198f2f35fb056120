#pragma once

// Token and cost totals of a session together with every session below it (following
// parent_session_id, however deep). For each session the larger of its running counters and its
// usage ledger sums is taken, field by field, never both; the sessions are then added up.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/message_metadata.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

struct SessionUsageTotals {
  // All five counts present; a total beyond the 32-bit range is reported as 2147483647.
  zelvo_provider_types::Usage usage;
  // Absent when no session of the tree has a cost, on its row or in its ledger.
  std::optional<double> cost;
  bool operator==(const SessionUsageTotals&) const = default;
};

namespace blocking {

// One read-only statement, outside any transaction. An id that names no session gives zero
// counts and no cost.
StoreResult<SessionUsageTotals> session_usage_tree(sql::ConnectionPool& pool, std::string_view session_id);

}  // namespace blocking

boost::asio::awaitable<StoreResult<SessionUsageTotals>> session_usage_tree(SessionStore& store, std::string session_id);

}  // namespace zelvo::session
