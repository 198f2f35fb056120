/*
 * Tests how shell output goes out live as numbered notifications, first by driving the batcher
 * directly, then through whole collections fed from real pipes. There, bytes written by a test
 * pass through the collection, which fills the ShellTexts and sends lines into a bounded channel
 * the test reads back. The order matters: start the collection, write, close the write ends so
 * that it sees the end of its input, wait for its end, then drain the notifications and finish the
 * texts. The tests of a requested stop and of a failed read keep a write end open, so that end of
 * input cannot be what ends them.
 */
#include "zelvo/agents/platform_extensions/developer/live_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/async_run.hpp"
#include "testing/run_io.hpp"
#include "testing/temp_dir.hpp"

namespace zelvo::developer {
namespace {

using namespace std::chrono_literals;
using zelvo_testing::run_io;
using zelvo_testing::TempDir;

constexpr auto Out = ShellOutputStream::Stdout;
constexpr auto Err = ShellOutputStream::Stderr;

struct Channel {
  explicit Channel(std::size_t capacity = 1000) : Channel(std::nullopt, capacity) {}
  // A channel whose receiver waits on `ex` (the test's own context when none).
  Channel(std::optional<boost::asio::any_io_executor> ex, std::size_t capacity) {
    auto [s, r] = zelvo_common::make_bounded_channel<zelvo_mcp::ServerNotification>(ex.value_or(io.get_executor()), capacity);
    sender.emplace(std::move(s));
    receiver.emplace(std::move(r));
  }
  // Takes what is queued right now and returns without waiting, so a test must first make sure
  // that the sending is over. A notification that cannot be read fails the test and is left out of
  // the result, which then is shorter than what was sent.
  std::vector<ShellOutputNotificationParams> drain() {
    std::vector<ShellOutputNotificationParams> out;
    while (auto n = receiver->try_receive()) {
      EXPECT_EQ(n->method, "zelvo/developer_shell_output");
      // Absent params are passed on as JSON null, so that the reader reports them instead of the
      // test reading an empty optional.
      auto params = read_shell_output_notification(n->params.value_or(nullptr));
      EXPECT_TRUE(params.has_value()) << (params ? "" : params.error());
      if (params) out.push_back(std::move(*params));
    }
    return out;
  }
  // Declared before the two ends, so it exists when the constructor asks it for an executor and is
  // destroyed after them. When an executor is passed in, the Channel must go while that executor's
  // context still lives, which is why the pipe tests reset theirs inside the coroutine.
  boost::asio::io_context io;
  std::optional<zelvo_mcp::NotificationSender> sender;
  std::optional<zelvo_mcp::NotificationReceiver> receiver;
};

TEST(LiveOutputBatcher, FirstLineAtOnceThenBatchesMergingLinesOfOneStream) {
  Channel channel;
  LiveOutputBatcher batcher(*channel.sender);
  // The result tells whether this push sent something. The first line does not wait for a batch,
  // and its carriage return is gone from the text that arrives.
  EXPECT_TRUE(push_live_line(batcher, Out, "a\r"));
  // These three stay pending. "b" and "c" are neighbours on one stream and become one chunk, while
  // "d" changes the stream and opens a second chunk, so the order between the streams survives.
  for (auto [stream, line] : {std::pair{Err, "b"}, std::pair{Err, "c"}, std::pair{Out, "d"}}) {
    EXPECT_FALSE(push_live_line(batcher, stream, line));
  }
  flush_live_output(batcher);
  flush_live_output(batcher);  // nothing pending: nothing sent
  auto sent = channel.drain();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0], (ShellOutputNotificationParams{1, {{Out, "a\n"}}, false}));
  EXPECT_EQ(sent[1], (ShellOutputNotificationParams{2, {{Err, "b\nc\n"}, {Out, "d\n"}}, false}));
  // Each line counts its bytes without the carriage return, plus one.
  EXPECT_EQ(batcher.total_bytes, 8U);
}

