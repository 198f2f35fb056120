/*
 * Measures how fast a stream of text deltas is merged into one reply, first from a stream that
 * makes its items on demand and then from one fed by a producer coroutine. Both send the given
 * count of assistant deltas and then one usage item without a message. Each iteration runs
 * collect_stream to its end on its own io_context. The completion handler keeps the length of the
 * merged text for DoNotOptimize after the loop.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "zelvo-provider-types/message_stream.hpp"

namespace {

namespace asio = boost::asio;
using namespace zelvo_provider_types;

MessageStreamItem text_delta(int i) {
  Message m;
  m.role = Role::Assistant;
  // The number wraps at 100, so delta 250 carries "token 50 " and an item stays at 8 or 9 bytes
  // however long the stream is.
  m.content.push_back(text_item("token " + std::to_string(i % 100) + " "));
  return StreamDelta{std::move(m), std::nullopt};
}

std::vector<MessageStreamItem> text_deltas(int count) {
  std::vector<MessageStreamItem> items;
  // One slot more than the deltas, for the usage item at the end.
  items.reserve(static_cast<std::size_t>(count) + 1);
  for (int i = 0; i < count; ++i) items.push_back(text_delta(i));
  ProviderUsage usage{.model = "bench-model"};
  usage.usage.output_tokens = count;
  items.push_back(StreamDelta{std::nullopt, usage});
  return items;
}

// Makes its deltas as it is read, as a reply parser does, so that the figure is the per-delta
// cost of collection rather than the cache misses of walking a prebuilt list.
class GeneratedDeltas final : public MessageStream {
 public:
  explicit GeneratedDeltas(int count) : count_(count) {}
  asio::awaitable<std::optional<MessageStreamItem>> next() override {
    if (next_ < count_) co_return text_delta(next_++);
    // The increment also happens on a mismatch. With count 2, the calls return text, text, usage
    // (next_ goes from 2 to 3), then nullopt from there on.
    if (next_++ == count_) {
      ProviderUsage usage{.model = "bench-model"};
      usage.usage.output_tokens = count_;
      co_return StreamDelta{std::nullopt, usage};
    }
    co_return std::nullopt;
  }

 private:
  int count_;
  int next_ = 0;
};

// Collecting a stream of text deltas: the merge itself plus one coroutine step per item.
void BM_CollectTextDeltas(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::size_t text_size = 0;
  for (auto _ : state) {
    asio::io_context io;
    asio::co_spawn(io, collect_stream(std::make_unique<GeneratedDeltas>(count)),
                   [&](std::exception_ptr, std::expected<ProviderReply, ProviderError> r) {
                     text_size = r ? concat_text(r->message).size() : 0;
                   });
    io.run();
  }
  benchmark::DoNotOptimize(text_size);
  state.SetItemsProcessed(state.iterations() * count);
  state.SetComplexityN(count);
}
BENCHMARK(BM_CollectTextDeltas)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN);

// The same deltas sent by a producer task through a channel-backed stream.
void BM_CollectTextDeltasThroughChannel(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::size_t text_size = 0;
  for (auto _ : state) {
    // The producer moves the items out, so each iteration needs a new list, built off the clock.
    state.PauseTiming();
    auto items = text_deltas(count);
    state.ResumeTiming();
    asio::io_context io;
    auto channel = MessageChannel::make(io.get_executor());
    // The sender and the items are passed as parameters, not captured, so the coroutine frame owns
    // them after the lambda object is gone.
    asio::co_spawn(
        io,
        [](MessageStreamSender sender, std::vector<MessageStreamItem> items) -> asio::awaitable<void> {
          for (auto& item : items) {
            if (!co_await sender.send(std::move(item))) co_return;
          }
        }(std::move(channel.sender), std::move(items)),
        asio::detached);
    asio::co_spawn(io, collect_stream(std::move(channel.stream)),
                   [&](std::exception_ptr, std::expected<ProviderReply, ProviderError> r) {
                     text_size = r ? concat_text(r->message).size() : 0;
                   });
    io.run();
  }
  benchmark::DoNotOptimize(text_size);
  state.SetItemsProcessed(state.iterations() * count);
  state.SetComplexityN(count);
}
BENCHMARK(BM_CollectTextDeltasThroughChannel)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN);

}  // namespace
