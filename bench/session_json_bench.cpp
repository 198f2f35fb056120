/*
 * Times writing a session with a long conversation as indented JSON, and reading one back from
 * compact JSON. Both benchmarks get their session from the same builder and prepare it ahead of
 * the timed loop, so building the messages does not count towards either figure.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "zelvo/session/session_json.hpp"

#include "testing/conversations/sample_conversation.hpp"

namespace {

using namespace zelvo::session;

// A session exported with its whole conversation, as the desktop export and the diagnostics
// report write it.
Session exported_session(int messages) {
  Session s;
  s.id = "20250314_1";
  s.working_dir = "/home/ana/projects/demo";
  s.name = "Benchmark session";
  s.created_at = zelvo_common::UtcDateTime{std::chrono::sys_seconds(std::chrono::seconds(1741944600)), 250'000'000};
  s.updated_at = s.created_at;
  s.extension_data = {{"todo.v0", nlohmann::ordered_json{{"items", {"a", "b"}}}}};
  s.conversation = zelvo_testing::sample_conversation(messages);
  // Agrees with the conversation set above, because sample_conversation returns exactly the number
  // of messages asked for.
  s.message_count = static_cast<std::uint64_t>(messages);
  s.system_prompt_extras = {{"style", "terse"}};
  return s;
}

void BM_WriteSessionExport(benchmark::State& state) {
  auto session = exported_session(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = serialize_session(session, SessionStyle::IndentedJson);
    if (!text) state.SkipWithError(text.error().c_str());
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  // The size of one export, not a sum: bytes is overwritten in each iteration.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteSessionExport)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ReadSessionImport(benchmark::State& state) {
  // Serialized once, outside the loop. The compact style keeps indentation out of the bytes on
  // which the parser's throughput is counted.
  auto text = serialize_session(exported_session(static_cast<int>(state.range(0))), SessionStyle::CompactJson).value();
  for (auto _ : state) {
    auto session = parse_session_json(text);
    if (!session) state.SkipWithError(session.error().c_str());
    benchmark::DoNotOptimize(session);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadSessionImport)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
