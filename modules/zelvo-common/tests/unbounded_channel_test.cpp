/*
 * Checks the channel that carries items from any number of senders to one receiver: order, waking
 * across threads, the end of the stream, closing, and the bounded variant. The stream ends once
 * all copies of the sender are gone, so the draining tests have to give up their own sender first.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "zelvo-common/unbounded_channel.hpp"

namespace asio = boost::asio;
using zelvo_common::make_unbounded_channel;

namespace {

// Runs the receiver until the stream ends and returns what arrived. If a sender stays alive,
// `receive` keeps waiting and the loop has no end to reach.
template <class T>
std::vector<T> drain(asio::io_context& io, zelvo_common::UnboundedReceiver<T>& rx) {
  std::vector<T> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto item = co_await rx.receive()) got.push_back(*item);
      },
      [](std::exception_ptr e) {
        // Rethrowing here carries a failure in the coroutine out of `io.run()` and into the test.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return got;
}

}  // namespace

TEST(UnboundedChannel, ItemsArriveInOrderAndTheStreamEndsWhenEverySenderIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<int>(io.get_executor());
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(tx.send(i));  // never waits, whatever the backlog
  auto copy = tx;
  EXPECT_TRUE(copy.send(1000));
  { auto gone = std::move(tx); }
  { auto gone = std::move(copy); }
  auto got = drain(io, rx);
  ASSERT_EQ(got.size(), 1001u);
  for (int i = 0; i <= 1000; ++i) EXPECT_EQ(got[i], i);
}

// A receiver that waits is woken by senders on other threads; per sender the order holds.
TEST(UnboundedChannel, SendersOnOtherThreadsWakeAWaitingReceiver) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<std::pair<int, int>>(io.get_executor());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread owns a copy of the sender, so the stream can't end until the last thread is done
    // with its copy.
    threads.emplace_back([sender = tx, t]() {
      for (int i = 0; i < 500; ++i) {
        sender.send({t, i});
        // The pauses let the receiver empty the queue and wait, so later sends have to wake it.
        if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  { auto gone = std::move(tx); }
  auto got = drain(io, rx);
  for (auto& th : threads) th.join();
  ASSERT_EQ(got.size(), 2000u);
  std::vector<int> next(4, 0);
  // Threads may interleave, but items from thread `t` must count 0, 1, 2 and so on, which
  // `next[t]` tracks.
  for (auto [t, i] : got) EXPECT_EQ(i, next[t]++);
}

TEST(UnboundedChannel, SendsAfterTheReceiverIsGoneAreDropped) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<std::string>(io.get_executor());
  EXPECT_TRUE(tx.send("kept until closed"));
  // Closing also discards what is queued: the item accepted above is no longer there to receive.
  rx.close();
  EXPECT_FALSE(tx.send("dropped"));
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

// A bounded queue drops what comes while it is full and takes items again once drained; a gone
// receiver is reported as closed, not as full.
TEST(UnboundedChannel, ABoundedQueueDropsWhileFull) {
  using Status = zelvo_common::UnboundedSender<int>::Status;
  asio::io_context io;
  auto [tx, rx] = zelvo_common::make_bounded_channel<int>(io.get_executor(), 2);
  EXPECT_EQ(tx.try_send(1), Status::Sent);
  EXPECT_EQ(tx.try_send(2), Status::Sent);
  EXPECT_EQ(tx.try_send(3), Status::Full);
  // `send` reports only that the item was dropped; `try_send` also says whether the queue was full
  // or closed.
  EXPECT_FALSE(tx.send(4));
  // Taking one item frees one of the two places, so 5 is accepted. 3 and 4 are lost, not held
  // back.
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(tx.try_send(5), Status::Sent);
  EXPECT_FALSE(tx.is_closed());
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(6), Status::Closed);
}
