/*
 * Exercises a GuestStore, which keeps a page and its policy text under a nonce, for lookup,
 * expiry, eviction, replacement and concurrent use. The helpers run the store's coroutines to
 * completion, so a test reads as a plain sequence of stores and fetches. Where age matters, the
 * store gets a ManualClock and the test moves time between calls; the last two tests use the
 * default clock. Expiry happens during store and fetch calls, so a size is read after the call
 * that should have cleaned up.
 */
#include "zelvo/acp/mcp_app_proxy/guest_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "testing/async_run.hpp"

using namespace zelvo::acp;
using namespace std::chrono_literals;
using zelvo_testing::run_async;

namespace {

// A clock that moves only when the test moves it.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // The returned function reads this object through its pointer, so the clock must outlive the
  // store and stay at its address. Tests therefore declare the clock before the store.
  GuestClock clock() {
    return [this] { return now; };
  }
};

std::optional<GuestEntry> fetch(GuestStore& store, std::string nonce) { return run_async(store.fetch(std::move(nonce))); }
void store_page(GuestStore& store, std::string nonce, std::string html, std::string csp = "") {
  run_async(store.store(std::move(nonce), std::move(html), std::move(csp)));
}

}  // namespace

TEST(GuestStore, AStoredPageCanBeFetchedAgainAndAgain) {
  ManualClock time;
  GuestStore store(time.clock());
  store_page(store, "n1", "<p>one</p>", "default-src 'none'");
  for (int i = 0; i < 2; ++i) {
    const auto entry = fetch(store, "n1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->html, "<p>one</p>");
    EXPECT_EQ(entry->csp, "default-src 'none'");
    EXPECT_EQ(entry->created_at, time.now);
  }
  EXPECT_FALSE(fetch(store, "N1")) << "nonces match exactly";
  EXPECT_FALSE(fetch(store, ""));
}

TEST(GuestStore, AnEntryExpiresAtExactlyItsLifetime) {
  // The lifetime is half open: an entry aged 300 s less 1 ns is still served, and one aged exactly
  // 300 s is gone. The two cases around the limit catch a comparison that is off by equality.
  const std::pair<std::chrono::steady_clock::duration, bool> cases[] = {
      {0s, true}, {299s, true}, {300s - 1ns, true}, {300s, false}, {301s, false}, {24h, false},
  };
  for (const auto& [age, live] : cases) {
    ManualClock time;
    GuestStore store(time.clock());
    store_page(store, "n", "page");
    time.now += age;
    EXPECT_EQ(fetch(store, "n").has_value(), live) << age.count();
    EXPECT_EQ(run_async(store.size()), live ? 1u : 0u) << "a fetch drops what has expired";
  }
}

TEST(GuestStore, AFullStoreMakesRoomByDroppingTheOldestEntry) {
  ManualClock time;
  GuestStore store(time.clock());
  for (std::size_t i = 0; i < MAX_GUEST_ENTRIES; ++i) {
    store_page(store, "n" + std::to_string(i), "page " + std::to_string(i));
    // One second between stores gives each entry its own creation time, which makes n0 the single
    // oldest. After the loop n0 is 64 s old, far from expiry, so only the size limit can remove
    // it.
    time.now += 1s;
  }
  ASSERT_EQ(run_async(store.size()), MAX_GUEST_ENTRIES);
  store_page(store, "newest", "page 64");
  EXPECT_EQ(run_async(store.size()), MAX_GUEST_ENTRIES);
  EXPECT_FALSE(fetch(store, "n0"));
  for (std::size_t i = 1; i < MAX_GUEST_ENTRIES; ++i) {
    const auto entry = fetch(store, "n" + std::to_string(i));
    ASSERT_TRUE(entry) << i;
    EXPECT_EQ(entry->html, "page " + std::to_string(i));
  }
  EXPECT_TRUE(fetch(store, "newest"));
}

TEST(GuestStore, ExpiredEntriesGoBeforeTheStoreCountsItselfFull) {
  ManualClock time;
  GuestStore store(time.clock());
  for (std::size_t i = 0; i < MAX_GUEST_ENTRIES; ++i) {
    store_page(store, "n" + std::to_string(i), "page");
    time.now += 1s;
  }
  // Entries n0 to n10 are now 300 s old or older.
  time.now = time.now - 64s + GUEST_CONTENT_TTL + 10s;
  // This store call triggers the cleanup. The clock now stands 310 s after the start and entry i
  // was stored at i seconds, so n10 is 300 s old and goes, while n11 is 299 s old and stays. That
  // leaves 64 - 11 + 1 = 54 entries.
  store_page(store, "late", "page");
  EXPECT_EQ(run_async(store.size()), MAX_GUEST_ENTRIES - 11 + 1);
  EXPECT_FALSE(fetch(store, "n10"));
  EXPECT_TRUE(fetch(store, "n11")) << "the oldest live entry stays while there is room";
}

TEST(GuestStore, StoringUnderAHeldNonceReplacesItsEntry) {
  ManualClock time;
  GuestStore store(time.clock());
  store_page(store, "n", "first", "a");
  time.now += 250s;
  store_page(store, "n", "second");
  EXPECT_EQ(run_async(store.size()), 1u);
  // The first entry would now be 350 s old and expired; the replacement is only 100 s old.
  time.now += 100s;
  const auto entry = fetch(store, "n");
  ASSERT_TRUE(entry) << "the replacement starts a lifetime of its own";
  EXPECT_EQ(entry->html, "second");
  EXPECT_EQ(entry->csp, "");
}

TEST(GuestStore, ByDefaultTheStoreUsesTheMonotonicClock) {
  GuestStore store;
  const auto before = std::chrono::steady_clock::now();
  store_page(store, "n", "page");
  const auto entry = fetch(store, "n");
  ASSERT_TRUE(entry);
  EXPECT_GE(entry->created_at, before);
  EXPECT_LE(entry->created_at, std::chrono::steady_clock::now());
}

TEST(GuestStore, ConcurrentStoresAndFetchesKeepTheBound) {
  GuestStore store;
  boost::asio::thread_pool pool(4);
  std::atomic<int> found{0};
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    auto task = [&store, &found, i]() -> boost::asio::awaitable<void> {
      const std::string nonce = "n" + std::to_string(i);
      co_await store.store(nonce, "page " + std::to_string(i), "");
      const auto entry = co_await store.fetch(nonce);
      if (entry && entry->html == "page " + std::to_string(i)) ++found;
    };
    // The callable itself is handed over, not the result of calling it, so co_spawn keeps the
    // captures alive for as long as the coroutine runs.
    boost::asio::co_spawn(pool, task, boost::asio::detached);
  }
  pool.join();
  EXPECT_EQ(run_async(store.size()), MAX_GUEST_ENTRIES);
  // Nonces are unique and nothing grows old enough to expire, so an entry still held at the end
  // was never removed. The task that stored it must have found it, which gives at least one hit
  // per held entry. Other tasks may lose theirs to eviction before they fetch.
  EXPECT_GE(found.load(), static_cast<int>(MAX_GUEST_ENTRIES));
}
