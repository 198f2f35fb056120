// Listing sessions from a database of 10,000 sessions with 10 messages each (100,000 messages):
// the first page of 50 (the listing asked for one extra row, then the counts of the page), a
// page deep in the listing reached by its keyset position, the snippets of a page alone, the
// first page with its last-message snippets through the asynchronous page operation, a keyword search that has to look at the
// text of every message, and the whole listing without a limit.

#include <benchmark/benchmark.h>

#include <vector>

#include <fmt/format.h>

#include "bench_database.hpp"
#include "testing/async_run.hpp"
#include "zelvo/session/last_message_snippet.hpp"
#include "zelvo/session/session_list_page.hpp"
#include "zelvo/session/session_listing.hpp"
#include "zelvo/session/sql/connection_pool.hpp"

namespace {

using namespace zelvo::session;
using zelvo_bench::BenchDatabase;

constexpr int kSessions = 10'000;
constexpr int kMessagesPerSession = 10;
constexpr std::int64_t kPage = 50;

// Built once for all the listing benchmarks.
void fill(BenchDatabase& d) {
    if (!d.pool) return;
    auto c = d.pool->acquire();
    if (!c) return;
    auto filled = (*c)->execute_script(fmt::format(
        "BEGIN IMMEDIATE;"
        "INSERT INTO sessions (id, working_dir, session_type, updated_at) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
        "SELECT printf('20240101_%d', i), '/w', CASE WHEN i % 10 = 0 THEN 'acp' ELSE 'user' END, "
        "datetime(1704067200 + i * 60, 'unixepoch') FROM n;"
        "INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json) "
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} * {1} - 1) "
        "SELECT 'm' || i, printf('20240101_%d', i / {1} + 1), CASE WHEN i % 2 = 0 THEN 'user' ELSE 'assistant' END, "
        "json_array(json_object('type', 'text', 'text', 'Message ' || i || ' of a conversation about deploying "
        "services, with a few more words of text so that the rows have a realistic size' || "
        "CASE WHEN i % 20011 = 0 THEN ' needle' ELSE '' END)), "
        // Newest messages spread over the sessions out of their id order; some times in milliseconds.
        "CASE WHEN i % 7 = 0 THEN (1704067200 + ((i * 7919) % 1000000)) * 1000 ELSE 1704067200 + ((i * 7919) % 1000000) END, "
        "'{{\"userVisible\":true,\"agentVisible\":true}}' FROM n;"
        "COMMIT;",
        kSessions, kMessagesPerSession));
    if (!filled) d.pool.reset();
}

BenchDatabase& filled_database() {
  static BenchDatabase db;
  static const bool filled = (fill(db), true);
  (void)filled;
  return db;
}

SessionListQuery page_query() {
  SessionListQuery q;
  q.limit = kPage + 1;
  return q;
}

void run_listing(benchmark::State& state, const SessionListQuery& query) {
  auto& db = filled_database();
  if (!db.pool) return state.SkipWithError("the database could not be filled");
  for (auto _ : state) {
    auto listed = blocking::list_sessions(*db.pool, query);
    if (!listed) return state.SkipWithError(listed.error().display().c_str());
    benchmark::DoNotOptimize(listed);
  }
}

void BM_ListFirstPage(benchmark::State& state) { run_listing(state, page_query()); }
BENCHMARK(BM_ListFirstPage)->Unit(benchmark::kMillisecond);

// state.range(0): sessions listed before the page.
void BM_ListPageByPosition(benchmark::State& state) {
  auto& db = filled_database();
  if (!db.pool) return state.SkipWithError("the database could not be filled");
  SessionListQuery before;
  before.limit = state.range(0);
  auto earlier = blocking::list_sessions(*db.pool, before);
  if (!earlier || earlier->empty()) return state.SkipWithError("no earlier sessions");
  auto query = page_query();
  query.position = position_after(earlier->back());
  run_listing(state, query);
}
BENCHMARK(BM_ListPageByPosition)->Arg(50)->Arg(5'000)->Arg(9'900)->Unit(benchmark::kMillisecond);

void BM_ListFirstPageWithSnippets(benchmark::State& state) {
  auto& db = filled_database();
  if (!db.pool) return state.SkipWithError("the database could not be filled");
  for (auto _ : state) {
    SessionPageRequest request;
    request.limit = kPage;
    request.include_last_message_snippet = true;
    auto page = zelvo_testing::run_async(list_sessions_page(*db.store, std::move(request)));
    if (!page) return state.SkipWithError(page.error().display().c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListFirstPageWithSnippets)->Unit(benchmark::kMillisecond);

void BM_SnippetsOfAPage(benchmark::State& state) {
  auto& db = filled_database();
  if (!db.pool) return state.SkipWithError("the database could not be filled");
  auto page = blocking::list_sessions(*db.pool, page_query());
  if (!page) return state.SkipWithError("no page");
  std::vector<std::string> ids;
  for (const auto& s : *page) ids.push_back(s.id);
  for (auto _ : state) {
    auto snippets = blocking::fetch_last_message_snippets(*db.pool, ids);
    if (!snippets) return state.SkipWithError(snippets.error().display().c_str());
    benchmark::DoNotOptimize(snippets);
  }
}
BENCHMARK(BM_SnippetsOfAPage)->Unit(benchmark::kMillisecond);

void BM_KeywordSearch100kMessages(benchmark::State& state) {
  auto query = page_query();
  query.keyword = "NEEDLE";
  run_listing(state, query);
}
BENCHMARK(BM_KeywordSearch100kMessages)->Unit(benchmark::kMillisecond);

void BM_ListAllUnlimited(benchmark::State& state) { run_listing(state, SessionListQuery{}); }
BENCHMARK(BM_ListAllUnlimited)->Unit(benchmark::kMillisecond);

}  // namespace
