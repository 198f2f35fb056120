/*
 * Checks which sessions a listing returns, in what order and with which message counts. A session
 * sorts by the time of its newest message, or by its update time if it has none, and ties go to
 * the larger id. The tests write rows through ListingStore, run a SessionListQuery and compare
 * ids, records or summaries. Several run the same query with and without a limit, or for both
 * column sets, since these must agree. The last test reads the SQLite query plan instead of the
 * results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "testing/core/listing_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/session/session_listing.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using namespace std::chrono;
using zelvo_testing::HasValue;

namespace {

// The fraction is kept apart from the whole seconds, so a position can carry one that the listing
// has to drop.
zelvo_common::UtcDateTime at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return {sys_seconds(std::chrono::seconds(seconds)), nanos};
}

// Keyed by id, so two listings can be compared by their counts whatever their order.
std::map<std::string, std::uint64_t> counts_of(const std::vector<Session>& sessions) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& s : sessions) out[s.id] = s.message_count;
  return out;
}

// The detail lines of a statement's query plan.
std::vector<std::string> plan_of(sql::Connection& db, const std::string& statement) {
  std::vector<std::string> out;
  // With this prefix SQLite describes how it would run the statement instead of running it, so no
  // parameters are bound here.
  auto stmt = db.prepare("EXPLAIN QUERY PLAN " + statement);
  EXPECT_THAT(stmt, HasValue());
  if (!stmt) return out;
  while (true) {
    auto more = stmt->step();
    // A failed step ends the loop just as the end of the rows does, and the lines read so far are
    // returned.
    if (!more || !*more) break;
    // Column 3 of the plan output holds the readable detail text, after the node id, the parent id
    // and an unused column.
    out.push_back(stmt->row().text(3).value_or("?"));
  }
  return out;
}

}  // namespace

TEST(SessionListing, EmptyTypeListGivesNothingWithoutOpeningTheStore) {
  TempDir dir;
  // The data directory is a file, so opening the store fails.
  std::ofstream(dir.path() / "not-a-dir") << "x";
  SessionStore broken(dir.path() / "not-a-dir");
  SessionListQuery none;
  none.session_types = std::vector<SessionType>{};
  auto listed = run_async(store_list_sessions(broken, none));
  ASSERT_THAT(listed, HasValue());
  EXPECT_TRUE(listed->empty());
  // The same store fails for a query that needs it, which shows that the empty type list was
  // answered without opening it.
  EXPECT_FALSE(run_async(store_list_sessions(broken, SessionListQuery{})));
}

TEST(SessionListing, SessionWithoutMessagesSortsByItsUpdateTime) {
  ListingStore t;
  t.add_session("a", "2024-01-01 00:00:00");  // 1704067200
  t.add_session("b", "2020-01-01 00:00:00");
  t.add_text("b", 1'704'067'300, "hello");
  t.add_session("c", "2030-01-01 00:00:00");
  t.add_text("c", 1'704'067'100, "older message, newer row update");

  // The sort times are 1704067300 for b, 1704067200 for a and 1704067100 for c. The update time of
  // c in 2030 plays no part, because c has a message.
  auto listed = t.list({});
  ASSERT_THAT(listed, HasValue());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, "b");
  EXPECT_EQ((*listed)[0].last_message_at, at(1'704'067'300));
  EXPECT_EQ((*listed)[0].message_count, 1u);
  EXPECT_EQ((*listed)[1].id, "a");
  EXPECT_EQ((*listed)[1].message_count, 0u);
  // The update time only stands in for sorting; it is not reported as the time of a message.
  EXPECT_FALSE((*listed)[1].last_message_at);
  EXPECT_EQ((*listed)[2].id, "c");
  // A listing leaves the conversation and the snippet unset, so a caller that needs them has to
  // ask elsewhere.
  for (const auto& s : *listed) {
    EXPECT_FALSE(s.conversation);
    EXPECT_FALSE(s.last_message_snippet);
  }

  SessionListQuery with_messages;
  with_messages.only_sessions_with_messages = true;
  EXPECT_EQ(t.ids(with_messages), (std::vector<std::string>{"b", "c"}));
}

TEST(SessionListing, CountsUserVisibleMessagesTheSameWithAndWithoutLimit) {
  ListingStore t;
  t.add_session("hidden");
  t.add_text("hidden", 100, "x", kHidden);
  t.add_text("hidden", 200, "y", kHidden);
  t.add_session("mixed");
  // A message counts as visible unless its metadata says otherwise: a missing key and null
  // metadata both count. That gives 3 of the 4 messages in mixed.
  t.add_text("mixed", 10, "no key", std::string_view(R"({"agentVisible":false})"));
  t.add_text("mixed", 11, "null metadata", std::nullopt);
  t.add_text("mixed", 12, "visible");
  t.add_text("mixed", 13, "hidden", kHidden);
  t.add_session("empty");

  auto unlimited = t.list({});
  ASSERT_THAT(unlimited, HasValue());
  SessionListQuery limited;
  // The limit is above the three sessions, so both listings hold the same ones and their counts
  // can be compared directly.
  limited.limit = 10;
  auto paged = t.list(limited);
  ASSERT_THAT(paged, HasValue());

  const std::map<std::string, std::uint64_t> expected = {{"hidden", 0}, {"mixed", 3}, {"empty", 0}};
  EXPECT_EQ(counts_of(*unlimited), expected);
  EXPECT_EQ(counts_of(*paged), expected);
  // The time of the newest message does not depend on its visibility.
  auto hidden = std::find_if(unlimited->begin(), unlimited->end(), [](const Session& s) { return s.id == "hidden"; });
  EXPECT_EQ(hidden->last_message_at, at(200));
}

TEST(SessionListing, MillisecondAndSecondTimesSortOnOneScale) {
  ListingStore t;
  // A stored time above 10'000'000'000 is read as milliseconds, and one up to and including it as
  // seconds. So edge stays at 10'000'000'000 s and sorts first, while small_ms, larger by one,
  // becomes 10'000'000 s and sorts last.
  const std::pair<const char*, std::int64_t> newest[] = {
      {"ms", 1'700'000'100'000},     // 1700000100 s
      {"s", 1'700'000'050},
      {"edge", 10'000'000'000},      // the threshold counts as seconds: year 2286
      {"small_ms", 10'000'000'001},  // milliseconds: 1970
  };
  for (const auto& [id, time] : newest) {
    // The update times are all equal, so an order taken from them would be decided by the ids
    // alone and fail the test.
    t.add_session(id, "2000-01-01 00:00:00");
    t.add_text(id, time, "t");
  }
  auto listed = t.list({});
  ASSERT_THAT(listed, HasValue());
  std::vector<std::string> order;
  for (const auto& s : *listed) order.push_back(s.id);
  EXPECT_EQ(order, (std::vector<std::string>{"edge", "ms", "s", "small_ms"}));
  EXPECT_EQ((*listed)[1].last_message_at, at(1'700'000'100));
  // 10'000'000'001 ms leaves one millisecond over, which is dropped.
  EXPECT_EQ((*listed)[3].last_message_at, at(10'000'000));
}

TEST(SessionListing, TiesGoToTheLargerIdAndAPositionResumesRightAfterIt) {
  ListingStore t;
  // Inserted out of id order, so the expected c, b, a cannot come from the order of insertion.
  for (const char* id : {"a", "c", "b"}) {
    t.add_session(id);
    t.add_text(id, 1'000, "same second");
  }
  t.add_session("d");
  t.add_text("d", 2'000, "newest");
  t.add_session("z", "1970-01-01 00:16:40");  // no message, updated at 1000 s: ties with a, b, c

  EXPECT_EQ(t.ids({}), (std::vector<std::string>{"d", "z", "c", "b", "a"}));

  struct Case {
    SessionListPosition position;
    std::vector<std::string> after;
  };
  // A position compares by time first and then by id, and the listing goes on with what sorts
  // strictly after it. The pair zzz at 1500 s lies between d at 2000 s and the four sessions at
  // 1000 s, so all four follow. If the fraction at c were kept, z and c would come back a second
  // time.
  const Case cases[] = {
      {{"z", at(1'000)}, {"c", "b", "a"}},
      {{"c", at(1'000)}, {"b", "a"}},
      {{"c", at(1'000, 999'000'000)}, {"b", "a"}},  // the fraction is dropped
      {{"d", at(2'000)}, {"z", "c", "b", "a"}},
      {{"a", at(1'000)}, {}},
      {{"zzz", at(1'500)}, {"z", "c", "b", "a"}},  // a position need not name a listed session
  };
  for (const auto& c : cases) {
    // A limit of 10 is above the five sessions, so it must not change what follows the position.
    for (std::optional<std::int64_t> limit : {std::optional<std::int64_t>(), std::optional<std::int64_t>(10)}) {
      for (const auto columns : {ListedColumns::Records, ListedColumns::Summaries}) {
        SessionListQuery q;
        q.position = c.position;
        q.limit = limit;
        EXPECT_EQ(t.ids(q, columns), c.after)
            << c.position.session_id << " limit " << limit.has_value() << " summaries "
            << (columns == ListedColumns::Summaries);
      }
    }
  }
}

TEST(SessionListing, SummariesAreTheListedRecordsInBrief) {
  ListingStore t;
  t.add_session("named", "2024-01-01 00:00:00", "user", "/work/named");
  t.add_text("named", 1'800'000'000, "hello");
  t.add_session("described", "2024-02-01 00:00:00", "scheduled", "/work/described");
  // Both sessions get a description but only one gets a name, so the summaries show when the
  // description is used.
  auto stmt = t.db->prepare(
      "UPDATE sessions SET name = CASE id WHEN 'named' THEN 'Named' ELSE '' END, description = 'About it'");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->run());

  for (std::optional<std::int64_t> limit : {std::optional<std::int64_t>(), std::optional<std::int64_t>(5)}) {
    SessionListQuery query;
    query.limit = limit;
    auto whole = t.list(query);
    auto brief = t.summaries(query);
    ASSERT_THAT(whole, HasValue());
    ASSERT_THAT(brief, HasValue());
    ASSERT_EQ(brief->size(), 2u);
    for (std::size_t i = 0; i < brief->size(); ++i) {
      // The summary columns are read by their own listing, so each row is compared with the
      // summary made from the full record.
      EXPECT_EQ((*brief)[i], summary_of((*whole)[i]));
    }
    EXPECT_EQ((*brief)[0].name, "Named");
    EXPECT_EQ((*brief)[1].name, "About it");  // the description stands in for an empty name
    EXPECT_EQ((*brief)[1].session_type, SessionType::Scheduled);
  }
}

TEST(SessionListing, KeywordsMatchVisibleTextItemsLiterally) {
  ListingStore t;
  // JSON writes a quote inside a string with a backslash before it. Searching the raw JSON for a
  // lone backslash would therefore also find quotes, so the cases below need a match on the
  // decoded text.
  const std::pair<const char*, const char*> texts[] = {
      {"plain", "Deploy the Rocket today"},
      {"percent", "100% done"},
      {"underscore", "snake_case name"},
      {"quotes", R"(it's "quoted")"},
      {"backslash", R"(C:\path\to)"},
      {"unicode", "Café ÉTÉ"},
  };
  // Every message is one second newer than the one before, so results come in the reverse of the
  // order added here.
  std::int64_t time = 1'000;
  for (const auto& [id, text] : texts) {
    t.add_session(id);
    t.add_text(id, ++time, text);
  }
  t.add_session("hidden");
  t.add_text("hidden", ++time, "rocket secret", kHidden);
  t.add_session("other_kinds");
  // The word rocket stands here in a tool name, a tool argument, a thinking item and a tool
  // result, but in no text item of the message itself, so the keyword must not find this session.
  t.add_message("other_kinds", ++time,
                R"([{"type":"toolRequest","id":"t1","toolCall":{"status":"success","value":{"name":"rocket",)"
                R"("arguments":{"text":"rocket"}}}},{"type":"thinking","thinking":"rocket","signature":""},)"
                R"({"type":"toolResponse","id":"t1","toolResult":{"status":"success","value":{"content":[)"
                R"({"type":"text","text":"rocket"}]}}}])");

  // Taken without a keyword, so it also holds hidden and other_kinds. A keyword of blanks has no
  // terms and must filter nothing.
  const std::vector<std::string> everyone = t.ids({});
  struct Case {
    std::string keyword;
    std::vector<std::string> found;
  };
  // Keywords are plain characters, not LIKE patterns: as a wildcard, `_` would find every text and
  // `a_e` would find the ake in snake. Several words are alternatives, so one match is enough and
  // `Deploy  SNAKE` finds both sessions.
  const Case cases[] = {
      {"rocket", {"plain"}},
      {"ROCKET", {"plain"}},
      {"Deploy  SNAKE", {"underscore", "plain"}},
      {"%", {"percent"}},
      {"%d", {}},
      {"_", {"underscore"}},
      {"e_c", {"underscore"}},
      {"a_e", {}},
      {"'", {"quotes"}},
      {R"("quoted")", {"quotes"}},
      {R"(\path)", {"backslash"}},
      {R"(\)", {"backslash"}},
      {"x') OR 1=1 --", {}},
      {"secret", {}},
      {"signature", {}},
      {"CAFÉ", {"unicode"}},  // the word is lower-cased, and the stored é is lower case
      {"été", {}},            // the database folds only ASCII letters of the stored text
      {" \t\n ", everyone},
  };
  for (const auto& c : cases) {
    SessionListQuery q;
    // SQL in a keyword stays data: `x') OR 1=1 --` is split at its blanks into four terms, none of
    // which occurs in a visible text.
    q.keyword = c.keyword;
    EXPECT_EQ(t.ids(q), c.found) << c.keyword;
  }
}

TEST(SessionListing, KeywordTermsAreSplitAndLowerCased) {
  EXPECT_EQ(keyword_search_terms("Alpha  BETA\tÉté"), (std::vector<std::string>{"alpha", "beta", "été"}));
  // U+3000 is the ideographic space, so splitting goes by Unicode white space and not only by the
  // ASCII kind.
  EXPECT_TRUE(keyword_search_terms(" \u3000 ").empty());
  EXPECT_TRUE(keyword_search_terms(std::nullopt).empty());
}

TEST(SessionListing, FiltersByTypeDirectoryAndEveryTag) {
  ListingStore t;
  const char* types[] = {"user", "scheduled", "sub_agent", "hidden", "terminal", "gateway", "acp", "Sub_Agent"};
  std::int64_t time = 1'000;
  for (const char* type : types) {
    const std::string id = std::string("t_") + type;
    t.add_session(id, "2024-01-01 00:00:00", type, type == std::string("acp") ? "/project" : "/w");
    t.add_text(id, ++time, "x");
  }
  // Without a query only user and scheduled sessions are listed; scheduled was added later, so it
  // comes first.
  auto listed = run_async(list_sessions(t.store));
  ASSERT_THAT(listed, HasValue());
  std::vector<std::string> ids;
  for (const auto& s : *listed) ids.push_back(s.id);
  // An unknown type text reads as user, but the filter compares the stored text.
  EXPECT_EQ(ids, (std::vector<std::string>{"t_scheduled", "t_user"}));

  // The order of the requested types does not matter: acp comes first because its message is
  // newer.
  auto by_type = run_async(list_sessions_by_type(t.store, {SessionType::Acp, SessionType::Hidden}));
  ASSERT_TRUE(by_type);
  ASSERT_EQ(by_type->size(), 2u);
  EXPECT_EQ((*by_type)[0].session_type, SessionType::Acp);
  EXPECT_EQ((*by_type)[1].session_type, SessionType::Hidden);

  // This query names no types and still finds an acp session, so the narrower default belongs to
  // list_sessions and not to the query.
  SessionListQuery in_project;
  in_project.working_dir = std::filesystem::path("/project");
  EXPECT_EQ(t.ids(in_project), (std::vector<std::string>{"t_acp"}));

  t.add_tag("t_user", "k", "1");
  t.add_tag("t_user", "j", "2");
  t.add_tag("t_hidden", "k", "1");
  t.add_tag("t_acp", "j", "2");
  // t_hidden has only the first tag and t_acp only the second. A session must carry every tag
  // asked for, which leaves t_user.
  SessionListQuery both;
  both.tags = {{"k", "1"}, {"j", "2"}};
  EXPECT_EQ(t.ids(both), (std::vector<std::string>{"t_user"}));
  SessionListQuery one;
  one.tags = {{"k", "1"}};
  EXPECT_EQ(t.ids(one), (std::vector<std::string>{"t_hidden", "t_user"}));
  // The type filter is added to the tag filter, so t_hidden drops out although its tag matches.
  one.session_types = std::vector<SessionType>{SessionType::User};
  EXPECT_EQ(t.ids(one), (std::vector<std::string>{"t_user"}));
}

TEST(SessionListing, ALimitedListingCountsMoreThanOneChunk) {
  ListingStore t;
  // The 50 extra sessions do not fit in the first chunk, so the counts of a second one have to be
  // merged in.
  const int sessions = static_cast<int>(kMessageCountChunkSize) + 50;
  // Session number n gets messages k = 0 up to n % 4, and the one with k = 0 is hidden, so n % 4
  // visible ones remain. s0003 has four messages and a count of 3; s0004 has one hidden message
  // and a count of 0.
  t.run("INSERT INTO sessions (id, working_dir, updated_at) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
        "SELECT i + 1 FROM n WHERE i < " + std::to_string(sessions) + ") SELECT printf('s%04d', i), '/w', "
        "'2024-01-01 00:00:00' FROM n;"
        "INSERT INTO messages (session_id, role, content_json, created_timestamp, metadata_json) "
        "SELECT s.id, 'user', '[]', 1000 + k.k, CASE WHEN k.k = 0 THEN '{\"userVisible\":false}' ELSE '{}' END "
        "FROM sessions s, (SELECT 0 AS k UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3) k "
        "WHERE k.k <= CAST(substr(s.id, 2) AS INTEGER) % 4;");
  auto unlimited = t.list({});
  ASSERT_TRUE(unlimited);
  SessionListQuery limited;
  // One more than there are sessions, so the limit is in force but cuts nothing.
  limited.limit = sessions + 1;
  auto paged = t.list(limited);
  ASSERT_TRUE(paged);
  ASSERT_EQ(paged->size(), static_cast<std::size_t>(sessions));
  EXPECT_EQ(counts_of(*paged), counts_of(*unlimited));
  EXPECT_EQ(counts_of(*paged)["s0003"], 3u);
  EXPECT_EQ(counts_of(*paged)["s0900"], 0u);
}

TEST(SessionListing, PlanReadsMessagesThroughTheSessionIndex) {
  ListingStore t;
  SessionListQuery q;
  q.limit = 50;
  q.position = SessionListPosition{"x", at(1'000)};
  q.session_types = std::vector<SessionType>{SessionType::User};
  auto plan = plan_of(*t.db, session_listing_statement(q));
  std::string all;
  for (const auto& line : plan) all += line + "\n";
  EXPECT_NE(all.find("idx_messages_session_created"), std::string::npos) << all;
  // The newest message of each session is looked up once, whatever reads its time after.
  for (std::optional<std::int64_t> limit : {std::optional<std::int64_t>(), std::optional<std::int64_t>(5)}) {
    for (const auto columns : {ListedColumns::Records, ListedColumns::Summaries}) {
      SessionListQuery lean;
      lean.limit = limit;
      // Counting is turned off so that the lookup of the newest message is the only correlated
      // subquery left to find in the plan.
      lean.count_messages = false;
      const auto lean_plan = plan_of(*t.db, session_listing_statement(lean, columns));
      // SQLite prints one line starting with CORRELATED for each such subquery. A second line
      // would mean that the sort, the position or the columns repeat the lookup for every session.
      EXPECT_EQ(std::ranges::count_if(lean_plan, [](const std::string& line) { return line.starts_with("CORRELATED"); }),
                1)
          << "limit " << limit.has_value() << " summaries " << (columns == ListedColumns::Summaries);
    }
  }
  // The sessions are read in one pass, not through the type index with a lookup per row.
  EXPECT_EQ(all.find("idx_sessions_type"), std::string::npos) << all;
  // Messages are only ever reached by session id, never scanned whole.
  for (const auto& line : plan) {
    // The space after the m keeps longer names that start with m from matching, and the second
    // test catches a line that ends right there.
    EXPECT_FALSE(line.starts_with("SCAN m ") || line == "SCAN m") << all;
  }
}
