/*
 * Tests the one-line preview of a session's latest message at three levels: cutting a message's
 * text to a snippet, turning a stored row into a message, and fetching snippets for a list of
 * session ids. The first two work on values built in memory; the fetch tests insert rows into a
 * ListingStore and run the asynchronous call to its end. Where there is nothing to show, the
 * expected result is an absent value or a missing map entry, not an empty string.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/core/listing_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/session/last_message_snippet.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using zelvo_provider_types::Message;
using zelvo_provider_types::MessageContent;
using zelvo_provider_types::Role;
using zelvo_testing::HasValue;

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// An engaged but empty audience is an input of its own: the table below expects it to hide the
// text from the user, as an assistant-only audience does.
MessageContent text_for(std::string text, std::optional<std::vector<Role>> audience) {
  zelvo_provider_types::TextContent item;
  item.text = std::move(text);
  item.annotations = zelvo_provider_types::mcp::Annotations{std::move(audience), std::nullopt, std::nullopt};
  return item;
}

Message with_items(std::vector<MessageContent> items, bool user_visible = true) {
  Message m;
  m.content = std::move(items);
  m.metadata.user_visible = user_visible;
  return m;
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Well-formed content without a text item, so a row holding it has nothing to preview.
const std::string kToolRequestOnly =
    R"([{"type":"toolRequest","id":"t1","toolCall":{"status":"success","value":{"name":"shell","arguments":{}}}}])";

}  // namespace

TEST(MessageSnippet, OneLineCutAtCodePointsWithAnEllipsis) {
  using zelvo_provider_types::text_item;
  struct Case {
    const char* what;
    Message message;
    std::optional<std::string> snippet;
  };
  // The lengths in the table are written out for a limit of 128, while the loop passes
  // kSnippetMaxChars. Changing the constant means changing the table.
  const std::string a128 = repeat("a", 128);
  // The limit counts code points: 129 two-byte characters (258 bytes) are cut to 128, and 128
  // four-byte ones (512 bytes) stay whole. With 127 letters and " bcd" the 128th character is the
  // space, which is dropped before the ellipsis. Runs of white space, including U+3000, shrink to
  // one space, also between items.
  const Case cases[] = {
      {"exactly the maximum", with_items({text_item(a128)}), a128},
      {"one more", with_items({text_item(a128 + "b")}), a128 + std::string(kEllipsis)},
      {"space at the cut", with_items({text_item(repeat("a", 127) + " bcd")}), repeat("a", 127) + std::string(kEllipsis)},
      {"two-byte characters", with_items({text_item(repeat("é", 129))}), repeat("é", 128) + std::string(kEllipsis)},
      {"four-byte characters", with_items({text_item(repeat("😀", 128))}), repeat("😀", 128)},
      {"two items and white space", with_items({text_item("  first\n\nline\t"), text_item("second\u3000 item ")}),
       "first line second item"},
      {"assistant-only text", with_items({text_for("secret", std::vector<Role>{Role::Assistant}), text_item("shown")}),
       "shown"},
      {"empty audience", with_items({text_for("nobody", std::vector<Role>{})}), std::nullopt},
      {"user audience", with_items({text_for("mine", std::vector<Role>{Role::Assistant, Role::User})}), "mine"},
      {"hidden message", with_items({text_item("text")}, false), std::nullopt},
      {"white space only", with_items({text_item(" \n\t ")}), std::nullopt},
      {"no items", with_items({}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(message_snippet(c.message, kSnippetMaxChars), c.snippet) << c.what;
}

TEST(MessageSnippet, RowsBecomeMessagesOrNothing) {
  SnippetMessageRow row{7, "s", "assistant", text_content("hi"), 1'700'000'000'000, std::nullopt, "m1"};
  auto message = snippet_row_to_message(row);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->role, Role::Assistant);
  EXPECT_EQ(message->id, "m1");
  EXPECT_EQ(message->created, 1'700'000'000'000);  // as stored
  EXPECT_TRUE(message->metadata.user_visible);
  EXPECT_EQ(message->content, (std::vector<MessageContent>{zelvo_provider_types::text_item("hi")}));

  // Unreadable metadata falls back to visible, whereas unreadable content, tested further down,
  // discards the row.
  auto bad_metadata = row;
  bad_metadata.metadata_json = "{not json";
  ASSERT_TRUE(snippet_row_to_message(bad_metadata));
  EXPECT_TRUE(snippet_row_to_message(bad_metadata)->metadata.user_visible);

  auto hidden = row;
  hidden.metadata_json = std::string(kHidden);
  EXPECT_FALSE(snippet_row_to_message(hidden)->metadata.user_visible);

  // Role names are matched exactly, so the capital in "User" is enough to reject the row.
  for (const char* role : {"system", "User", ""}) {
    auto other = row;
    other.role = role;
    EXPECT_FALSE(snippet_row_to_message(other)) << role;
  }
  // Three separate failures: no JSON, JSON that is not a list, and a list with an item of unknown
  // type.
  for (const char* content : {"not json", "{}", R"([{"type":"unknownKind"}])"}) {
    auto broken = row;
    broken.content_json = content;
    EXPECT_FALSE(snippet_row_to_message(broken)) << content;
  }
}

TEST(LastMessageSnippets, NewestUsableMessageAmongTheNewestEight) {
  ListingStore t;
  t.add_session("empty");
  // Read from the newest row down, 104 is hidden, 103 does not parse, 102 has an unusable role and
  // 101 has no text, so 100 supplies the snippet.
  t.add_session("skips");
  t.add_text("skips", 100, "older visible text");
  t.add_message("skips", 101, kToolRequestOnly);
  t.add_message("skips", 102, text_content("system row"), kVisible, "system");
  t.add_message("skips", 103, "not json");
  t.add_text("skips", 104, "hidden newest", kHidden);
  // The hidden rows at 10 to 17 use up the window of eight, so the visible row at 1 is not
  // reached.
  t.add_session("deep");
  t.add_text("deep", 1, "too old to be seen");
  for (int i = 0; i < 8; ++i) t.add_text("deep", 10 + i, "hidden", kHidden);
  // With equal timestamps the row inserted later counts as the newer.
  t.add_session("tie");
  t.add_text("tie", 50, "inserted first");
  t.add_text("tie", 50, "inserted second");
  t.add_session("bad_metadata");
  t.add_text("bad_metadata", 5, "still visible", std::string_view("{oops"));

  const std::vector<std::string> ids = {"empty", "skips", "deep", "tie", "bad_metadata", "unknown"};
  auto snippets = run_async(fetch_last_message_snippets(t.pool, ids));
  ASSERT_THAT(snippets, HasValue());
  EXPECT_EQ(*snippets, (SnippetMap{{"skips", "older visible text"},
                                   {"tie", "inserted second"},
                                   {"bad_metadata", "still visible"}}));
}

TEST(LastMessageSnippets, NoIdsRunsNothingAndLongListsAreServedWhole) {
  ListingStore t;
  // The closed pool makes a statement fail, as the call with one id confirms. Success with an
  // empty list therefore shows that the pool was not needed.
  t.pool->close();
  auto none = run_async(fetch_last_message_snippets(t.pool, std::span<const std::string>()));
  ASSERT_THAT(none, HasValue());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(run_async(fetch_last_message_snippets(t.pool, std::vector<std::string>{"a"})));

  ListingStore many;
  // Twenty ids more than one statement takes, so the last id checked below falls outside the first
  // batch.
  const int count = static_cast<int>(kSnippetSessionsPerStatement) + 20;
  many.run("INSERT INTO sessions (id, working_dir) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
           "WHERE i < " + std::to_string(count) + ") SELECT printf('s%04d', i), '/w' FROM n;"
           "INSERT INTO messages (session_id, role, content_json, created_timestamp) "
           "SELECT id, 'user', json_array(json_object('type', 'text', 'text', 'text of ' || id)), 1 FROM sessions;");
  std::vector<std::string> ids;
  for (int i = 1; i <= count; ++i) ids.push_back(fmt::format("s{:04}", i));
  auto snippets = run_async(fetch_last_message_snippets(many.pool, ids));
  ASSERT_THAT(snippets, HasValue());
  ASSERT_EQ(snippets->size(), static_cast<std::size_t>(count));
  EXPECT_EQ(snippets->at("s0001"), "text of s0001");
  EXPECT_EQ(snippets->at(ids.back()), "text of " + ids.back());
}
