/*
 * Covers the extension_data map, from its JSON text through the stored column up to the to-do tool
 * that writes into it. The map is keyed by name and version; a store write reads the column,
 * replaces one entry and writes the result back. The first tests work on the map alone, the next
 * ones write single entries to a seeded session and read the column by SQL. The last ones call the
 * tool and compare its reply with what the column then holds. Failures at any of these levels must
 * leave the column as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/environment.hpp"
#include "testing/core/store_test_support.hpp"
#include "zelvo/agents/platform_extensions/todo.hpp"
#include "zelvo/session/extension_data.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using Json = nlohmann::ordered_json;
using zelvo::agents::TodoState;

namespace {

// The insert gives no extension_data, so the column starts with its default, the empty object
// "{}". The old updated_at makes a later write visible.
struct StoredSession : OpenedStore {
  StoredSession() { run("INSERT INTO sessions (id, working_dir, updated_at) VALUES ('s', '/w', '2001-01-01 00:00:00')"); }

  // Takes its arguments by value and moves them on. The id comes last so that most calls can leave
  // it at the seeded session.
  StoreResult<void> set(std::string name, std::string version, Json value, std::string id = "s") {
    return run_async(store_set_extension_value(store, std::move(id), std::move(name), std::move(version),
                                               std::move(value)));
  }
  std::string column() { return query_texts(*db, "SELECT extension_data FROM sessions WHERE id = 's'").at(0); }
  std::string updated_at() { return query_texts(*db, "SELECT updated_at FROM sessions WHERE id = 's'").at(0); }
};

// Also checks the shape of the reply: one content item and no structured content. These checks do
// not stop the test, so the code below must cope with an empty or different content.
std::string reply_text(const zelvo_provider_types::mcp::CallToolResult& r) {
  EXPECT_EQ(r.content.size(), 1u);
  EXPECT_FALSE(r.structured_content.has_value());
  // The emptiness test comes first because taking the address of element 0 of an empty vector is
  // undefined. get_if gives null when the item is not text.
  const auto* text = r.content.empty() ? nullptr : std::get_if<zelvo_provider_types::mcp::TextContent>(&r.content[0]);
  return text == nullptr ? "<no text>" : text->text;
}

}  // namespace

TEST(ExtensionData, EntriesAreKeyedByNameDotVersion) {
  ExtensionData data;
  EXPECT_EQ(data.get("todo", "v0"), nullptr);
  data.set("todo", "v0", Json{{"content", "a"}});
  data.set("todo", "v1", Json("newer"));
  // Setting the same name and version again overwrites the value, so the size below is 2 after
  // three calls.
  data.set("todo", "v0", Json{{"content", "b"}});
  ASSERT_NE(data.get("todo", "v0"), nullptr);
  EXPECT_EQ(*data.get("todo", "v0"), (Json{{"content", "b"}}));
  EXPECT_EQ(*data.get("todo", "v1"), Json("newer"));
  EXPECT_EQ(data.get("todo.v0", ""), nullptr);
  EXPECT_EQ(data.size(), 2u);
  EXPECT_TRUE(data.contains("todo.v1"));
  EXPECT_EQ(ExtensionData::key("enabled_extensions", "v0"), "enabled_extensions.v0");
}

TEST(ExtensionData, JsonFormIsOneCompactObject) {
  ExtensionData data;
  EXPECT_EQ(extension_data_to_json_text(data), "{}");
  data.set("todo", "v0", Json{{"content", "x y"}, {"n", 1.5}});
  data.set("goal", "v0", Json::array({nullptr, true}));
  const std::string text = extension_data_to_json_text(data);
  EXPECT_EQ(text, R"({"goal.v0":[null,true],"todo.v0":{"content":"x y","n":1.5}})");
  // White space around the object is accepted; other text after it is not, as the cases below
  // show.
  auto back = extension_data_from_json_text(" \n" + text + " \t");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, data);

  // The top level must be exactly one object. An object wrapped in a JSON string is refused too.
  for (std::string_view bad : {"[]", "null", "{} {}", "{\"a\":1} x", "", "\"{}\""}) {
    EXPECT_FALSE(extension_data_from_json_text(bad)) << bad;
  }
  EXPECT_EQ(extension_data_from_json_text("[]").error(), "invalid type: sequence, expected struct ExtensionData at line 1 column 2");
}

TEST(StoreSetExtensionValue, NullColumnBecomesAnObjectWithTheOneEntry) {
  StoredSession s;
  // The table holds one session, so no condition is needed. NULL must be set by hand because the
  // insert leaves the default.
  s.run("UPDATE sessions SET extension_data = NULL");
  ASSERT_TRUE(s.set("todo", "v0", Json{{"content", "buy milk"}}));
  EXPECT_EQ(s.column(), R"({"todo.v0":{"content":"buy milk"}})");
  EXPECT_NE(s.updated_at(), "2001-01-01 00:00:00");
}

TEST(StoreSetExtensionValue, OtherEntriesStayAndTheSameEntryIsReplaced) {
  StoredSession s;
  // The key "z" has no version part. Such entries are not reachable by name and version, yet they
  // must survive the rewrite.
  s.run(R"(UPDATE sessions SET extension_data = '{"enabled_extensions.v0":{"extensions":[{"type":"x"}]},"z":[1,2]}')");
  ASSERT_TRUE(s.set("todo", "v0", Json{{"content", "first"}}));
  ASSERT_TRUE(s.set("todo", "v0", Json{{"content", "second"}}));
  auto stored = extension_data_from_json_text(s.column());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (ExtensionData{{"enabled_extensions.v0", Json::parse(R"({"extensions":[{"type":"x"}]})")},
                                    {"todo.v0", Json{{"content", "second"}}},
                                    {"z", Json::array({1, 2})}}));
}

TEST(StoreSetExtensionValue, UnknownSessionAndUnreadableColumnWriteNothing) {
  StoredSession s;
  // Here the session id is the wrong part: the store must answer NotFound, not create a row.
  auto missing = s.set("todo", "v0", Json("x"), "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StoreError::Kind::NotFound);
  EXPECT_EQ(missing.error().message, "Session not found: nobody");

  for (std::string_view stored : {"[]", "null", "{} trailing", "not json"}) {
    // Resets the timestamp as well, so that the check at the end of each pass speaks for this pass
    // alone.
    s.run("UPDATE sessions SET extension_data = '" + std::string(stored) + "', updated_at = '2001-01-01 00:00:00'");
    auto r = s.set("todo", "v0", Json("x"));
    ASSERT_FALSE(r) << stored;
    // A column that cannot be read is reported, not replaced by a fresh object, which would lose
    // what was stored.
    EXPECT_EQ(r.error().kind, StoreError::Kind::Json) << stored;
    EXPECT_EQ(s.column(), stored);
    EXPECT_EQ(s.updated_at(), "2001-01-01 00:00:00");
  }
}

TEST(StoreSetExtensionValue, ConcurrentWritersOfDifferentEntriesKeepEveryEntry) {
  StoredSession s;
  constexpr int kTasks = 48;
  // Every task reads and rewrites the whole column; only the transaction keeps the others.
  EXPECT_EQ(failures_running_concurrently(kTasks,
                                          [&](int i) -> boost::asio::awaitable<bool> {
                                            auto r = co_await store_set_extension_value(
                                                s.store, "s", "entry" + std::to_string(i), "v0", Json(i));
                                            co_return r.has_value();
                                          }),
            0);
  auto stored = extension_data_from_json_text(s.column());
  ASSERT_TRUE(stored);
  // A lost update would show here as fewer than 48 entries, even though every write had reported
  // success.
  ASSERT_EQ(stored->size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) {
    const auto* value = stored->get("entry" + std::to_string(i), "v0");
    ASSERT_NE(value, nullptr) << i;
    EXPECT_EQ(*value, Json(i));
  }
}

TEST(StoreSetExtensionState, StoresTheRecordUnderItsNameAndVersion) {
  StoredSession s;
  ASSERT_TRUE(run_async(store_set_extension_state(s.store, "s", TodoState{"- one\n- two"})));
  // In the raw string \n is a backslash and a letter, the JSON escape of the real line break
  // passed in above.
  EXPECT_EQ(s.column(), R"({"todo.v0":{"content":"- one\n- two"}})");
  EXPECT_EQ(serialize_state_error("todo", "bad value"), "Failed to serialize todo state: bad value");
}

TEST(TodoState, ReadFromExtensionData) {
  struct Case {
    std::optional<Json> entry;
    std::optional<std::string> expected;
  };
  // A state needs a "content" member that is a string. An empty string is still a state, and other
  // members are ignored.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {Json{{"content", "plan"}}, "plan"},
      {Json{{"content", ""}, {"other", 1}}, ""},
      {Json{{"content", 5}}, std::nullopt},
      {Json::object(), std::nullopt},
      {Json("plan"), std::nullopt},
  };
  for (const auto& c : cases) {
    ExtensionData data;
    if (c.entry) data.set("todo", "v0", *c.entry);
    EXPECT_EQ(TodoState::from_extension_data(data), c.expected) << (c.entry ? c.entry->dump() : "absent");
  }
}

TEST(TodoMaxChars, UnsignedDecimalOrTheDefault) {
  // One leading plus and leading zeros are accepted, white space is not. The largest 64-bit value
  // is kept, while one more overflows and gives the default. A plain 0 is a value of its own and
  // does not fall back.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 50'000},
      {"0", 0},
      {"+10", 10},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 50'000},
      {"-5", 50'000},
      {"10 ", 50'000},
      {" 10", 50'000},
      {"abc", 50'000},
      {"", 50'000},
      {"+", 50'000},
      {"++1", 50'000},
      {"1e3", 50'000},
  };
  for (const auto& [value, expected] : cases) {
    // The guard lives for one pass of the loop. A missing value stands for the variable being
    // unset, which differs from the empty string.
    platform::ScopedEnv env("ZELVO_TODO_MAX_CHARS", value);
    EXPECT_EQ(zelvo::agents::todo_max_chars(), expected) << value.value_or("<unset>");
  }
}

TEST(TodoCallTool, RefusesBadCallsWithErrorReplies) {
  StoredSession s;
  struct Case {
    std::string tool;
    std::optional<Json> arguments;
    std::string reply;
  };
  // The cases follow the order of the checks: the tool name, compared exactly and without
  // trimming, then whether there are arguments, then whether "content" is a string.
  const std::vector<Case> cases = {
      {"todo_read", Json{{"content", "x"}}, "Error: Unknown tool: todo_read"},
      {"todo_write ", Json{{"content", "x"}}, "Error: Unknown tool: todo_write "},
      {"todo_write", std::nullopt, "Error: Missing arguments"},
      {"todo_write", Json::object(), "Error: Missing required parameter: content"},
      {"todo_write", Json{{"content", 5}}, "Error: Missing required parameter: content"},
      {"todo_write", Json{{"content", nullptr}}, "Error: Missing required parameter: content"},
      {"todo_write", Json{{"content", Json::object()}}, "Error: Missing required parameter: content"},
      {"todo_write", Json::array({"content"}), "Error: Missing required parameter: content"},
  };
  for (const auto& c : cases) {
    auto r = run_async(zelvo::agents::todo_call_tool(s.store, "s", c.tool, c.arguments));
    EXPECT_EQ(reply_text(r), c.reply) << c.tool;
    // The refusal is a normal reply with the error flag set, not a failure of the call.
    EXPECT_EQ(r.is_error, true);
  }
  // None of the refused calls wrote: the column still has its default.
  EXPECT_EQ(s.column(), "{}");
}

TEST(TodoCallTool, StoresTheWholeTextAndCountsCharacters) {
  StoredSession s;
  // Unsets the variable, so that a limit in the environment of the test run cannot change the
  // result.
  platform::ScopedEnv env("ZELVO_TODO_MAX_CHARS", std::nullopt);
  s.run(R"(UPDATE sessions SET extension_data = '{"enabled_extensions.v0":{"extensions":[]}}')");
  // Three characters of four bytes each in UTF-8: the reply says 3, not 12.
  auto r = run_async(zelvo::agents::todo_call_tool(s.store, "s", "todo_write", Json{{"content", "🙂🙂🙂"}}));
  EXPECT_EQ(reply_text(r), "Updated (3 chars)");
  EXPECT_EQ(r.is_error, false);
  EXPECT_EQ(s.column(), R"({"enabled_extensions.v0":{"extensions":[]},"todo.v0":{"content":"🙂🙂🙂"}})");

  // An empty text is stored as an empty state; it does not delete the entry.
  r = run_async(zelvo::agents::todo_call_tool(s.store, "s", "todo_write", Json{{"content", ""}}));
  EXPECT_EQ(reply_text(r), "Updated (0 chars)");
  EXPECT_EQ(s.column(), R"({"enabled_extensions.v0":{"extensions":[]},"todo.v0":{"content":""}})");
}

// Writing the to-do state rewrites the column; every other entry stays as it was stored, byte for
// byte: numbers that JSON values would turn into doubles, spacing and escapes included.
TEST(TodoCallTool, OtherEntriesStayAsStored) {
  platform::ScopedEnv env("ZELVO_TODO_MAX_CHARS", std::nullopt);
  const std::string before =
      R"("big":123456789012345678901234567890,"exp":1E2,)"
      R"("nested.v0":{"n":[-0,1.50,18446744073709551616,-9223372036854775809],"s":"é","deep":{"e":2e-3}},)"
      R"("spaced":[ 1 , 2 ])";
  const std::string after = R"("zeta.v1":{"x":1.0E+30})";
  // Runs once without and once with an old to-do entry. Both must end in the same text, so
  // inserting and replacing put the entry in the same place.
  for (const std::string old_todo : {"", R"("todo.v0":{"content":"old"},)"}) {
    StoredSession s;
    s.run("UPDATE sessions SET extension_data = '{" + before + "," + old_todo + after + "}'");
    auto r = run_async(zelvo::agents::todo_call_tool(s.store, "s", "todo_write", Json{{"content", "buy milk"}}));
    EXPECT_EQ(reply_text(r), "Updated (8 chars)");
    // The new entry stands between "spaced" and "zeta.v1", which is its place in key order.
    EXPECT_EQ(s.column(), "{" + before + R"(,"todo.v0":{"content":"buy milk"},)" + after + "}") << old_todo;
  }
}

TEST(TodoCallTool, SizeLimitFromTheEnvironment) {
  StoredSession s;
  struct Case {
    std::optional<std::string> limit;
    std::size_t length;
    std::string reply;
  };
  // The limit itself is still accepted and one more is refused. Zero switches the limit off: 70000
  // characters pass although the default would stop them. "-5" is not a valid number, so the
  // default of 50000 applies.
  const std::vector<Case> cases = {
      {std::nullopt, 50'000, "Updated (50000 chars)"},
      {std::nullopt, 50'001, "Error: Todo list too large: 50001 chars (max: 50000)"},
      {"0", 70'000, "Updated (70000 chars)"},
      {"+10", 10, "Updated (10 chars)"},
      {"+10", 11, "Error: Todo list too large: 11 chars (max: 10)"},
      {"-5", 50'001, "Error: Todo list too large: 50001 chars (max: 50000)"},
  };
  for (const auto& c : cases) {
    platform::ScopedEnv env("ZELVO_TODO_MAX_CHARS", c.limit);
    // Emptied before each call, so that the check below sees only what this call stored.
    s.run("UPDATE sessions SET extension_data = '{}'");
    // Two-byte characters: the limit counts characters, not bytes.
    std::string content;
    // With the limit at 10, ten of these take 20 bytes and still pass.
    for (std::size_t i = 0; i < c.length; ++i) content += "é";
    auto r = run_async(zelvo::agents::todo_call_tool(s.store, "s", "todo_write", Json{{"content", content}}));
    EXPECT_EQ(reply_text(r), c.reply) << c.limit.value_or("<unset>") << " " << c.length;
    const bool stored = s.column() != "{}";
    // A reply is an error exactly when nothing was stored, so an oversized text is not cut to fit.
    EXPECT_EQ(stored, !*r.is_error);
  }
}

TEST(TodoCallTool, StoreFailuresBecomeOneMessage) {
  StoredSession s;
  // An unknown session and an unreadable column give the same reply; the tool does not pass on the
  // cause from the store.
  auto missing = run_async(zelvo::agents::todo_call_tool(s.store, "nobody", "todo_write", Json{{"content", "x"}}));
  EXPECT_EQ(reply_text(missing), "Error: Failed to update session metadata");
  EXPECT_EQ(missing.is_error, true);
  for (std::string_view stored : {"[]", "null"}) {
    s.run("UPDATE sessions SET extension_data = '" + std::string(stored) + "'");
    auto r = run_async(zelvo::agents::todo_call_tool(s.store, "s", "todo_write", Json{{"content", "x"}}));
    EXPECT_EQ(reply_text(r), "Error: Failed to update session metadata");
    // The unreadable text stays in place instead of being overwritten by the new to-do entry.
    EXPECT_EQ(s.column(), stored);
  }
}
