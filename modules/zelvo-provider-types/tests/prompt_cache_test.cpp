/*
 * Checks where cache marks land in a chat request body: on messages, through the last content
 * part, and on the function of the last tool. The tests go from the single-message predicate and
 * marking step up to `apply_prompt_cache_marks`, which edits a whole body in place. Bodies are
 * built as ordered JSON, so comparing dumps also checks key order. Message results are reduced to
 * lists of indices by `marked_messages`.
 */
#include "zelvo-provider-types/prompt_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo_provider_types {
namespace {

using Json = nlohmann::ordered_json;

// Indices of the messages that carry a mark on their last content part.
std::vector<std::size_t> marked_messages(const Json& body) {
  // `at` throws if the body has no `messages`, so callers must pass a body that has them.
  std::vector<std::size_t> out;
  const auto& messages = body.at("messages");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // A missing `content` becomes null and counts as unmarked, as does plain string content, since
    // marking turns a string into an array. The emptiness test has to come before `back()`, which
    // is undefined on an empty array.
    const auto& content = messages[i].value("content", Json());
    if (content.is_array() && !content.empty() && content.back().is_object() &&
        content.back().contains("cache_control")) {
      out.push_back(i);
    }
  }
  return out;
}

Json text_message(const char* role, const char* text) { return Json{{"role", role}, {"content", text}}; }

// A user message with `n` text parts.
Json parts_message(std::size_t n) {
  // Starting from an explicit array keeps `content` an array even when `n` is 0, where a default
  // value would stay null.
  Json content = Json::array();
  for (std::size_t k = 0; k < n; ++k) content.push_back(Json{{"type", "text"}, {"text", "p"}});
  return Json{{"role", "user"}, {"content", std::move(content)}};
}

TEST(PromptCache, CacheableMessages) {
  // The last part decides: text followed by an image is cacheable, but text followed by a blank
  // part is not. Whitespace alone counts as blank, and wrongly typed fields, such as a numeric
  // `text` or `type`, give false instead of throwing.
  const struct {
    const char* message;
    bool cacheable;
  } cases[] = {
      {R"({"role":"user","content":"hi"})", true},
      {R"({"role":"user","content":" \n\t"})", false},
      {R"({"role":"user","content":""})", false},
      {R"({"role":"user"})", false},
      {R"({"role":"user","content":null})", false},
      {R"({"role":"user","content":[]})", false},
      {R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"x"}}]})", true},
      {R"({"role":"user","content":[{"type":"text","text":"a"}]})", true},
      {R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"  "}]})", false},
      {R"({"role":"user","content":[{"type":"text","text":5}]})", false},
      {R"({"role":"user","content":[{"type":"input_audio"}]})", false},
      {R"({"role":"user","content":[{"type":7}]})", false},
      {R"({"role":"user","content":["a"]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cacheable_message(Json::parse(c.message)), c.cacheable) << c.message;
}

TEST(PromptCache, MarkingTurnsTextIntoOneMarkedPart) {
  Json message = text_message("user", "hello");
  mark_message_for_cache(message);
  EXPECT_EQ(message.dump(),
            R"({"role":"user","content":[{"type":"text","text":"hello","cache_control":{"type":"ephemeral"}}]})");
  mark_message_for_cache(message);  // a second mark replaces the first
  EXPECT_EQ(message.dump(),
            R"({"role":"user","content":[{"type":"text","text":"hello","cache_control":{"type":"ephemeral"}}]})");

  // Both parts already carry a mark of a different shape. The earlier one must survive untouched,
  // while the last one is overwritten whole, not merged.
  Json parts = Json::parse(R"({"role":"user","content":[{"type":"text","text":"a","cache_control":"old"},
    {"type":"image_url","image_url":{"url":"x"},"cache_control":{"type":"persistent"}}]})");
  mark_message_for_cache(parts);
  EXPECT_EQ(parts["content"][0]["cache_control"], "old") << "only the last part is marked";
  EXPECT_EQ(parts["content"][1]["cache_control"].dump(), R"({"type":"ephemeral"})");

  // A message that can't be cached keeps its string content; it isn't even converted to an array.
  Json blank = text_message("user", "  ");
  const Json before = blank;
  mark_message_for_cache(blank);
  EXPECT_EQ(blank, before);
}

