/*
 * Checks the functions that rewrite a stored conversation: replacing a session's messages, cutting
 * them off from a given time on, and merging a JSON patch into the `_meta` of a stored tool
 * request, along with the JSON merge on its own. Rows go in through raw SQL, so a test decides the
 * exact stored text and can plant content that the store fails to decode. The rewrite then runs to
 * its end through `run_async`, and plain queries on the fixture's connection read back what it
 * left. Rows of a second session and the session's `updated_at` serve as witnesses that nothing
 * else was touched.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/core/store_test_support.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/conversation_rewrite.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using namespace zelvo_provider_types;
using Json = nlohmann::ordered_json;

namespace {

// `meta` is spliced in as raw JSON and `id` is not escaped, so both must already be fit for JSON
// text. The key order matters too: tests compare rewritten rows with this string character by
// character, with `_meta` last. An empty `meta` leaves the key out altogether.
std::string tool_request(std::string_view id, std::string_view meta = "") {
  std::string item = R"({"type":"toolRequest","id":")" + std::string(id) +
                     R"(","toolCall":{"status":"success","value":{"name":"shell","arguments":{"cmd":"ls"}}})";
  if (!meta.empty()) item += R"(,"_meta":)" + std::string(meta);
  return item + "}";
}

std::string tool_response(std::string_view id) {
  return R"({"type":"toolResponse","id":")" + std::string(id) +
         R"(","toolResult":{"status":"success","value":{"content":[{"type":"text","text":"ok"}],"isError":false}}})";
}

// With `std::nullopt` the message carries no id, which leaves it to the store to make one.
Message text_message(std::string text, std::int64_t created, std::optional<std::string> id) {
  Message m = with_text(new_user_message(), text);
  m.created = created;
  m.id = std::move(id);
  return m;
}

// Session 's' is the one being rewritten and 'other' the bystander. Both get a fixed, long past
// `updated_at`, so a rewrite that refreshed it would show up as a changed value.
struct Stored : OpenedStore {
  Stored() {
    run("INSERT INTO sessions (id, working_dir, updated_at) VALUES ('s', '/w', '2001-01-01 00:00:00'), "
        "('other', '/w', '2001-01-01 00:00:00')");
  }

  // A message row with the content exactly as given; its row id.
  std::int64_t add(std::string content, std::int64_t created = 1, std::string session = "s") {
    // Rows made here share the message id 'm', so the returned row id is what tells them apart.
    auto insert = db->prepare(
        "INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json) "
        "VALUES ('m', ?, 'assistant', ?, ?, '{}') RETURNING id");
    EXPECT_TRUE(insert);
    // The brackets are added here: `content` is a bare, comma-separated run of items, and an empty
    // string is stored as the valid empty list `[]`.
    insert->bind(1, session).bind(2, "[" + content + "]").bind(3, created);
    auto row = insert->first_row();
    EXPECT_TRUE(row);
    const auto id = *row->int64(0);
    EXPECT_TRUE(insert->run());
    return id;
  }
  std::string content(std::int64_t row) {
    return query_texts(*db, "SELECT content_json FROM messages WHERE id = " + std::to_string(row)).at(0);
  }
  // A missing `_meta` comes back as the string "<absent>", which keeps it distinct from a present
  // but empty `{}`. The `contains` check has to come first, because `[]` on a const JSON object
  // must not be given a missing key.
  Json meta_of(std::int64_t row, std::size_t item = 0) {
    const Json items = Json::parse(content(row));
    return items.at(item).contains("_meta") ? items.at(item)["_meta"] : Json("<absent>");
  }
  StoreResult<void> merge(std::string id, Json patch, std::string session = "s") {
    return run_async(update_recent_message_content(store, std::move(session), std::move(id), std::move(patch)));
  }
  // Ordered by row id, so the times come in the order of insertion, not sorted by time.
  std::vector<std::string> times(std::string_view session = "s") {
    return query_texts(*db, "SELECT created_timestamp FROM messages WHERE session_id = '" + std::string(session) +
                                "' ORDER BY id");
  }
  std::string updated_at() { return query_texts(*db, "SELECT updated_at FROM sessions WHERE id = 's'").at(0); }
};

}  // namespace

TEST(MergeJsonObject, KeysKeepTheirPlaceNewOnesGoLast) {
  struct Case {
    std::optional<Json> current;
    Json patch;
    std::string expected;
  };
  // The merge is shallow: `{"a":{"x":1}}` patched with `{"a":{"y":2}}` loses `x`. A patch that is
  // no object changes nothing, and a current value that is absent or no object counts as `{}`.
  const std::vector<Case> cases = {
      {Json::parse(R"({"a":1,"b":0})"), Json::parse(R"({"b":2,"c":3})"), R"({"a":1,"b":2,"c":3})"},
      {std::nullopt, Json::parse(R"({"z":1,"a":{"deep":[1]}})"), R"({"z":1,"a":{"deep":[1]}})"},
      {std::nullopt, Json("title"), "{}"},
      {Json::parse(R"({"a":1})"), Json::array({1}), R"({"a":1})"},
      {Json::parse(R"({"a":{"x":1}})"), Json::parse(R"({"a":{"y":2}})"), R"({"a":{"y":2}})"},
      {Json("not an object"), Json::parse(R"({"k":1})"), R"({"k":1})"},
  };
  for (const auto& c : cases) {
    // Comparing the dumped text makes the order of the keys part of the check.
    EXPECT_EQ(merge_json_object(c.current, c.patch).dump(), c.expected) << c.patch.dump();
  }
}

TEST(ReplaceConversation, SwapsTheMessagesAndLeavesTheSessionRow) {
  Stored s;
  s.add("", 5);
  s.add("", 5, "other");
  const Conversation conversation{text_message("kept id", 10, "given"), text_message("new id", 11, std::nullopt)};
  ASSERT_TRUE(run_async(replace_conversation(s.store, "s", conversation)));
  const auto ids = query_texts(*s.db, "SELECT message_id FROM messages WHERE session_id = 's' ORDER BY id");
  // Must stop the test on failure, since `ids[1]` is read below.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], "given");
  EXPECT_TRUE(ids[1].starts_with("msg_s_")) << ids[1];
  // A generated id differs from run to run, so just its prefix and length are checked: 6 + 36 = 42
  // characters.
  EXPECT_EQ(ids[1].size(), std::string("msg_s_").size() + 36);
  EXPECT_EQ(s.times(), (std::vector<std::string>{"10", "11"}));
  EXPECT_EQ(s.times("other"), std::vector<std::string>{"5"});
  EXPECT_EQ(s.updated_at(), "2001-01-01 00:00:00");

  ASSERT_TRUE(run_async(replace_conversation(s.store, "s", Conversation{})));
  EXPECT_TRUE(s.times().empty());
}

TEST(TruncateConversation, RemovesEverythingFromTheGivenTimeOn) {
  struct Case {
    std::int64_t from;
    std::vector<std::string> left;
  };
  // The cut is inclusive: from 30 the message at 30 goes as well, while from 31 it stays.
  const std::vector<Case> cases = {
      {30, {"10", "20"}},
      {31, {"10", "20", "30"}},
      {-1, {}},
      {51, {"10", "20", "30", "40", "50"}},
  };
  for (const auto& c : cases) {
    Stored s;
    for (std::int64_t t : {10, 20, 30, 40, 50}) s.add("", t);
    // With a cut at -1 this row would go too if the session were ignored; the later cuts lie
    // beyond 15 and could not show that.
    s.add("", 15, "other");
    ASSERT_TRUE(run_async(truncate_conversation(s.store, "s", c.from)));
    EXPECT_EQ(s.times(), c.left) << c.from;
    EXPECT_EQ(s.times("other"), std::vector<std::string>{"15"});
    EXPECT_EQ(s.updated_at(), "2001-01-01 00:00:00");
  }
}

TEST(TruncateConversation, MillisecondTimesAndUnknownSessions) {
  Stored s;
  s.add("", 1'700'000'000'000);
  s.add("", 1'700'000'005'000);
  ASSERT_TRUE(run_async(truncate_conversation(s.store, "s", 1'700'000'001'000)));
  EXPECT_EQ(s.times(), std::vector<std::string>{"1700000000000"});
  // The remaining row lies after time 0, so it survives just because the session differs. An
  // unknown session counts as success.
  ASSERT_TRUE(run_async(truncate_conversation(s.store, "nobody", 0)));
  EXPECT_EQ(s.times(), std::vector<std::string>{"1700000000000"});
}

TEST(UpdateRecentMessageContent, MergesIntoTheNewestMatchingToolRequestOnly) {
  Stored s;
  const auto older = s.add(tool_request("call-1", R"({"a":1,"b":0})"));
  // The id occurs twice in this row, at items 1 and 2, behind a text item. Both rows of the
  // session have the same `created`, so the later insert is what makes this one the newest.
  const auto newer = s.add(R"({"type":"text","text":"before"},)" + tool_request("call-1", R"({"a":1,"b":0})") + "," +
                           tool_request("call-1"));
  // Inserted last of all, so a search that ignored the session would pick this row.
  const auto other_session = s.add(tool_request("call-1"), 1, "other");
  ASSERT_TRUE(s.merge("call-1", Json::parse(R"({"b":2,"c":3})")));
  EXPECT_EQ(s.meta_of(newer, 1).dump(), R"({"a":1,"b":2,"c":3})");
  EXPECT_EQ(s.meta_of(newer, 2), Json("<absent>"));  // only the first matching item of the row
  EXPECT_EQ(s.meta_of(older).dump(), R"({"a":1,"b":0})");
  EXPECT_EQ(s.meta_of(other_session), Json("<absent>"));
  // The rest of the row is written back as it was.
  EXPECT_EQ(s.content(newer), R"([{"type":"text","text":"before"},)" +
                                  tool_request("call-1", R"({"a":1,"b":2,"c":3})") + "," + tool_request("call-1") +
                                  "]");
  EXPECT_EQ(s.updated_at(), "2001-01-01 00:00:00");
}

TEST(UpdateRecentMessageContent, WithoutMetaTheItemGetsThePatchOrAnEmptyObject) {
  Stored s;
  const auto first = s.add(tool_request("a"));
  const auto second = s.add(tool_request("b"));
  ASSERT_TRUE(s.merge("a", Json::parse(R"({"zelvo.toolSummary.title":"Listing files"})")));
  EXPECT_EQ(s.meta_of(first).dump(), R"({"zelvo.toolSummary.title":"Listing files"})");
  // A patch that is no object still leaves a mark here: the item gains an empty `_meta`.
  ASSERT_TRUE(s.merge("b", Json("not an object")));
  EXPECT_EQ(s.meta_of(second).dump(), "{}");
}

TEST(UpdateRecentMessageContent, LooksOnlyAtTheNewestHundredRows) {
  Stored s;
  const auto oldest = s.add(tool_request("deep"));
  // With 100 rows after it, the match is the 101st from the newest and out of reach. The merge
  // below still reports success.
  for (int i = 0; i < 100; ++i) s.add(R"({"type":"text","text":"filler"})");
  const std::string before = s.content(oldest);
  ASSERT_TRUE(s.merge("deep", Json::parse(R"({"k":1})")));
  EXPECT_EQ(s.content(oldest), before);

  // One row fewer in between and it is found.
  s.run("DELETE FROM messages WHERE id = (SELECT MAX(id) FROM messages)");
  // Now 99 fillers follow, which makes the match the hundredth row, the last one looked at.
  ASSERT_TRUE(s.merge("deep", Json::parse(R"({"k":1})")));
  EXPECT_EQ(s.meta_of(oldest).dump(), R"({"k":1})");
}

TEST(UpdateRecentMessageContent, ToolResponsesNeverMatchAndUnknownIdsChangeNothing) {
  Stored s;
  // Has the same id that the merge asks for, so the item's type alone must rule it out.
  const auto row = s.add(tool_response("same"));
  const std::string before = s.content(row);
  ASSERT_TRUE(s.merge("same", Json::parse(R"({"k":1})")));
  ASSERT_TRUE(s.merge("nobody", Json::parse(R"({"k":1})")));
  EXPECT_EQ(s.content(row), before);
}

TEST(UpdateRecentMessageContent, UnreadableNewerRowFailsAndChangesNothing) {
  Stored s;
  const auto match = s.add(tool_request("x", R"({"a":1})"));
  // The search goes from the newest row backwards, so it meets this row first and fails there,
  // before it reaches the match.
  s.add(R"({"type":"noSuchKind"})");
  const std::string before = s.content(match);
  auto r = s.merge("x", Json::parse(R"({"b":2})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Json);
  EXPECT_EQ(s.content(match), before);

  // An unreadable row older than the match is never read.
  Stored t;
  t.add(R"({"type":"noSuchKind"})");
  const auto found = t.add(tool_request("x"));
  ASSERT_TRUE(t.merge("x", Json::parse(R"({"b":2})")));
  EXPECT_EQ(t.meta_of(found).dump(), R"({"b":2})");
}

// Every merge rewrites the row's whole content list: failed tool calls beside the request keep
// their stored error texts however often it is rewritten.
TEST(UpdateRecentMessageContent, RepeatedMergesLeaveStoredToolErrorsAsTheyWere) {
  Stored s;
  const std::string failed_call =
      R"({"type":"toolRequest","id":"bad","toolCall":{"status":"error","error":"-32602: bad args"}})";
  const std::string failed_result =
      R"({"type":"toolResponse","id":"gone","toolResult":{"status":"error","error":"-32603: disk on fire"}})";
  const auto row = s.add(failed_call + "," + tool_request("t") + "," + failed_result);
  // Several rounds, because an error text that gained a little on each write would drift further
  // every time. The title is overwritten under the same key, so just the last one remains.
  for (const char* title : {"Listing", "Listing files", "Listing the files"})
    ASSERT_TRUE(s.merge("t", Json{{"zelvo.toolSummary.title", title}}));
  EXPECT_EQ(s.content(row), "[" + failed_call + "," +
                                tool_request("t", R"({"zelvo.toolSummary.title":"Listing the files"})") + "," +
                                failed_result + "]");
}
