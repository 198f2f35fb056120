// The session database on a real file: opening an existing database (probe, version check and
// the empty migration transaction on the setup connection), creating a session (one immediate
// transaction whose insert computes the identifier), replacing a conversation of 10,000
// messages (one transaction: a delete and one insert per message), appending 10,000 messages one
// at a time as turns do (one transaction each), and reading a session of 10,000 messages with its
// conversation and with its counts only. Commits sync to the disk, so the write figures depend on
// the file system under the temporary directory.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "bench_database.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/message_replacement.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/sql/connection_pool.hpp"
#include "bench_database.hpp"

namespace {

using namespace zelvo::session;

using zelvo_bench::BenchDatabase;

void BM_OpenExistingDatabase(benchmark::State& state) {
  BenchDatabase db;
  if (!db.pool) return state.SkipWithError("the database did not open");
  for (auto _ : state) {
    SessionStore store(db.dir);
    auto opened = open_session_store(store);
    if (!opened) return state.SkipWithError(opened.error().display().c_str());
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenExistingDatabase)->Unit(benchmark::kMicrosecond);

// state.range(0): sessions of earlier dates already stored (100 a day).
void BM_CreateSession(benchmark::State& state) {
  BenchDatabase db;
  if (!db.pool) return state.SkipWithError("the database did not open");
  {
    auto c = db.pool->acquire();
    if (!c) return state.SkipWithError("no connection");
    auto tx = sql::Transaction::begin_immediate(**c);
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      auto insert = tx->prepare("INSERT INTO sessions (id, working_dir) VALUES (?, '/w')");
      insert->bind(1, fmt::format("2019{:04}_{}", 101 + i / 100, i % 100 + 1));
      if (!insert->run()) return state.SkipWithError("filling failed");
    }
    if (!tx->commit()) return state.SkipWithError("filling failed");
  }
  for (auto _ : state) {
    auto s = blocking::create_session(*db.pool, db.dir, "CLI Session", SessionType::User, zelvo::config::ZelvoMode::Auto);
    if (!s) return state.SkipWithError(s.error().display().c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CreateSession)->Arg(0)->Arg(10'000)->Unit(benchmark::kMicrosecond);

std::vector<zelvo_provider_types::Message> long_conversation() {
  std::vector<zelvo_provider_types::Message> conversation;
  conversation.reserve(10'000);
  for (int i = 0; i < 10'000; ++i) {
    auto m = i % 2 == 0 ? zelvo_provider_types::new_user_message() : zelvo_provider_types::new_assistant_message();
    m = zelvo_provider_types::with_text(std::move(m), fmt::format("message {} of a long conversation, with a few words "
                                                                  "of text in it so that rows have a realistic size",
                                                                  i));
    m.created = 1'700'000'000 + i;
    // Half carry an id; the others get one made up on each write.
    if (i % 2 == 0) m.id = fmt::format("m{}", i);
    conversation.push_back(std::move(m));
  }
  return conversation;
}

void BM_ReplaceConversation10k(benchmark::State& state) {
  BenchDatabase db;
  if (!db.pool) return state.SkipWithError("the database did not open");
  auto session = blocking::create_session(*db.pool, db.dir, "bench", SessionType::User, zelvo::config::ZelvoMode::Auto);
  if (!session) return state.SkipWithError("no session");
  const auto conversation = long_conversation();
  for (auto _ : state) {
    auto r = blocking::replace_messages(*db.pool, session->id, conversation);
    if (!r) return state.SkipWithError(r.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_ReplaceConversation10k)->Unit(benchmark::kMillisecond);

// One iteration appends a whole 10,000-message conversation to a fresh session, message by
// message; the time per message is the iteration time divided by 10,000.
void BM_AppendMessages10k(benchmark::State& state) {
  BenchDatabase db;
  if (!db.pool) return state.SkipWithError("the database did not open");
  const auto conversation = long_conversation();
  for (auto _ : state) {
    state.PauseTiming();
    auto session = blocking::create_session(*db.pool, db.dir, "bench", SessionType::User, zelvo::config::ZelvoMode::Auto);
    if (!session) return state.SkipWithError("no session");
    state.ResumeTiming();
    for (const auto& message : conversation) {
      auto r = blocking::add_message(*db.pool, session->id, message);
      if (!r) return state.SkipWithError(r.error().display().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_AppendMessages10k)->Unit(benchmark::kMillisecond)->Iterations(2);

// state.range(0): 1 reads the conversation, 0 only the count and the newest time.
void BM_GetSession10k(benchmark::State& state) {
  BenchDatabase db;
  if (!db.pool) return state.SkipWithError("the database did not open");
  auto session = blocking::create_session(*db.pool, db.dir, "bench", SessionType::User, zelvo::config::ZelvoMode::Auto);
  if (!session) return state.SkipWithError("no session");
  if (!blocking::replace_messages(*db.pool, session->id, long_conversation())) return state.SkipWithError("filling failed");
  const bool with_messages = state.range(0) != 0;
  for (auto _ : state) {
    auto read = blocking::get_session(*db.pool, session->id, with_messages);
    if (!read) return state.SkipWithError(read.error().display().c_str());
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_GetSession10k)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
