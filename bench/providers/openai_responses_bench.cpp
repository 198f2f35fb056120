// Converting a streamed Responses API answer: 10,000 events (text deltas, a reasoning item and a
// function call, then the completion) through the line framing and the stream conversion.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "zelvo-provider-types/formats/openai_responses_stream.hpp"
#include "zelvo-provider-types/formats/response_lines.hpp"

namespace {

namespace asio = boost::asio;
using namespace zelvo_provider_types;

// Numbers the events from 0 to events - 1: the created event, the deltas, then two closing events.
// For 10,000 the deltas run from 1 to 9,997, which with the other three makes 10,000. Fewer than 3
// would repeat a sequence number, as the three fixed events are written regardless.
std::string sample_body(int events) {
  std::string body =
      "event: response.created\n"
      R"(data: {"type":"response.created","sequence_number":0,"response":{"id":"resp_1","object":"response",)"
      R"("created_at":1760000000,"status":"in_progress","model":"gpt-5-2025-08-07","output":[]}})"
      "\n\n";
  for (int i = 1; i < events - 2; ++i) {
    body += "event: response.output_text.delta\n";
    body += R"(data: {"type":"response.output_text.delta","sequence_number":)" + std::to_string(i) +
            R"(,"item_id":"msg_0123456789abcdef","output_index":1,"content_index":0,"delta":" word)" +
            std::to_string(i % 97) + R"(","logprobs":[],"obfuscation":"AbCdEfGh"})" + "\n\n";
  }
  // This event and the completion have no event line, unlike those before them, so their kind can
  // be read only from the type inside the JSON.
  body += R"(data: {"type":"response.output_item.done","sequence_number":)" + std::to_string(events - 2) +
          R"(,"output_index":2,"item":{"type":"function_call","id":"fc_1","status":"completed","call_id":"call_1",)"
          R"("name":"developer__shell","arguments":"{\"command\":\"ls -la\"}"}})"
          "\n\n";
  body += R"(data: {"type":"response.completed","sequence_number":)" + std::to_string(events - 1) +
          R"(,"response":{"id":"resp_1","object":"response","status":"completed","model":"gpt-5-2025-08-07",)"
          R"("output":[],"usage":{"input_tokens":1200,"output_tokens":9000,"total_tokens":10200,)"
          R"("input_tokens_details":{"cached_tokens":1024}}}})"
          "\n\ndata: [DONE]\n\n";
  return body;
}

// Plays the network: hands out the body in pieces of a fixed size that ignore line ends, so the
// framing has to join lines cut in two. A body of 10,000 bytes in pieces of 4,096 gives 4,096,
// 4,096 and 1,808, then an empty optional for the end.
class ChunksOf final : public ByteChunkSource {
 public:
  ChunksOf(const std::string& body, std::size_t size) : body_(body), size_(size) {}
  asio::awaitable<std::expected<std::optional<std::string>, ProviderError>> next() override {
    if (at_ >= body_.size()) co_return std::optional<std::string>();
    std::string chunk = body_.substr(at_, size_);
    // Advances by what was really taken, since substr shortens the last piece; the position
    // therefore lands exactly on the end. The size must not be 0, or the position would never
    // move.
    at_ += chunk.size();
    co_return std::optional<std::string>(std::move(chunk));
  }

 private:
  // Refers to the caller's string without copying it, so that string must outlive the source.
  const std::string& body_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void BM_ResponsesStream10kEvents(benchmark::State& state) {
  const std::string body = sample_body(10000);
  std::size_t items = 0;
  for (auto _ : state) {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The source is used up by one reading, so each pass makes a new one and gives up its
          // ownership; the body itself is shared by all passes.
          auto stream = responses_stream_to_messages(response_lines(std::make_unique<ChunksOf>(body, 4096)));
          for (;;) {
            auto item = co_await stream->next();
            if (!item) break;
            ++items;
          }
        },
        asio::detached);
    // Runs the coroutine to its end before the context and the captured references go out of
    // scope.
    io.run();
  }
  benchmark::DoNotOptimize(items);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  // kIsRate divides the total by the elapsed time: 20 iterations in 2 seconds would show 100,000
  // events per second.
  state.counters["events"] = benchmark::Counter(10000.0 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResponsesStream10kEvents)->Unit(benchmark::kMillisecond);

// Reads the JSON of a single delta event, with no line framing, coroutine or message conversion,
// to show how much of the streaming cost is parsing.
void BM_ResponsesEventRead(benchmark::State& state) {
  const std::string payload =
      R"({"type":"response.output_text.delta","sequence_number":17,"item_id":"msg_0123456789abcdef",)"
      R"("output_index":1,"content_index":0,"delta":" word","logprobs":[],"obfuscation":"AbCdEfGh"})";
  for (auto _ : state) benchmark::DoNotOptimize(parse_responses_stream_event(payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ResponsesEventRead);

}  // namespace