// With lines of 1 KiB the first goes alone and 15 batches of 16 follow, which makes 241 lines. The
// 15 lines up to the 256th are still pending when the budget stops the batcher, so they go out
// then, followed by the mark: 18 notifications from 17 pushes that reported a send.
TEST(LiveOutputBatcher, SendsEvery16KiBAndStopsAtTheBudget) {
  Channel channel;
  LiveOutputBatcher batcher(*channel.sender);
  const std::string line(1023, 'x');  // 1 KiB with its line feed
  std::size_t sends = 0;
  // Adds one for each push that returned true. 300 lines are more than the budget takes, so the
  // last pushes meet a batcher that has already stopped.
  for (int i = 0; i < 300; ++i) sends += push_live_line(batcher, Out, line);
  auto sent = channel.drain();
  ASSERT_FALSE(sent.empty());
  // The stop sends what was pending and then the truncated mark: one notification more than the
  // pushes that reported a send.
  EXPECT_EQ(sent.size(), sends + 1);
  // The first line alone, then 16 lines a time, until 256 lines filled the budget.
  EXPECT_EQ(sent[0].chunks.at(0).output.size(), 1024U);
  EXPECT_EQ(sent[1].chunks.at(0).output.size(), 16U * 1024);
  std::size_t live = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Numbers start at 1 and have no gaps here, because the channel has room for everything.
    EXPECT_EQ(sent[i].sequence, i + 1);
    for (const auto& chunk : sent[i].chunks) live += chunk.output.size();
  }
  EXPECT_EQ(live, kLiveOutputBudget);
  // The truncated mark carries no chunks and takes a number of its own, the last one.
  EXPECT_EQ(sent.back(), (ShellOutputNotificationParams{sent.size(), {}, true}));
  EXPECT_TRUE(batcher.stopped);
  // After the stop a line is neither sent nor kept as pending.
  EXPECT_FALSE(push_live_line(batcher, Out, "after"));
  EXPECT_TRUE(channel.drain().empty());
}

TEST(LiveOutputBatcher, AFullChannelDropsButUsesTheNumber) {
  // Room for one notification: "one" fills it and stays there until the first drain.
  Channel channel(1);
  LiveOutputBatcher batcher(*channel.sender);
  EXPECT_TRUE(push_live_line(batcher, Out, "one"));
  // False because "two" is pending, not because the channel is full; the drop happens in the flush
  // below.
  EXPECT_FALSE(push_live_line(batcher, Out, "two"));
  flush_live_output(batcher);  // the channel is full: dropped
  auto first = channel.drain();
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].sequence, 1U);
  EXPECT_FALSE(push_live_line(batcher, Out, "three"));
  flush_live_output(batcher);
  auto second = channel.drain();
  ASSERT_EQ(second.size(), 1U);
  // The dropped notification had used number 2, so this one is 3 and a receiver can see the gap.
  // The text "two" is not sent again with it.
  EXPECT_EQ(second[0], (ShellOutputNotificationParams{3, {{Out, "three\n"}}, false}));
}

