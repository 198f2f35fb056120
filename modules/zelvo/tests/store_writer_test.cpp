// Writes go through one writer at a time while reads keep their own threads and connections: a
// read is answered while this process's writes wait for a lock another connection holds, and the
// writes land afterwards, all of them, in the order they were made.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using zelvo::config::ZelvoMode;
using zelvo_testing::HasValue;
namespace pt = zelvo_provider_types;

TEST(StoreWriter, ReadsAreAnsweredWhileWritesWaitForAnotherConnectionsLock) {
  TempDir dir;
  SessionStore store(dir.path());
  auto created = run_async(create_session(store, "/w", "busy", SessionType::User, ZelvoMode::Auto));
  ASSERT_THAT(created, HasValue());
  const auto id = created->id;
  ASSERT_THAT(run_async(add_message(store, id, pt::with_text(pt::new_user_message(), "before"))), HasValue());

  auto other = open_plain(store.database_path());
  ASSERT_TRUE(other->execute_script("BEGIN IMMEDIATE"));

  // More writes than the store has database threads and connections, all waiting for the lock.
  constexpr int kWrites = 10;
  boost::asio::io_context writes;
  std::atomic<int> failed{0};
  for (int i = 0; i < kWrites; ++i) {
    boost::asio::co_spawn(
        writes,
        [&, i]() -> boost::asio::awaitable<void> {
          auto m = pt::with_text(pt::new_user_message(), "write " + std::to_string(i));
          m.created = 1'700'000'000 + i;
          if (!co_await add_message(store, id, std::move(m))) ++failed;
        },
        boost::asio::detached);
  }
  std::thread writing([&] { writes.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // The lock is held for the store's whole 30-second busy time-out if need be; a read answers
  // well within that.
  for (const bool messages : {true, false}) {
    const auto start = std::chrono::steady_clock::now();
    auto read = run_async(get_session(store, id, messages));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "with messages: " << messages;
    ASSERT_THAT(read, HasValue());
    EXPECT_EQ(read->message_count, 1u);
  }

  ASSERT_TRUE(other->execute_script("COMMIT"));
  writing.join();
  EXPECT_EQ(failed.load(), 0);
  auto after = run_async(get_session(store, id, true));
  ASSERT_THAT(after, HasValue());
  std::vector<std::string> texts;
  for (const auto& m : *after->conversation) texts.push_back(pt::concat_text(m));
  std::vector<std::string> expected{"before"};
  for (int i = 0; i < kWrites; ++i) expected.push_back("write " + std::to_string(i));
  EXPECT_EQ(texts, expected);
}
