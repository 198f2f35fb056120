// Server-sent-event parsing of a streamed chat-completions reply: about 1 MB of small events
// (text deltas a token or two long, a tool call in fragments, usage, [DONE]) fed to the
// incremental parser in the pieces a network delivers: TCP segments, curl's 16 KiB buffer, and
// one piece per event as a server writes them. Also a Responses API stream, whose events carry
// an event line each.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "testing/model_service_double.hpp"
#include "zelvo-http/sse.hpp"

namespace {

namespace chat = zelvo_testing::chat;
namespace responses = zelvo_testing::responses;

std::vector<std::string> words() {
  return {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", ".", " It", "'s",
          " a", " fine", " day", " for", " parsing", " streams", ",", " isn't", " it", "?", "\n", " ✓"};
}

// The events of one long chat-completions answer, about `size` bytes in all.
std::vector<std::string> chat_events(std::size_t size) {
  chat::StreamScript script;
  script.tool_calls = {{"call_1", "read_file", R"({"path":"/home/user/project/src/main.cpp","limit":400})", 6}};
  script.usage = zelvo_testing::TokenUsage{12000, 900, 8000};
  const auto w = words();
  std::size_t bytes = 0;
  for (std::size_t i = 0; bytes < size; ++i) {
    script.text.push_back(w[i % w.size()]);
    bytes += zelvo_testing::sse_data(chat::text_delta(script.text.back())).size();
  }
  return script.events();
}

std::vector<std::string> responses_events(std::size_t size) {
  responses::StreamScript script;
  script.usage = {12000, 900, 8000};
  const auto w = words();
  std::size_t bytes = 0;
  for (std::size_t i = 0; bytes < size; ++i) {
    script.text.push_back(w[i % w.size()]);
    bytes += 160 + script.text.back().size();
  }
  return script.events();
}

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

std::vector<std::string> cut(const std::string& body, std::size_t piece) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < body.size(); at += piece) out.push_back(body.substr(at, piece));
  return out;
}

void feed_all(benchmark::State& state, const std::vector<std::string>& pieces) {
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  std::vector<zelvo_http::SseEvent> events;
  std::size_t count = 0;
  for (auto _ : state) {
    zelvo_http::SseParser parser;
    for (const auto& p : pieces) {
      parser.feed(p, events);
      count += events.size();
      events.clear();
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["events"] = static_cast<double>(count) / static_cast<double>(state.iterations());
}

constexpr std::size_t kStreamBytes = 1 << 20;

// Pieces of state.range(0) bytes.
void BM_SseChatStreamPieces(benchmark::State& state) {
  feed_all(state, cut(join(chat_events(kStreamBytes)), static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_SseChatStreamPieces)->Arg(1448)->Arg(16384)->Unit(benchmark::kMillisecond);

void BM_SseChatStreamPerEvent(benchmark::State& state) { feed_all(state, chat_events(kStreamBytes)); }
BENCHMARK(BM_SseChatStreamPerEvent)->Unit(benchmark::kMillisecond);

void BM_SseResponsesStreamPieces(benchmark::State& state) {
  feed_all(state, cut(join(responses_events(kStreamBytes)), static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_SseResponsesStreamPieces)->Arg(1448)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace
