/*
 * Tests how a message stream is folded into one reply and how streams are fed. A stream item is
 * either a pair of optional message and optional usage or an error, and next() gives no item once
 * the stream has ended. The first part feeds fixed lists of items to collect_stream and checks
 * merging, usage and failure. The second part uses MessageChannel, whose sender and stream halves
 * may live in different coroutines or threads: releasing the sender ends the stream after its
 * buffered items, and releasing the stream makes further sends return false.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/clock.hpp"
#include "testing/async_run.hpp"
#include "zelvo-provider-types/message_stream.hpp"

using namespace zelvo_provider_types;
using zelvo_testing::run_async;
namespace asio = boost::asio;

namespace {

MessageContent txt(std::string text) { return TextContent{std::move(text), std::nullopt, std::nullopt}; }
MessageContent txt_for(std::vector<Role> audience, std::string text) {
  return TextContent{std::move(text), std::nullopt, mcp::Annotations{std::move(audience), std::nullopt, std::nullopt}};
}
// Annotations present, but without an audience.
MessageContent txt_prio(std::string text) {
  return TextContent{std::move(text), std::nullopt, mcp::Annotations{std::nullopt, 0.5, std::nullopt}};
}
// The default empty signature stands for one that has not arrived yet, which is what lets a later
// delta supply it.
MessageContent think(std::string thinking, std::string signature = "") {
  return ThinkingContent{std::move(thinking), std::move(signature)};
}
MessageContent redacted(std::string data) { return RedactedThinkingContent{std::move(data)}; }

Message delta(std::vector<MessageContent> content) {
  Message m;
  m.role = Role::Assistant;
  m.content = std::move(content);
  return m;
}

// Always carries a message, even for an empty content list. That differs from a pair whose message
// is absent, which the usage tests write as an empty first member.
MessageStreamItem msg_item(std::vector<MessageContent> content) { return StreamDelta{delta(std::move(content)), {}}; }
// g++ 12 miscompiles braced temporaries inside a co_await expression (the callee gets a
// bitwise copy); coroutines build their items as named values first.
MessageStreamItem text_item_of(std::string text) { return msg_item({txt(std::move(text))}); }

ProviderUsage usage_of(std::string model, int input) {
  ProviderUsage u;
  u.model = std::move(model);
  u.usage.input_tokens = input;
  return u;
}

// Takes the items by value and moves them into the stream, and runs the coroutine to its end, so a
// test can treat collecting as an ordinary call.
std::expected<ProviderReply, ProviderError> collect(std::vector<MessageStreamItem> items) {
  return run_async(collect_stream(message_stream_of(std::move(items))));
}

}  // namespace

TEST(CollectStream, MergesDeltas) {
  struct Case {
    const char* name;
    std::vector<std::vector<MessageContent>> deltas;
    std::vector<MessageContent> expected;
  };
  // New text joins the last collected item when both have the same audience. Thinking joins only
  // if it is the sole item of its delta and its signature does not conflict. With x, then y signed
  // s, then z signed t, the first two give xy signed s; t differs from s, so z starts a new item.
  // The first message is taken as it is, so its own a and b are not joined.
  const Case cases[] = {
      {"text deltas join without separator", {{txt("a")}, {txt("b")}, {txt("c")}}, {txt("abc")}},
      {"an audience after none stays apart", {{txt("a")}, {txt_for({Role::User}, "b")}},
       {txt("a"), txt_for({Role::User}, "b")}},
      {"annotations without audience count as none", {{txt("a")}, {txt_prio("b")}, {txt("c")}}, {txt("abc")}},
      {"equal audiences join", {{txt_for({Role::Assistant}, "a")}, {txt_for({Role::Assistant}, "b")}},
       {txt_for({Role::Assistant}, "ab")}},
      {"different audience lists stay apart", {{txt_for({Role::User}, "a")}, {txt_for({Role::User, Role::Assistant}, "b")}},
       {txt_for({Role::User}, "a"), txt_for({Role::User, Role::Assistant}, "b")}},
      {"several items of one delta each compare with the last", {{txt("a")}, {txt("b"), txt("c")}}, {txt("abc")}},
      {"the first message is kept whole", {{txt("a"), txt("b")}}, {txt("a"), txt("b")}},
      {"text after another kind is appended", {{redacted("r")}, {txt("a")}, {txt("b")}}, {redacted("r"), txt("ab")}},
      {"thinking continues, the signature arrives late", {{think("x")}, {think("y", "s")}}, {think("xy", "s")}},
      {"the same signature continues", {{think("x", "s")}, {think("y", "s")}}, {think("xy", "s")}},
      {"an empty signature after a signed item starts a new item", {{think("x", "s")}, {think("y")}},
       {think("x", "s"), think("y")}},
      {"another signature starts a new item", {{think("x")}, {think("y", "s")}, {think("z", "t")}},
       {think("xy", "s"), think("z", "t")}},
      {"thinking that arrives with other items is appended", {{think("a")}, {think("b"), txt("c")}},
       {think("a"), think("b"), txt("c")}},
      {"thinking after text is appended", {{txt("a")}, {think("b")}}, {txt("a"), think("b")}},
      {"other kinds are always appended", {{redacted("r")}, {redacted("s")}}, {redacted("r"), redacted("s")}},
      {"an empty delta changes nothing", {{txt("a")}, {}, {txt("b")}}, {txt("ab")}},
  };
  for (const auto& c : cases) {
    std::vector<MessageStreamItem> items;
    // The deltas are copied out of the constant table. The empty one becomes a message without
    // content and must neither add an item nor break the run of text around it.
    for (const auto& d : c.deltas) items.push_back(msg_item(d));
    auto reply = collect(std::move(items));
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->message.content, c.expected) << c.name;
  }
}

// Later messages contribute their content and nothing else. The second one differs in id, role,
// time and metadata, and its text still joins the first, so the differing role does not keep them
// apart.
TEST(CollectStream, KeepsTheFirstMessageRecordAndDropsLaterOnes) {
  Message first = delta({txt("a")});
  first.id = "m1";
  first.created = 111;
  first.metadata.user_visible = false;
  Message second = delta({txt("b")});
  second.id = "m2";
  second.role = Role::User;
  second.created = 222;
  second.metadata.steer = true;
  auto reply = collect({StreamDelta{first, {}}, StreamDelta{second, {}}});
  ASSERT_TRUE(reply);
  Message expected = first;
  expected.content = {txt("ab")};
  EXPECT_EQ(reply->message, expected);
}

TEST(CollectStream, UsageCases) {
  // Two usage records: the last one wins, nothing is added up.
  auto two = collect({StreamDelta{delta({txt("a")}), usage_of("m-1", 10)}, StreamDelta{{}, usage_of("m-2", 20)}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->usage, usage_of("m-2", 20));

  // A message without usage gets the placeholder.
  auto none = collect({msg_item({txt("a")})});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->usage.model, "unknown");
  EXPECT_EQ(none->usage.usage, Usage{});
  EXPECT_FALSE(none->usage.cost || none->usage.cost_source || none->usage.request_id || none->usage.details);

  // Usage alone: a new, empty assistant message.
  const auto before = platform::unix_seconds_now();
  auto only = collect({StreamDelta{{}, usage_of("m", 5)}});
  ASSERT_TRUE(only);
  EXPECT_EQ(only->usage, usage_of("m", 5));
  EXPECT_EQ(only->message.role, Role::Assistant);
  EXPECT_FALSE(only->message.id);
  EXPECT_TRUE(only->message.content.empty());
  EXPECT_EQ(only->message.metadata, MessageMetadata{});
  EXPECT_GE(only->message.created, before);
  EXPECT_LE(only->message.created, platform::unix_seconds_now());
}

// A stream that ends with neither message nor usage is an error and not an empty reply. Usage
// alone is enough to avoid it, as the test before shows.
TEST(CollectStream, EmptyStreamFails) {
  auto r = collect({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ProviderError::execution_error("Stream yielded no message"));
  EXPECT_EQ(r.error().to_string(), "Execution error: Stream yielded no message");
}

namespace {

// Counts how far it was read and whether it was released.
class ProbeStream final : public MessageStream {
 public:
  // The counters belong to the test and are reached through pointers, because collecting destroys
  // the stream and the results are read afterwards. They must outlive it.
  ProbeStream(std::vector<MessageStreamItem> items, int* reads, bool* released)
      : items_(std::move(items)), reads_(reads), released_(released) {}
  ~ProbeStream() override { *released_ = true; }
  asio::awaitable<std::optional<MessageStreamItem>> next() override {
    // Counts before looking for the end, so a read that finds nothing left is counted as well. The
    // position does not move past the end, and further reads keep reporting it.
    ++*reads_;
    if (next_ == items_.size()) co_return std::nullopt;
    co_return items_[next_++];
  }

 private:
  std::vector<MessageStreamItem> items_;
  std::size_t next_ = 0;
  int* reads_;
  bool* released_;
};

}  // namespace

TEST(CollectStream, FailureEndsTheCollectionAtOnce) {
  int reads = 0;
  bool released = false;
  std::vector<MessageStreamItem> items{msg_item({txt("partial")}), StreamDelta{{}, usage_of("m", 1)},
                                       std::unexpected(ProviderError::network_error("reset")),
                                       msg_item({txt("never read")})};
  auto r = run_async(collect_stream(std::make_unique<ProbeStream>(std::move(items), &reads, &released)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ProviderError::network_error("reset"));
  // The partial text, the usage and the error make three reads. A fourth would mean that
  // collecting went on after the failure, and what was gathered before it is not returned.
  EXPECT_EQ(reads, 3);
  EXPECT_TRUE(released);
}

TEST(MessageStream, SingleMessageStreamYieldsOnePairThenEnds) {
  Message m = delta({txt("whole")});
  auto items = run_async([&]() -> asio::awaitable<std::vector<std::optional<MessageStreamItem>>> {
    auto s = single_message_stream(m, usage_of("m", 3));
    std::vector<std::optional<MessageStreamItem>> out;
    // Reads once more than needed to see the end, which shows that the end is lasting and that the
    // pair is not handed out again.
    for (int i = 0; i < 3; ++i) out.push_back(co_await s->next());
    co_return out;
  }());
  ASSERT_EQ(items.size(), 3u);
  ASSERT_TRUE(items[0] && items[0]->has_value());
  EXPECT_EQ(**items[0], (StreamDelta{m, usage_of("m", 3)}));
  EXPECT_FALSE(items[1]);
  EXPECT_FALSE(items[2]);
}

// --- channel-backed streams ----------------------------------------------------------------------

namespace {

// Owns the sender by value, so it is released with the coroutine, and that release is what ends
// the stream for the reader. The flag is set at the very end, so it stays false if a text is
// refused on the way.
asio::awaitable<void> produce_texts(MessageStreamSender sender, int count, bool* all_sent) {
  for (int i = 0; i < count; ++i) {
    auto item = text_item_of(std::to_string(i) + ",");
    // A refused send means that nobody reads any more, so producing further items would be
    // pointless.
    if (!co_await sender.send(std::move(item))) co_return;
  }
  // Sent last and carrying the count, so the reader's usage also shows that the final item came
  // through.
  MessageStreamItem usage = StreamDelta{{}, usage_of("m", count)};
  co_await sender.send(std::move(usage));
  *all_sent = true;
}

// Builds the text that the joined deltas must equal: a count of 3 gives "0,1,2,". A lost, repeated
// or swapped item would change it.
std::string numbers_text(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += std::to_string(i) + ",";
  return s;
}

}  // namespace

TEST(MessageChannel, DeliversEverythingInOrderThroughASmallBuffer) {
  bool all_sent = false;
  auto reply = run_async([&]() -> asio::awaitable<std::expected<ProviderReply, ProviderError>> {
    auto ex = co_await asio::this_coro::executor;
    // With room for 2 items and 201 to send, the producer has to wait for the reader again and
    // again, so both must take turns on the same executor.
    auto channel = MessageChannel::make(ex, 2);
    // The sender must be moved away. If it stayed in the local channel, the stream would not end
    // and collecting would wait forever.
    asio::co_spawn(ex, produce_texts(std::move(channel.sender), 200, &all_sent), asio::detached);
    co_return co_await collect_stream(std::move(channel.stream));
  }());
  EXPECT_TRUE(all_sent);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message.content, std::vector<MessageContent>{txt(numbers_text(200))});
  EXPECT_EQ(reply->usage, usage_of("m", 200));
}

TEST(MessageChannel, ProducerOnOtherThreads) {
  asio::thread_pool pool(3);
  bool all_sent = false;
  constexpr int kCount = 5000;
  auto reply = run_async([&]() -> asio::awaitable<std::expected<ProviderReply, ProviderError>> {
    // The channel lives on the pool's executor while the collecting coroutine is run by run_async,
    // so sends and reads cross threads.
    auto channel = MessageChannel::make(pool.get_executor(), 8);
    asio::co_spawn(pool, produce_texts(std::move(channel.sender), kCount, &all_sent), asio::detached);
    co_return co_await collect_stream(std::move(channel.stream));
  }());
  // The flag is written by a pool thread. Joining first makes sure that the producer has finished
  // and that its write is visible before the test reads it.
  pool.join();
  EXPECT_TRUE(all_sent);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message.content, std::vector<MessageContent>{txt(numbers_text(kCount))});
}

TEST(MessageChannel, EndsAfterBufferedItemsWhenTheSenderGoes) {
  // The buffer is full when the sender goes, so the end cannot be queued behind the items.
  auto got = run_async([&]() -> asio::awaitable<std::vector<std::optional<MessageStreamItem>>> {
    auto ex = co_await asio::this_coro::executor;
    auto channel = MessageChannel::make(ex, 2);
    {
      // Moves the sender into this inner scope so that it is destroyed at the closing brace,
      // before the first read.
      auto sender = std::move(channel.sender);
      EXPECT_TRUE(co_await sender.send(text_item_of("a")));
      EXPECT_TRUE(co_await sender.send(text_item_of("b")));
    }
    std::vector<std::optional<MessageStreamItem>> out;
    for (int i = 0; i < 4; ++i) out.push_back(co_await channel.stream->next());
    co_return out;
  }());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], std::optional<MessageStreamItem>(msg_item({txt("a")})));
  EXPECT_EQ(got[1], std::optional<MessageStreamItem>(msg_item({txt("b")})));
  EXPECT_FALSE(got[2]);
  EXPECT_FALSE(got[3]);
}

TEST(MessageChannel, FinishWhileTheReaderWaits) {
  auto got = run_async([&]() -> asio::awaitable<std::optional<MessageStreamItem>> {
    auto ex = co_await asio::this_coro::executor;
    auto channel = MessageChannel::make(ex, 4);
    // The lambda captures nothing and takes the sender as a parameter, which is moved into the
    // coroutine's own state. It therefore does not matter that the lambda object is gone before
    // the coroutine finishes.
    asio::co_spawn(
        ex,
        [](MessageStreamSender sender) -> asio::awaitable<void> {
          MessageStreamItem failure = std::unexpected(ProviderError::server_error("x"));
          co_await sender.send(std::move(failure));
          // An error is delivered like any other item and does not close the channel; finishing
          // does. Afterwards sends are refused although the sender still exists, and the reader
          // gets the end after the error.
          sender.finish();
          EXPECT_FALSE(co_await sender.send(text_item_of("after finish")));
        }(std::move(channel.sender)),
        asio::detached);
    auto first = co_await channel.stream->next();
    EXPECT_EQ(first, std::optional<MessageStreamItem>(std::unexpected(ProviderError::server_error("x"))));
    co_return co_await channel.stream->next();
  }());
  EXPECT_FALSE(got);
}

TEST(MessageChannel, ReleasingTheStreamStopsTheProducer) {
  // A context of its own lets the test advance the producer in steps and look at the counters
  // between them.
  asio::io_context io;
  auto channel = MessageChannel::make(io.get_executor(), 1);
  int accepted = 0;
  bool refused = false;
  // Named, so that the captures outlive the coroutine.
  auto producer = [&](MessageStreamSender sender) -> asio::awaitable<void> {
    while (co_await sender.send(text_item_of("x"))) ++accepted;
    refused = true;
    EXPECT_FALSE(co_await sender.send(text_item_of("y")));
  };
  asio::co_spawn(io, producer(std::move(channel.sender)), asio::detached);
  io.poll();  // the producer fills the buffer and waits
  EXPECT_EQ(accepted, 1);
  EXPECT_FALSE(refused);
  // The first item took the only place, so the second send is still waiting here. Dropping the
  // stream must wake it with a refusal; otherwise the producer would stay suspended and its loop
  // would not end.
  channel.stream.reset();
  io.run();
  EXPECT_TRUE(refused);
  // The item that was waiting does not count as accepted, so the number stays at the one that
  // found room in the buffer.
  EXPECT_EQ(accepted, 1);
}
