// Per-call writes of a turn on a real database file: recording one model call's usage in a
// session whose ledger already holds state.range(0) rows (the carried-forward check sums the
// session's ledger), setting one extension data entry, and merging a tool request's _meta when
// the request lies in the oldest of the 100 rows looked at. Commits sync to the disk.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench_database.hpp"
#include "zelvo/session/conversation_rewrite.hpp"
#include "zelvo/session/extension_data.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/sql/connection_pool.hpp"
#include "zelvo/session/usage_ledger.hpp"

namespace {

using namespace zelvo::session;

// A database holding the one session 's' that the benchmarks below write to. The base opens the
// pool before this constructor inserts the row. The benchmarks test pool before they go on, and
// they have to: fill dereferences it without a test of its own.
struct BenchSession : zelvo_bench::BenchDatabase {
  BenchSession() {
    if (pool) fill("INSERT INTO sessions (id, working_dir, provider_name) VALUES ('s', '/w', 'anthropic')", 1);
  }
  // Runs a statement without parameters `times` times in one transaction.
  bool fill(std::string_view statement, std::int64_t times) {
    auto c = pool->acquire();
    if (!c) return false;
    // A single transaction around the whole loop means a single commit, so filling 10,000 rows
    // does not pay for a disk sync per row.
    auto tx = sql::Transaction::begin_immediate(**c);
    if (!tx) return false;
    for (std::int64_t i = 0; i < times; ++i) {
      if (!tx->run(statement)) return false;
    }
    return tx->commit().has_value();
  }
};

// The ledger starts with state.range(0) rows and is not emptied between iterations, so what
// earlier iterations recorded stays in the session while later ones are timed.
void BM_RecordUsageLedger(benchmark::State& state) {
  BenchSession db;
  if (!db.pool) return state.SkipWithError("the database did not open");
  if (!db.fill("INSERT INTO usage_ledger (session_id, created_timestamp, input_tokens, output_tokens, total_tokens, "
               "cost) VALUES ('s', 1, 1000, 100, 1100, 0.01)",
               state.range(0))) {
    return state.SkipWithError("filling failed");
  }
  InferenceUsage report;
  report.model = "claude";
  report.usage = zelvo_provider_types::Usage{1000, 100, 1100, 500, 0};
  report.cost = 0.01;
  report.cost_source = zelvo_provider_types::CostSource::ProviderReported;
  for (auto _ : state) {
    auto r = blocking::record_usage_ledger(*db.pool, "s", std::nullopt, report, false);
    if (!r) return state.SkipWithError(r.error().display().c_str());
  }
}
BENCHMARK(BM_RecordUsageLedger)->Arg(0)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_SetExtensionValue(benchmark::State& state) {
  BenchSession db;
  if (!db.pool) return state.SkipWithError("the database did not open");
  const nlohmann::ordered_json todo{{"content", std::string(2'000, 'x')}};
  std::int64_t i = 0;
  for (auto _ : state) {
    // The remainder cycles the name through entry0 to entry19. From the twenty-first write on, the
    // call meets a name already written, so the content levels off at about 20 * 2,000 = 40,000
    // characters instead of growing with the iteration count.
    auto r = blocking::set_extension_value(*db.pool, "s", "entry" + std::to_string(i++ % 20), "v0", todo);
    if (!r) return state.SkipWithError(r.error().display().c_str());
  }
}
BENCHMARK(BM_SetExtensionValue)->Unit(benchmark::kMicrosecond);

void BM_UpdateRecentMessageContentOldestRow(benchmark::State& state) {
  BenchSession db;
  if (!db.pool) return state.SkipWithError("the database did not open");
  const std::string request =
      R"([{"type":"text","text":"running it"},{"type":"toolRequest","id":"target","toolCall":{"status":"success",)"
      R"("value":{"name":"shell","arguments":{"command":"ls -la"}}}}])";
  const std::string filler =
      R"([{"type":"toolRequest","id":"other","toolCall":{"status":"success","value":{"name":"shell",)"
      R"("arguments":{"command":"cat README.md"}}}}])";
  // The order of the two fills matters: all rows share created_timestamp 1, so only insertion
  // order makes the target the oldest. One target and 99 fillers give exactly 100 rows, which puts
  // it at the last place still looked at; another filler would push it out. The JSON is pasted
  // between single quotes in the SQL, so it must not contain one.
  if (!db.fill("INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json) "
               "VALUES ('m', 's', 'assistant', '" + request + "', 1, '{}')", 1) ||
      !db.fill("INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json) "
               "VALUES ('m', 's', 'assistant', '" + filler + "', 1, '{}')", 99)) {
    return state.SkipWithError("filling failed");
  }
  const nlohmann::ordered_json patch{{"zelvo.toolSummary.title", "Listing files"}};
  for (auto _ : state) {
    auto r = blocking::update_recent_message_content(*db.pool, "s", "target", patch);
    if (!r) return state.SkipWithError(r.error().display().c_str());
  }
}
BENCHMARK(BM_UpdateRecentMessageContentOldestRow)->Unit(benchmark::kMicrosecond);

}  // namespace
