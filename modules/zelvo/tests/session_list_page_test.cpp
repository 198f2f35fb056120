/*
 * Checks that listing sessions page by page gives the same sessions in the same order as one whole
 * listing, that `next` is there only while more sessions follow, and that snippets are read only
 * when asked for. Each test fills its own store through the ListingStore helpers and runs its
 * requests to completion. To go on, a test copies `next` into `position` and keeps the same
 * filters and limit, because the position holds only an id and a time.
 */
#include <gtest/gtest.h>

#include <random>

#include "testing/core/listing_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/session/session_list_page.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using zelvo_testing::HasValue;

namespace {

struct Pages : ListingStore {
  StoreResult<SessionPage> page(SessionPageRequest request) {
    return run_async(list_sessions_page(store, std::move(request)));
  }

  // Every page from the start, following `next`; stops after 1000 pages as a guard.
  std::vector<std::string> walk(SessionPageRequest request) {
    std::vector<std::string> ids;
    for (int pages = 0; pages < 1000; ++pages) {
      auto p = page(request);
      EXPECT_THAT(p, HasValue());
      if (!p) break;
      EXPECT_LE(p->sessions.size(), request.limit);
      for (const auto& s : p->sessions) ids.push_back(s.id);
      // The last page may be short, so the walk leaves before checking that a page with `next` is
      // full.
      if (!p->next) break;
      EXPECT_EQ(p->sessions.size(), request.limit);
      request.position = p->next;
    }
    return ids;
  }

  // Makes the snippet statement fail while the listing still works.
  void break_snippets() { run("ALTER TABLE messages RENAME COLUMN content_json TO body"); }
};

}  // namespace

TEST(SessionListPage, ZeroLimitOrNoTypesGiveAnEmptyPage) {
  Pages t;
  t.add_session("a");
  SessionPageRequest zero;
  SessionPageRequest no_types;
  // The limit is above zero here, so only the empty type list can empty this page.
  no_types.limit = 10;
  no_types.session_types = std::vector<SessionType>{};
  for (const auto& request : {zero, no_types}) {
    auto p = t.page(request);
    ASSERT_THAT(p, HasValue());
    EXPECT_TRUE(p->sessions.empty());
    EXPECT_FALSE(p->next);
  }
}

TEST(SessionListPage, NextIsPresentExactlyWhenMoreSessionsFollow) {
  Pages t;
  t.add_session("old", "2024-01-01 00:00:00");  // no message: its update time is its sort time
  t.add_session("new");
  t.add_text("new", 1'800'000'000, "hi");
  t.add_session("mid");
  t.add_text("mid", 1'750'000'000'000, "hi");  // milliseconds

  // The limit equals the number of sessions: the page is full and still has no `next`, so a full
  // page alone is no sign of more.
  SessionPageRequest all;
  all.limit = 3;
  auto whole = t.page(all);
  ASSERT_THAT(whole, HasValue());
  EXPECT_EQ(whole->sessions.size(), 3u);
  EXPECT_FALSE(whole->next);

  struct Case {
    std::uint64_t limit;
    SessionListPosition next;
  };
  // `next` names the last session on the page with its sort time. With limit 2 the page holds new
  // and mid, and mid's 1'750'000'000'000 ms become 2025-06-15T15:06:40Z.
  const Case cases[] = {
      {1, {"new", *zelvo_common::parse_rfc3339("2027-01-15T08:00:00Z")}},
      {2, {"mid", *zelvo_common::parse_rfc3339("2025-06-15T15:06:40Z")}},
  };
  for (const auto& c : cases) {
    SessionPageRequest r;
    r.limit = c.limit;
    auto p = t.page(r);
    ASSERT_THAT(p, HasValue());
    EXPECT_EQ(p->sessions.size(), c.limit);
    EXPECT_EQ(p->next, c.next) << c.limit;
  }
  // A page ending on a session without messages continues from its update time.
  SessionPageRequest after_mid;
  after_mid.limit = 1;
  after_mid.position = SessionListPosition{"mid", *zelvo_common::parse_rfc3339("2025-06-15T15:06:40Z")};
  auto last = t.page(after_mid);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->sessions.size(), 1u);
  EXPECT_EQ(last->sessions[0].id, "old");
  EXPECT_FALSE(last->next);
  // Only new and mid have messages, so they fill the limit of 2 exactly. Counting old before the
  // filter drops it would give a `next` here.
  all.limit = 2;
  all.only_sessions_with_messages = true;
  auto with_messages = t.page(all);
  ASSERT_TRUE(with_messages);
  EXPECT_FALSE(with_messages->next);
}

