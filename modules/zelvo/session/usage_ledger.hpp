#pragma once

// The accounting of model calls: a cost for each call (the provider's own figure, or an estimate
// from the model's price list), one appended `usage_ledger` row per call, and the session row's
// counts of the latest call with its running totals. Ledger rows outlive their session.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/canonical_model.hpp"
#include "zelvo-provider-types/message_metadata.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

// The usage report of one model call.
struct InferenceUsage {
  std::string model;  // as the provider reported it; may be empty
  zelvo_provider_types::Usage usage;
  std::optional<double> cost;
  std::optional<zelvo_provider_types::CostSource> cost_source;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::uint64_t> time_to_first_token_ms;
  bool operator==(const InferenceUsage&) const = default;
};

// The price list of a (provider, model) pair, or none.
using PricingLookup =
    std::function<std::optional<zelvo_provider_types::Pricing>(std::string_view provider, std::string_view model)>;

struct ResolvedCost {
  std::optional<double> cost;
  std::optional<zelvo_provider_types::CostSource> source;
  bool operator==(const ResolvedCost&) const = default;
};

// A cost the report carries (0.0 included) is provider-reported; otherwise, with a provider
// name, an estimate from the looked-up price list; otherwise nothing.
ResolvedCost resolve_usage_cost(const std::optional<std::string>& provider_name, const InferenceUsage& report,
                                const PricingLookup& lookup_pricing);

// The usage a message keeps of the call: the five counts, cost, cost source and the two times.
zelvo_provider_types::MessageUsage message_usage_of(const InferenceUsage& report, bool is_compaction);

namespace blocking {

// In one immediate transaction: a 'carried_forward' ledger row for totals that the ledger does
// not account for yet, the session's latest-call counts and running totals, then the call's own
// ledger row with the session's provider at this moment. A session without a row fails with the
// SQL layer's row-not-found error and writes nothing. `schedule_id` replaces the row's value.
StoreResult<void> record_usage_ledger(sql::ConnectionPool& pool, std::string_view session_id,
                                      const std::optional<std::string>& schedule_id, const InferenceUsage& report,
                                      bool is_compaction);
// The same inside the caller's immediate transaction.
StoreResult<void> record_usage_ledger(const sql::Transaction& tx, std::string_view session_id,
                                      const std::optional<std::string>& schedule_id, const InferenceUsage& report,
                                      bool is_compaction);

}  // namespace blocking

// Reads the record's id and schedule_id; the report's cost must already be resolved. Borrows
// `session` and `report` until the returned awaitable completes.
boost::asio::awaitable<StoreResult<void>> record_usage_ledger(SessionStore& store, const Session& session,
                                                              const InferenceUsage& report, bool is_compaction);

}  // namespace zelvo::session
