// Reading a stored conversation of 10,000 messages (user text, assistant text with a tool call
// and its usage, tool results holding multi-line output) in two ways on the same rows: the bare
// SELECT that the session load runs, stepping through the rows and touching every column without
// decoding anything, and the session load itself (the session row and every message as a record).
// The ratio of the two is the cost of decoding. A third reads the session through the store, as
// its callers do, when the store keeps nothing of it yet.

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_database.hpp"
#include "testing/async_run.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/message_replacement.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/sql/connection_pool.hpp"

namespace {

using namespace zelvo::session;
using namespace zelvo_provider_types;

constexpr int kMessages = 10'000;

// A listing as a shell prints it: lines, tabs, quotes and a few non-ASCII names, so that stored
// text carries escapes.
std::string tool_output(int i) {
  std::string out;
  for (int line = 0; line < 12; ++line) {
    out += fmt::format("-rw-r--r--\t1 dev dev {:>6} Jan {:>2} 10:{:02} \"src/module_{}/file_{}.cpp\"\n",
                       (i * 37 + line * 101) % 90'000, line % 28 + 1, line * 4, i % 17, line);
  }
  out += "total: 12 files, café/naïve.txt skipped\n";
  return out;
}

std::vector<Message> stored_conversation() {
  std::vector<Message> out;
  out.reserve(kMessages);
  for (int i = 0; static_cast<int>(out.size()) < kMessages; ++i) {
    auto user = with_text(new_user_message(), fmt::format("Please list the sources of module {} and tell me which "
                                                          "file holds the parser, with a short reason.",
                                                          i % 17));
    user.created = 1'700'000'000 + i * 3;
    out.push_back(std::move(user));

    mcp::CallToolRequestParams params;
    params.name = "developer__shell";
    params.arguments = nlohmann::ordered_json{{"command", fmt::format("ls -l src/module_{}", i % 17)},
                                              {"timeout_secs", 30}};
    auto assistant = with_text(new_assistant_message(), "Let me list the directory first.");
    assistant = message_with_content(std::move(assistant),
                                     ToolRequest{fmt::format("call_{:08x}", i), params, std::nullopt, std::nullopt});
    assistant.metadata.usage = MessageUsage{1200 + i, 80, 1280 + i, 1000, 0, 0.0042, CostSource::Estimated, 950, 300,
                                            false};
    assistant.created = 1'700'000'001 + i * 3;
    out.push_back(std::move(assistant));

    mcp::CallToolResult result;
    result.content.push_back(mcp::TextContent{tool_output(i), {}, {}});
    auto response = message_with_content(new_user_message(),
                                         ToolResponse{fmt::format("call_{:08x}", i), result, std::nullopt});
    response.created = 1'700'000'002 + i * 3;
    out.push_back(std::move(response));
  }
  out.resize(kMessages);
  return out;
}

struct StoredSession : zelvo_bench::BenchDatabase {
  std::string id;
  bool ready = false;

  StoredSession() {
    if (!pool) return;
    auto session = blocking::create_session(*pool, dir, "bench", SessionType::User, zelvo::config::ZelvoMode::Auto);
    if (!session) return;
    id = session->id;
    ready = blocking::replace_messages(*pool, id, stored_conversation()).has_value();
  }
};

void BM_SelectConversationRows10k(benchmark::State& state) {
  StoredSession db;
  if (!db.ready) return state.SkipWithError("the database was not filled");
  auto connection = db.pool->acquire();
  if (!connection) return state.SkipWithError("no connection");
  // SQLite's own interface, compiled once: nothing of the store's layer on the way.
  sqlite3_stmt* stmt = nullptr;
  constexpr std::string_view kSelect =
      "SELECT role, content_json, created_timestamp, metadata_json, message_id FROM messages "
      "WHERE session_id = ? ORDER BY created_timestamp, id";
  if (sqlite3_prepare_v2((*connection)->handle(), kSelect.data(), static_cast<int>(kSelect.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return state.SkipWithError("prepare failed");
  }
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, db.id.data(), static_cast<int>(db.id.size()), SQLITE_STATIC);
    std::size_t bytes = 0;
    std::int64_t times = 0;
    int rows = 0;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int column : {0, 1, 3, 4}) {
        const unsigned char* text = sqlite3_column_text(stmt, column);
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
        benchmark::DoNotOptimize(text);
      }
      times += sqlite3_column_int64(stmt, 2);
      ++rows;
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE || rows != kMessages) {
      sqlite3_finalize(stmt);
      return state.SkipWithError("the rows did not read");
    }
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(times);
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_SelectConversationRows10k)->Unit(benchmark::kMillisecond);

void BM_LoadSession10k(benchmark::State& state) {
  StoredSession db;
  if (!db.ready) return state.SkipWithError("the database was not filled");
  for (auto _ : state) {
    auto session = blocking::get_session(*db.pool, db.id, true);
    if (!session) return state.SkipWithError(session.error().display().c_str());
    if (!session->conversation || session->conversation->size() != static_cast<std::size_t>(kMessages)) {
      return state.SkipWithError("wrong message count");
    }
    benchmark::DoNotOptimize(session);
    state.PauseTiming();
    session = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_LoadSession10k)->Unit(benchmark::kMillisecond);

void BM_StoreFirstRead10k(benchmark::State& state) {
  StoredSession db;
  if (!db.ready) return state.SkipWithError("the database was not filled");
  auto other = sql::Connection::open(store_connection_options(db.store->database_path()));
  if (!other) return state.SkipWithError("no connection");
  for (auto _ : state) {
    state.PauseTiming();
    // A commit of another connection: the store drops what it keeps, so the read below loads.
    auto touch = (*other)->prepare("UPDATE sessions SET name = name WHERE id = ?");
    if (!touch || !touch->bind(1, db.id).run()) return state.SkipWithError("the session row was not touched");
    state.ResumeTiming();
    auto session = zelvo_testing::run_async(get_session(*db.store, db.id, true));
    if (!session) return state.SkipWithError(session.error().display().c_str());
    if (!session->conversation || session->conversation->size() != static_cast<std::size_t>(kMessages)) {
      return state.SkipWithError("wrong message count");
    }
    benchmark::DoNotOptimize(session);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_StoreFirstRead10k)->Unit(benchmark::kMillisecond);

}  // namespace
