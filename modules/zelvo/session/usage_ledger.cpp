/*
 * Books one model call twice over: in the session row, as latest counts and running totals, and in
 * the ledger, as a row of its own. The asynchronous entry point hands the work to the store's
 * writer, the pool overload opens the transaction, and the overload taking a transaction runs the
 * statements, so a caller with a transaction of its own can join in there. The statements depend
 * on their order, because the carry-forward row is computed from totals that must not yet include
 * the new call. The first failing statement ends the sequence with its error. Pricing is a
 * separate step that has to come first, since recording stores the report's cost as it stands.
 */
#include "zelvo/session/usage_ledger.hpp"

#include <utility>

#include "zelvo-common/try.hpp"
#include "zelvo-provider-types/usage_cost.hpp"
#include "zelvo/session/store_access.hpp"
#include "zelvo/session/schema.hpp"
#include "zelvo/session/sql/connection_pool.hpp"

namespace zelvo::session {

namespace {

using zelvo_provider_types::CostSource;

// Usage recorded before the ledger existed (or lost from it) lives only in the session's running
// totals. Before a new row is added, whatever the totals hold beyond the ledger's sums becomes one
// row of its own, so that the ledger adds up to the totals again. Cache counts alone never
// trigger it. The ledger's sums are the ones its triggers keep (a session without ledger rows has
// none, and sums of zero), so that the check costs the same however long the ledger.
constexpr std::string_view kCarryForward =
    "INSERT INTO usage_ledger (session_id, created_timestamp, input_tokens, output_tokens, total_tokens,\n"
    "    cache_read_tokens, cache_write_tokens, cost, cost_source)\n"
    "SELECT s.id, strftime('%s','now'),\n"
    "    MAX(COALESCE(s.accumulated_input_tokens, 0) - l.input_sum, 0),\n"
    "    MAX(COALESCE(s.accumulated_output_tokens, 0) - l.output_sum, 0),\n"
    "    MAX(COALESCE(s.accumulated_total_tokens, 0) - l.total_sum, 0),\n"
    "    MAX(COALESCE(s.accumulated_cache_read_tokens, 0) - l.cache_read_sum, 0),\n"
    "    MAX(COALESCE(s.accumulated_cache_write_tokens, 0) - l.cache_write_sum, 0),\n"
    "    CASE WHEN s.accumulated_cost IS NULL OR s.accumulated_cost <= l.cost_sum THEN NULL\n"
    "    ELSE s.accumulated_cost - l.cost_sum END,\n"
    "    'carried_forward'\n"
    "FROM sessions s, (SELECT\n"
    "    COALESCE(MAX(input_sum), 0) AS input_sum,\n"
    "    COALESCE(MAX(output_sum), 0) AS output_sum,\n"
    "    COALESCE(MAX(total_sum), 0) AS total_sum,\n"
    "    COALESCE(MAX(cache_read_sum), 0) AS cache_read_sum,\n"
    "    COALESCE(MAX(cache_write_sum), 0) AS cache_write_sum,\n"
    "    COALESCE(MAX(cost_sum), 0.0) AS cost_sum\n"
    "    FROM usage_ledger_totals WHERE session_id = ?) l\n"
    "WHERE s.id = ?\n"
    "  AND (COALESCE(s.accumulated_input_tokens, 0) > l.input_sum\n"
    "    OR COALESCE(s.accumulated_output_tokens, 0) > l.output_sum\n"
    "    OR COALESCE(s.accumulated_total_tokens, 0) > l.total_sum\n"
    "    OR COALESCE(s.accumulated_cost, 0.0) > l.cost_sum + 1e-9)";

// The latest-call columns are replaced; the running totals are added to.
constexpr std::string_view kUpdateSession =
    "UPDATE sessions SET\n"
    "    schedule_id = ?,\n"
    "    total_tokens = ?, input_tokens = ?, output_tokens = ?,\n"
    "    cache_read_tokens = ?, cache_write_tokens = ?,\n"
    "    accumulated_total_tokens = COALESCE(accumulated_total_tokens, 0) + ?,\n"
    "    accumulated_input_tokens = COALESCE(accumulated_input_tokens, 0) + ?,\n"
    "    accumulated_output_tokens = COALESCE(accumulated_output_tokens, 0) + ?,\n"
    "    accumulated_cache_read_tokens = COALESCE(accumulated_cache_read_tokens, 0) + ?,\n"
    "    accumulated_cache_write_tokens = COALESCE(accumulated_cache_write_tokens, 0) + ?,\n"
    "    accumulated_cost = CASE\n"
    "        WHEN ? IS NULL THEN accumulated_cost\n"
    "        ELSE COALESCE(accumulated_cost, 0) + ?\n"
    "    END,\n"
    "    updated_at = datetime('now')\n"
    "WHERE id = ?";

// Twelve columns but eleven placeholders: the timestamp is computed in SQL, so the model is
// parameter 3. The counts go input, output, total here, whereas kUpdateSession takes the total
// first; the bind numbers of the two statements cannot be swapped.
constexpr std::string_view kInsertRow =
    "INSERT INTO usage_ledger (session_id, provider, created_timestamp, model, input_tokens, output_tokens,\n"
    "    total_tokens, cache_read_tokens, cache_write_tokens, cost, cost_source, is_compaction)\n"
    "VALUES (?, ?, strftime('%s','now'), ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// A call without a cost source keeps an empty optional instead of being given a text that would
// look like a real source.
std::optional<std::string_view> cost_source_column(const std::optional<CostSource>& source) {
  if (!source) return std::nullopt;
  return zelvo_provider_types::cost_source_text(*source);
}

}  // namespace

// Cost and source are filled together or left empty together, so a source never appears without
// the amount it describes.
ResolvedCost resolve_usage_cost(const std::optional<std::string>& provider_name, const InferenceUsage& report,
                                const PricingLookup& lookup_pricing) {
  // Tests for presence, not for a positive amount, so a reported 0.0 is kept and no estimate
  // replaces it. Whatever `cost_source` the report holds is not consulted.
  if (report.cost) return ResolvedCost{report.cost, CostSource::ProviderReported};
  // An empty std::function tests false, which lets callers pass no lookup at all; calling it would
  // throw std::bad_function_call.
  if (provider_name && lookup_pricing) {
    if (auto pricing = lookup_pricing(*provider_name, report.model)) {
      // The estimate is itself optional. Without one, control falls through to the empty result,
      // just as for a model with no price list.
      if (auto estimate = zelvo_provider_types::compute_usage_cost(*pricing, report.usage)) {
        return ResolvedCost{estimate, CostSource::Estimated};
      }
    }
  }
  return {};
}

// Copies the report without pricing it or filling gaps: an absent count stays absent, which lets
// the ledger tell "not reported" from zero.
zelvo_provider_types::MessageUsage message_usage_of(const InferenceUsage& report, bool is_compaction) {
  zelvo_provider_types::MessageUsage u;
  u.input_tokens = report.usage.input_tokens;
  u.output_tokens = report.usage.output_tokens;
  u.total_tokens = report.usage.total_tokens;
  u.cache_read_tokens = report.usage.cache_read_input_tokens;
  u.cache_write_tokens = report.usage.cache_write_input_tokens;
  u.cost = report.cost;
  u.cost_source = report.cost_source;
  u.elapsed_ms = report.elapsed_ms;
  u.time_to_first_token_ms = report.time_to_first_token_ms;
  u.is_compaction = is_compaction;
  return u;
}

namespace blocking {

// Example: the session's input total is 100, the ledger sums to 60 and the call used 10. The
// carry-forward adds a row of 40, the session total becomes 110, and the call's row brings the
// ledger to 60 + 40 + 10 = 110. Were the session updated first, the carry-forward would see 110 -
// 60 = 50 and count the call twice. On an error the caller must roll back, as earlier statements
// may already have run.
StoreResult<void> record_usage_ledger(const sql::Transaction& tx, std::string_view session_id,
                                      const std::optional<std::string>& schedule_id, const InferenceUsage& report,
                                      bool is_compaction) {
  const auto call = message_usage_of(report, is_compaction);
  // Has to precede the carry-forward, which reads its sums from usage_ledger_totals.
  if (auto r = ensure_usage_ledger_totals(tx); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  {
    auto carry = tx.prepare(kCarryForward);
    if (!carry) return std::unexpected(StoreError::from(std::move(carry.error())));
    // The id is bound twice, once for the ledger's sums and once for the session row. The sums are
    // aggregates, so they yield one row even for a session new to the ledger; a missing session
    // row simply inserts nothing.
    carry->bind(1, session_id).bind(2, session_id);
    if (auto r = carry->run(); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  }
  {
    auto update = tx.prepare(kUpdateSession);
    if (!update) return std::unexpected(StoreError::from(std::move(update.error())));
    // The latest-call columns receive the optionals themselves, while the totals receive 0 for an
    // absent count, because adding NULL in SQL would wipe the total. A report without an output
    // count thus clears `output_tokens` and leaves `accumulated_output_tokens` as it was. The cost
    // is bound twice, for the NULL test and for the addition.
    update->bind(1, schedule_id)
        .bind(2, call.total_tokens)
        .bind(3, call.input_tokens)
        .bind(4, call.output_tokens)
        .bind(5, call.cache_read_tokens)
        .bind(6, call.cache_write_tokens)
        .bind(7, call.total_tokens.value_or(0))
        .bind(8, call.input_tokens.value_or(0))
        .bind(9, call.output_tokens.value_or(0))
        .bind(10, call.cache_read_tokens.value_or(0))
        .bind(11, call.cache_write_tokens.value_or(0))
        .bind(12, call.cost)
        .bind(13, call.cost)
        .bind(14, session_id);
    if (auto r = update->run(); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  }
  std::optional<std::string> provider;
  {
    // Also serves as the existence check: an UPDATE that matches no row succeeds, so a missing
    // session first shows up here, before its ledger row is inserted.
    auto select = tx.prepare("SELECT provider_name FROM sessions WHERE id = ?");
    if (!select) return std::unexpected(StoreError::from(std::move(select.error())));
    select->bind(1, session_id);
    auto row = select->first_row();
    if (!row) return std::unexpected(StoreError::from(std::move(row.error())));
    // The provider column may be NULL; the ledger row is then written without a provider.
    auto value = row->optional_text(0);
    if (!value) return std::unexpected(StoreError::from(std::move(value.error())));
    provider = std::move(*value);
  }
  {
    auto insert = tx.prepare(kInsertRow);
    if (!insert) return std::unexpected(StoreError::from(std::move(insert.error())));
    insert->bind(1, session_id)
        .bind(2, provider)
        .bind(3, report.model)
        .bind(4, call.input_tokens)
        .bind(5, call.output_tokens)
        .bind(6, call.total_tokens)
        .bind(7, call.cache_read_tokens)
        .bind(8, call.cache_write_tokens)
        .bind(9, call.cost)
        .bind(10, cost_source_column(call.cost_source))
        .bind(11, call.is_compaction);
    if (auto r = insert->run(); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  }
  return {};
}

StoreResult<void> record_usage_ledger(sql::ConnectionPool& pool, std::string_view session_id,
                                      const std::optional<std::string>& schedule_id, const InferenceUsage& report,
                                      bool is_compaction) {
  // An immediate transaction takes the write lock at its start, so no other writer can change the
  // totals between the carry-forward's reading and the update.
  return in_immediate_transaction(pool, [&](const sql::Transaction& tx) {
    return record_usage_ledger(tx, session_id, schedule_id, report, is_compaction);
  });
}

}  // namespace blocking

boost::asio::awaitable<StoreResult<void>> record_usage_ledger(SessionStore& store, const Session& session,
                                                              const InferenceUsage& report, bool is_compaction) {
  // The lambda captures by reference, which holds because the coroutine stays suspended in this
  // co_await until the write is done. The schedule id comes from the caller's `session`, so it
  // overwrites the stored one, even with none.
  co_return co_await write_store(store, [&](sql::ConnectionPool& writer) {
    return blocking::record_usage_ledger(writer, session.id, session.schedule_id, report, is_compaction);
  });
}

}  // namespace zelvo::session