TEST(PromptCache, MarksOverSmallConversations) {
  Json many = Json::array();
  many.push_back(text_message("system", "sys"));
  // With the system message at index 0, message `k` sits at index `k + 1`, giving indices 0 to 30.
  // The roles alternate, so the marks at 10 and 30 both fall on assistant messages.
  for (int k = 0; k < 30; ++k) many.push_back(text_message(k % 2 ? "assistant" : "user", "m"));

  // `marked` lists the expected indices in ascending order. A system message that is also the
  // latest cacheable one appears once, and a blank system message gets no mark. When the final
  // message isn't cacheable, the mark moves back to an earlier one that is.
  const struct {
    const char* name;
    Json messages;
    std::vector<std::size_t> marked;
  } cases[] = {
      {"three short messages", Json::array({text_message("user", "a"), text_message("assistant", "b"),
                                            text_message("user", "c")}),
       {2}},
      {"with a system message",
       Json::array({text_message("system", "s"), text_message("user", "a"), text_message("assistant", "b")}),
       {0, 2}},
      {"blank system message",
       Json::array({text_message("system", " "), text_message("user", "a")}),
       {1}},
      {"last ends with a blank part",
       Json::array({text_message("user", "a"), Json::parse(R"({"role":"assistant","content":[{"type":"text","text":""}]})")}),
       {0}},
      {"only the system message", Json::array({text_message("system", "s")}), {0}},
      {"nothing cacheable", Json::array({text_message("user", ""), Json{{"role", "assistant"}}}), {}},
      // 31 messages of one part each: the latest ends at 31, so the second mark goes on the
      // latest message whose running count is at most 11 (index 10).
      {"long conversation", many, {0, 10, 30}},
      // Parts counted from tool calls and reasoning: the last message ends at 1 + 25 + 1 = 27,
      // the threshold is 7 and only the first message lies at or below it.
      {"tool calls and reasoning",
       Json::array({parts_message(1), Json{{"role", "assistant"},
                                           {"content", nullptr},
                                           {"tool_calls", Json(std::vector<int>(24, 0))},
                                           {"reasoning_content", nullptr}},
                    text_message("user", "q")}),
       {0, 2}},
      // The nearest message at or below the threshold is not cacheable: the scan goes on past it.
      {"skips uncacheable under the threshold",
       Json::array({parts_message(2), text_message("user", " "), parts_message(30)}),
       {0, 2}},
  };
  // Besides the marks, each case checks that the first key stays first and that no message is
  // added or dropped.
  for (const auto& c : cases) {
    Json body{{"model", "m"}, {"messages", c.messages}};
    apply_prompt_cache_marks(body);
    EXPECT_EQ(marked_messages(body), c.marked) << c.name;
    EXPECT_EQ(body.begin().key(), "model") << c.name;
    EXPECT_EQ(body["messages"].size(), c.messages.size()) << c.name;
  }
}

// The mark goes inside the `function` object, after its existing keys, and not beside `type`.
// Earlier tools stay unmarked.
TEST(PromptCache, MarksTheLastToolFunction) {
  Json body = Json::parse(R"({"tools":[{"type":"function","function":{"name":"a"}},
                                        {"type":"function","function":{"name":"b"}}]})");
  apply_prompt_cache_marks(body);
  EXPECT_EQ(body.dump(), R"({"tools":[{"type":"function","function":{"name":"a"}},)"
                         R"({"type":"function","function":{"name":"b","cache_control":{"type":"ephemeral"}}}]})");

  // Each of these bodies must come back unchanged. In the first, the last tool has no `function`,
  // and the mark must not fall back to the tool before it. The others cover a `function` that
  // isn't an object, an empty list, and `tools` or `messages` of the wrong type.
  for (const char* text : {R"({"tools":[{"function":{"name":"a"}},{"type":"function"}]})",
                           R"({"tools":[{"function":"b"}]})", R"({"tools":[]})", R"({"tools":{}})", R"({})",
                           R"({"other":1,"messages":{}})"}) {
    Json unchanged = Json::parse(text);
    apply_prompt_cache_marks(unchanged);
    EXPECT_EQ(unchanged, Json::parse(text)) << text;
  }
}

TEST(PromptCache, AddsAtMostFourMarks) {
  // One system message and 60 user messages of one part each end at a count of 61. The threshold
  // is 20 lower, at 41, which index 40 reaches exactly. Marks on 0, 40 and 60 plus the one on the
  // tool make four.
  Json messages = Json::array({text_message("system", "s")});
  for (int k = 0; k < 60; ++k) messages.push_back(text_message("user", "m"));
  Json body{{"messages", messages}, {"tools", Json::array({Json{{"function", Json{{"name", "t"}}}}})}};
  apply_prompt_cache_marks(body);
  const std::string text = body.dump();
  std::size_t marks = 0;
  // Counting in the dumped text finds marks anywhere in the body, tools included. This works
  // because none of the message texts or names contain `cache_control`.
  for (auto at = text.find("cache_control"); at != std::string::npos; at = text.find("cache_control", at + 1)) ++marks;
  EXPECT_EQ(marks, 4U);
  EXPECT_EQ(marked_messages(body), (std::vector<std::size_t>{0, 40, 60}));
}

}  // namespace
}  // namespace zelvo_provider_types