TEST(SessionListPage, WalkingThePagesVisitsEverySessionOnceInOrder) {
  Pages t;
  std::mt19937 random(7);
  // Many ties, both time units, sessions without messages and several types.
  for (int i = 0; i < 60; ++i) {
    // 37 shares no factor with 60, so the ids s00 to s59 occur once each but out of order: i = 1
    // gives s37, i = 2 gives s14.
    const std::string id = fmt::format("s{:02}", (i * 37) % 60);
    const int day = static_cast<int>(random() % 3) + 1;
    t.add_session(id, fmt::format("2024-01-0{} 00:00:00", day), i % 4 == 0 ? "acp" : "user");
    const int messages = static_cast<int>(random() % 3);
    for (int m = 0; m < messages; ++m) {
      // Message times are midnights from 2024-01-01 to 2024-01-04, so they can also tie with the
      // update times of sessions without messages.
      const std::int64_t seconds = 1'704'067'200 + static_cast<std::int64_t>(random() % 4) * 86'400;
      t.add_text(id, random() % 2 ? seconds * 1000 : seconds, "word" + std::to_string(i % 5));
    }
  }
  struct Case {
    std::uint64_t limit;
    bool only_with_messages;
    std::optional<std::string> keyword;
    std::optional<std::vector<SessionType>> types;
  };
  // 15 of the 60 sessions are acp, so the User case walks 45 sessions in 9 full pages of 5, the
  // last one full but without `next`.
  const Case cases[] = {
      {1, false, std::nullopt, std::nullopt},
      {7, false, std::nullopt, std::nullopt},
      {7, true, std::nullopt, std::nullopt},
      {4, false, "word1 WORD3", std::nullopt},
      {5, false, std::nullopt, std::vector<SessionType>{SessionType::User}},
      {100, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SessionListQuery whole;
    whole.only_sessions_with_messages = c.only_with_messages;
    whole.keyword = c.keyword;
    whole.session_types = c.types;
    const auto expected = t.ids(whole);
    // With an empty expectation, a walk that finds nothing would pass.
    ASSERT_FALSE(expected.empty());
    SessionPageRequest r;
    r.limit = c.limit;
    r.only_sessions_with_messages = c.only_with_messages;
    r.keyword = c.keyword;
    r.session_types = c.types;
    EXPECT_EQ(t.walk(r), expected) << "limit " << c.limit;
  }
}

TEST(SessionListPage, SnippetsOnlyOnRequest) {
  Pages t;
  t.add_session("a");
  t.add_text("a", 10, "first line\nof a");
  t.add_session("b");
  t.add_text("b", 20, "hidden", kHidden);
  t.add_session("c");
  t.add_text("c", 30, "text of c");

  SessionPageRequest r;
  r.limit = 2;
  auto plain = t.page(r);
  ASSERT_TRUE(plain);
  for (const auto& s : plain->sessions) EXPECT_FALSE(s.last_message_snippet) << s.id;

  r.include_last_message_snippet = true;
  auto first = t.page(r);
  ASSERT_THAT(first, HasValue());
  ASSERT_EQ(first->sessions.size(), 2u);
  EXPECT_EQ(first->sessions[0].last_message_snippet, "text of c");
  // The only message of b is hidden from the user, so b has no snippet, though that message still
  // sets its place in the order.
  EXPECT_FALSE(first->sessions[1].last_message_snippet);
  r.position = first->next;
  auto second = t.page(r);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->sessions.size(), 1u);
  EXPECT_EQ(second->sessions[0].last_message_snippet, "first line of a");
}

TEST(SessionListPage, AFailingSnippetStatementFailsTheCallButAnEmptyPageRunsNone) {
  Pages t;
  t.add_session("a");
  t.add_text("a", 10, "x");
  t.break_snippets();

  SessionPageRequest r;
  r.limit = 5;
  r.include_last_message_snippet = true;
  // The sessions can still be read, but the call fails as a whole rather than giving them without
  // snippets.
  EXPECT_FALSE(t.page(r));

  r.include_last_message_snippet = false;
  auto listed = t.page(r);
  ASSERT_THAT(listed, HasValue());
  EXPECT_EQ(listed->sessions.size(), 1u);

  r.include_last_message_snippet = true;
  // (A type filter, not a keyword: the keyword test reads content_json too.)
  r.session_types = std::vector<SessionType>{SessionType::Gateway};
  // No session has this type, so there is nothing to take a snippet of and the broken statement is
  // not reached.
  auto empty = t.page(r);
  ASSERT_THAT(empty, HasValue());
  EXPECT_TRUE(empty->sessions.empty());
}