TEST(ShellOutputNotification, ReadsKeysInAnyOrderAndRequiresThemAll) {
  // The keys are in another order than to_json writes them, and "extra" is ignored. Writing the
  // result back gives the fixed order and leaves the unknown key out.
  auto read = read_shell_output_notification(nlohmann::ordered_json::parse(
      R"({"truncated":false,"extra":1,"chunks":[{"output":"x\n","stream":"stderr"}],"sequence":4})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (ShellOutputNotificationParams{4, {{Err, "x\n"}}, false}));
  EXPECT_EQ(to_json(*read).dump(), R"({"sequence":4,"chunks":[{"stream":"stderr","output":"x\n"}],"truncated":false})");
  // In turn: no "truncated", a stream name that does not exist, and a chunk without "output".
  for (const char* bad : {R"({"sequence":1,"chunks":[]})", R"({"sequence":1,"truncated":true,"chunks":[{"stream":"x","output":""}]})",
                          R"({"sequence":1,"truncated":true,"chunks":[{"stream":"stdout"}]})"}) {
    EXPECT_FALSE(read_shell_output_notification(nlohmann::ordered_json::parse(bad)).has_value()) << bad;
  }
}

// Two pipes the test writes to, read by collect_shell_output.
struct Pipes {
  Pipes() {
    int a[2];
    int b[2];
    EXPECT_EQ(::pipe2(a, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(b, O_CLOEXEC), 0);
    // Index 0 of a pipe is its read end and index 1 its write end. The read ends are later moved
    // into the collection, while the write ends stay here so that a test decides when the input
    // ends.
    out_read = platform::UniqueFd(a[0]);
    out_write = platform::UniqueFd(a[1]);
    err_read = platform::UniqueFd(b[0]);
    err_write = platform::UniqueFd(b[1]);
  }
  // Blocks while the pipe is full. A text larger than the pipe must therefore be written from
  // another thread when the collection runs on the caller's own, or neither would get on. A failed
  // write fails the test and leaves the rest unwritten.
  static void write(const platform::UniqueFd& fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  platform::UniqueFd out_read, out_write, err_read, err_write;
};

using Done = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<CollectionEnd>)>;

// Starts the collection; its end arrives on the returned channel.
std::shared_ptr<Done> start_collection(boost::asio::any_io_executor ex, Pipes& pipes, std::shared_ptr<ShellTexts> texts,
                                       std::optional<zelvo_mcp::NotificationSender> live) {
  // Room for one value lets the handler leave the end here even when nobody is receiving yet, so a
  // collection that finishes early is not missed.
  auto done = std::make_shared<Done>(ex, 1);
  boost::asio::co_spawn(ex,
                        collect_shell_output(std::move(pipes.out_read), std::move(pipes.err_read), std::move(texts),
                                             std::move(live)),
                        [done](std::exception_ptr, CollectionEnd end) {
                          // The handler holds its own reference to the channel, which keeps it
                          // alive until the collection has ended, whatever the caller does with
                          // the returned pointer.
                          done->try_send(boost::system::error_code{}, std::make_shared<CollectionEnd>(std::move(end)));
                        });
  return done;
}

// The next notification, or none after two seconds.
boost::asio::awaitable<std::optional<zelvo_mcp::ServerNotification>> next_notification(
    zelvo_mcp::NotificationReceiver& receiver) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The timer races the receive, and whichever completes first cancels the other. Index 1 is the
  // timer, so a missing notification becomes an empty result instead of a test that hangs.
  boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, 2s);
  auto got = co_await (receiver.receive() || limit.async_wait(boost::asio::use_awaitable));
  if (got.index() == 1) co_return std::nullopt;
  co_return std::get<0>(got);
}

TEST(CollectShellOutput, TheFirstLineGoesOutAtOnceAndTheRestFollowsInBatches) {
  TempDir dir;
  // Lives outside the coroutine but is filled inside it, since the executor is known only there.
  std::optional<Channel> channel_box;
  std::vector<ShellOutputNotificationParams> later;
  Pipes pipes;
  auto texts = std::make_shared<ShellTexts>(dir.path());
  std::string rest;
  for (int i = 1; i < 100; ++i) rest += "line " + std::to_string(i) + "\n";
  run_io([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    auto& channel = channel_box.emplace(ex, 1000);
    auto done = start_collection(ex, pipes, texts, *channel.sender);
    // The collection has its own sender by now; this drops the one the test still held.
    channel.sender.reset();
    Pipes::write(pipes.out_write, "line 0\n");
    // The write end stays open: the first line must come without waiting for more.
    auto first = co_await next_notification(*channel.receiver);
    // An ASSERT would need a plain return, which a coroutine does not allow. The check is
    // therefore an EXPECT with an if around the code that depends on it.
    EXPECT_TRUE(first.has_value());
    if (first) {
      EXPECT_EQ(*read_shell_output_notification(*first->params), (ShellOutputNotificationParams{1, {{Out, "line 0\n"}}, false}));
    }
    Pipes::write(pipes.out_write, rest);
    Pipes::write(pipes.err_write, "oops\r\nno line feed");
    // Both write ends must be closed: while one is open its stream has not ended, and the wait
    // below would not return.
    pipes.out_write.reset();
    pipes.err_write.reset();
    auto ended = co_await done->async_receive(boost::asio::use_awaitable);
    EXPECT_EQ(ended->error, std::nullopt);
    EXPECT_FALSE(ended->stopped);
    // Drained after the end has arrived, so the last batches are already in the channel.
    later = channel.drain();
    channel_box.reset();
  });
  ASSERT_FALSE(later.empty());
  std::string live_out;
  std::string live_err;
  for (std::size_t i = 0; i < later.size(); ++i) {
    EXPECT_EQ(later[i].sequence, i + 2);
    EXPECT_FALSE(later[i].truncated);
    for (const auto& chunk : later[i].chunks) (chunk.stream == Out ? live_out : live_err) += chunk.output;
  }
  EXPECT_EQ(live_out, rest);
  // Live output drops the carriage return and ends the last line with a line feed.
  EXPECT_EQ(live_err, "oops\nno line feed\n");
  // The texts keep the carriage return and add no line feed.
  auto out = zelvo_testing::run_async(texts->stdout_text.finish("stdout-0"));
  auto err = zelvo_testing::run_async(texts->stderr_text.finish("stderr-0"));
  auto combined = zelvo_testing::run_async(texts->combined.finish("output-0"));
  // Finishing leaves out the line feed that ends the text, hence the rest without its last byte.
  EXPECT_EQ(out->text, "line 0\n" + rest.substr(0, rest.size() - 1));
  EXPECT_EQ(err->text, "oops\r\nno line feed");
  // Lines of the two streams stay whole in the combined text.
  EXPECT_EQ(combined->text.size(), out->text.size() + err->text.size() + 1);
  // The order in which the two pipes are read is not fixed, so the size and the unbroken stderr
  // lines are checked, not the whole text. The one extra byte is the line feed between the
  // streams' lines.
  EXPECT_NE(combined->text.find("oops\r\nno line feed"), std::string::npos);
}

TEST(CollectShellOutput, LiveOutputStopsAtTheBudgetWhileTheTextsKeepEverything) {
  TempDir dir;
  std::optional<Channel> channel_box;
  std::vector<ShellOutputNotificationParams> later;
  Pipes pipes;
  auto texts = std::make_shared<ShellTexts>(dir.path());
  // One line far over the budget, then short ones.
  const std::string big(600 * 1024, 'b');
  run_io([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    auto& channel = channel_box.emplace(ex, 1000);
    auto done = start_collection(ex, pipes, texts, *channel.sender);
    channel.sender.reset();
    Pipes::write(pipes.out_write, "start\n");
    auto first = co_await next_notification(*channel.receiver);
    EXPECT_TRUE(first.has_value());
    // The pipe holds less than the line: the reader must keep up while the test writes.
    std::thread writer([&] {
      Pipes::write(pipes.out_write, big + "\nafter\n");
      pipes.out_write.reset();
    });
    pipes.err_write.reset();
    auto ended = co_await done->async_receive(boost::asio::use_awaitable);
    // Joining here does not hold up the reader: the collection has ended, which needed the end of
    // stdout, and that came after the writer's last byte.
    writer.join();
    EXPECT_EQ(ended->error, std::nullopt);
    EXPECT_FALSE(ended->stopped);
    later = channel.drain();
    channel_box.reset();
  });
  ASSERT_EQ(later.size(), 1U);
  // Nothing was pending, so the stop sends just the mark, as number 2. No part of the long line
  // goes out, and "after" comes too late.
  EXPECT_EQ(later[0], (ShellOutputNotificationParams{2, {}, true}));
  auto out = zelvo_testing::run_async(texts->stdout_text.finish("stdout-0"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(zelvo_testing::read_file(dir.path() / "stdout-0"), "start\n" + big + "\nafter");
  // "\nafter" is 6 bytes, so the rest of the tail is filled from the end of the long line.
  EXPECT_EQ(out->text, std::string(kTailBytes - 6, 'b') + "\nafter");
}

TEST(CollectShellOutput, WithoutASenderTheTextsAreTheSame) {
  TempDir dir;
  Pipes pipes;
  auto texts = std::make_shared<ShellTexts>(dir.path());
  run_io([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    auto done = start_collection(ex, pipes, texts, std::nullopt);
    Pipes::write(pipes.out_write, "a\n\nb\n");
    // The first two bytes of a three-byte character, cut off by the end of the stream. Together
    // they become one replacement character.
    Pipes::write(pipes.err_write, "\xE2\x82");
    pipes.out_write.reset();
    pipes.err_write.reset();
    co_await done->async_receive(boost::asio::use_awaitable);
  });
  EXPECT_EQ(zelvo_testing::run_async(texts->stdout_text.finish("s"))->text, "a\n\nb");
  EXPECT_EQ(zelvo_testing::run_async(texts->stderr_text.finish("e"))->text, "\xEF\xBF\xBD");
  // Holds for both orders of the streams: 4 bytes of stdout, 3 of stderr and one line feed between
  // them make 8.
  EXPECT_EQ(texts->combined.size(), std::string("a\n\nb\n\xEF\xBF\xBD").size());
}

// An unfinished line that has grown long enters the combined text before its line feed arrives.
// From then on lines of the other stream are held back until it ends, so that they do not split
// it.
TEST(CollectShellOutput, ALongLineTakesItsPlaceAndLinesOfTheOtherStreamFollowIt) {
  TempDir dir;
  Pipes pipes;
  auto texts = std::make_shared<ShellTexts>(dir.path());
  const std::string big(300 * 1024, 'L');
  run_io([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    auto done = start_collection(ex, pipes, texts, std::nullopt);
    Pipes::write(pipes.err_write, "before\n");
    // Wait until the first line is in, so that it comes first.
    boost::asio::steady_timer poll(ex);
    // Gives up after 400 waits of 5 ms, about two seconds, so a failure shows in the checks below
    // and not as a hang.
    for (int i = 0; i < 400 && texts->combined.size() == 0; ++i) {
      poll.expires_after(5ms);
      co_await poll.async_wait(boost::asio::use_awaitable);
    }
    std::thread writer([&] { Pipes::write(pipes.out_write, big); });
    // The writer is done once the collection has read it all (joining earlier would hold up the
    // reading it waits for).
    for (int i = 0; i < 2000 && texts->stdout_text.size() < big.size(); ++i) {
      poll.expires_after(5ms);
      co_await poll.async_wait(boost::asio::use_awaitable);
    }
    writer.join();
    // The long line is open and already in the combined text: these follow it.
    Pipes::write(pipes.err_write, "during 1\nduring 2\n");
    // stderr has been given 7 + 9 + 9 = 25 bytes. The line feed at the very end is not counted
    // until something follows it, so 24 means that both lines are in.
    for (int i = 0; i < 400 && texts->stderr_text.size() < 24; ++i) {
      poll.expires_after(5ms);
      co_await poll.async_wait(boost::asio::use_awaitable);
    }
    // "END" completes the long line and lets the two held lines follow; "next" comes after them.
    Pipes::write(pipes.out_write, "END\nnext\n");
    pipes.out_write.reset();
    pipes.err_write.reset();
    co_await done->async_receive(boost::asio::use_awaitable);
  });
  auto combined = zelvo_testing::run_async(texts->combined.finish("output-0"));
  ASSERT_TRUE(combined.has_value());
  EXPECT_EQ(zelvo_testing::read_file(dir.path() / "output-0"), "before\n" + big + "END\nduring 1\nduring 2\nnext");
}

TEST(CollectShellOutput, AStoppedCollectionEndsAndSendsNothingMore) {
  TempDir dir;
  std::optional<Channel> channel_box;
  std::vector<ShellOutputNotificationParams> sent;
  std::vector<ShellOutputNotificationParams> before_stop;
  Pipes pipes;
  auto texts = std::make_shared<ShellTexts>(dir.path());
  auto stop = std::make_shared<CollectionStop>();
  run_io([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    auto& channel = channel_box.emplace(ex, 1000);
    auto done = std::make_shared<Done>(ex, 1);
    boost::asio::co_spawn(ex,
                          collect_shell_output(std::move(pipes.out_read), std::move(pipes.err_read), texts,
                                               std::move(*channel.sender), stop),
                          [done](std::exception_ptr, CollectionEnd end) {
                            done->try_send(boost::system::error_code{}, std::make_shared<CollectionEnd>(std::move(end)));
                          });
    // The sender was moved into the collection, so this clears what is left of it here.
    channel.sender.reset();
    Pipes::write(pipes.out_write, "one\n");
    auto first = co_await next_notification(*channel.receiver);
    EXPECT_TRUE(first.has_value());
    Pipes::write(pipes.out_write, "two\n");
    // "one\ntwo" without its last line feed is 7 bytes. Waiting for them makes sure that "two" was
    // read before the stop is requested.
    for (int i = 0; i < 400 && texts->stdout_text.size() < 7; ++i) {
      boost::asio::steady_timer poll(ex, 5ms);
      co_await poll.async_wait(boost::asio::use_awaitable);
    }
    // What was sent so far; "two" is still pending unless a tick came first.
    before_stop = channel.drain();
    // The write ends stay open: only the stop ends the collection.
    stop->request();
    auto ended = co_await done->async_receive(boost::asio::use_awaitable);
    EXPECT_TRUE(ended->stopped);
    EXPECT_EQ(ended->error, std::nullopt);
    sent = channel.drain();
    channel_box.reset();
  });
  // A stopped collection sends nothing more, not even what was pending.
  EXPECT_TRUE(sent.empty());
  std::size_t lines_before = 0;
  for (const auto& n : before_stop) lines_before += n.chunks.size();
  // At most "two" can be among these, if a tick sent it before the drain.
  EXPECT_LE(lines_before, 1U);
  // The stop affects what is sent: "two" stays in the text even if it never went out live.
  EXPECT_EQ(texts->stdout_text.size(), 7U);
}

TEST(CollectShellOutput, AFailedReadEndsTheCollectionWithItsError) {
  TempDir dir;
  Pipes pipes;
  auto texts = std::make_shared<ShellTexts>(dir.path());
  std::shared_ptr<CollectionEnd> end;
  run_io([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    auto done = std::make_shared<Done>(ex, 1);
    // A write end cannot be read: the read fails at once, and the other stream stops with it.
    boost::asio::co_spawn(ex,
                          collect_shell_output(std::move(pipes.out_write), std::move(pipes.err_read), texts,
                                               std::nullopt),
                          [done](std::exception_ptr, CollectionEnd ended) {
                            done->try_send(boost::system::error_code{}, std::make_shared<CollectionEnd>(std::move(ended)));
                          });
    end = co_await done->async_receive(boost::asio::use_awaitable);
  });
  ASSERT_NE(end, nullptr);
  // A failed read is told apart from a requested stop: the error is set and the flag is not.
  EXPECT_FALSE(end->stopped);
  ASSERT_TRUE(end->error.has_value());
  EXPECT_EQ(*end->error, std::error_code(EBADF, std::system_category()).message());
}

}  // namespace
}  // namespace zelvo::developer
