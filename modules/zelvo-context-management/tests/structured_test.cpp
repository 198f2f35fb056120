/*
 * Exercises the reading of a model's reply into a StructuredSummary. summary_candidates cuts the
 * reply into slices that may be the JSON object, with balanced_object_at showing where an object
 * ends, and parse_structured_summary returns the first candidate that has content. Loosely typed
 * values end up as text in the form json_value_to_text gives. The tests settle which slice wins,
 * which repairs are accepted, what is dropped as blank and when there is no summary.
 */
#include "zelvo-context-management/structured.hpp"

#include <gtest/gtest.h>

#include "zelvo-common/json_tree.hpp"

namespace zelvo_context_management {
namespace {

using Json = nlohmann::ordered_json;

std::string text_of(std::string_view json) {
  auto tree = zelvo_common::parse_json_tree(json);
  // EXPECT_TRUE does not leave the function, so the next line still needs a fallback. The empty
  // string alone would look like the result for null; the recorded failure tells the two apart.
  EXPECT_TRUE(tree) << json;
  return tree ? json_value_to_text(*tree) : std::string();
}

TEST(JsonValueToText, EveryKind) {
  // Nested lists run into the outer one with the same separator, so [1, "a", null, [2, 3]] gives
  // "1; a; ; 2; 3", where null leaves an empty slot. The pairs of an object are joined in the same
  // way.
  const struct {
    std::string_view json;
    std::string text;
  } cases[] = {
      {"null", ""},
      {"true", "true"},
      {"42", "42"},
      {"-3", "-3"},
      {"2.5", "2.5"},
      {R"("as is  ")", "as is  "},
      {R"([1, "a", null, [2, 3]])", "1; a; ; 2; 3"},
      {R"({"k": "v", "n": [1, 2], "o": {"x": true}})", "k: v; n: 1; 2; o: x: true"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.json), c.text) << c.json;
}

TEST(BalancedObject, StringsAndEscapesAreRespected) {
  // White space before the object is skipped, U+3000 included, but any other text at `from` gives
  // nullopt. The slice ends at the brace that brings the depth back to zero; braces inside strings
  // do not count, and an escaped quote does not end a string. An object that is never closed gives
  // nullopt.
  const struct {
    std::string_view text;
    std::size_t from;
    std::optional<std::string_view> object;
  } cases[] = {
      {"  \n{\"a\": 1} tail", 0, R"({"a": 1})"},
      {R"({"a": "}", "b": {"c": "\"}"}} x)", 0, R"({"a": "}", "b": {"c": "\"}"}})"},
      {R"(x {"a": 1})", 0, std::nullopt},
      {R"({"a": {"b": 1})", 0, std::nullopt},
      {R"(ab{"a": [1, {"b": 2}]})", 2, R"({"a": [1, {"b": 2}]})"},
      {"\u3000{}", 0, "{}"},
      {"", 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(balanced_object_at(c.text, c.from), c.object) << c.text;
}

TEST(SummaryCandidates, OrderOfTheSlices) {
  // Two fenced blocks after the tag: the later one first, then the one before it, then the bare
  // object at the split point (none: the text after the tag starts with prose), then the bare
  // object at the start of the whole text (none).
  const std::string text =
      "<analysis>a</analysis>\nprose\n```json\n{\"user_intent\": [\"first\"]}\n```\n```json\n"
      "{\"user_intent\": [\"second\"]}\n```";
  const auto candidates = summary_candidates(text);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], R"({"user_intent": ["second"]})");
  EXPECT_EQ(candidates[1], R"({"user_intent": ["first"]})");
  ASSERT_TRUE(parse_structured_summary(text));
  // The first usable candidate is taken alone: "first" is not merged into the result.
  EXPECT_EQ(parse_structured_summary(text)->user_intent, std::vector<std::string>{"second"});
}

TEST(ParseStructuredSummary, FullReplyWithEveryKey) {
  const std::string text = R"J(<analysis>
- goals
</analysis>
```json
{
  "user_intent": ["Fix the build", "  "],
  "technical_concepts": ["cmake"],
  "files": [{"path": "CMakeLists.txt", "summary": "Linked the library", "key_code": "target_link_libraries(a b)"}],
  "errors_and_fixes": ["error: undefined reference to `f`"],
  "problem_solving": ["chose static linking"],
  "user_messages": ["please fix it"],
  "pending_tasks": ["run the tests"],
  "current_work": "linking",
  "next_step": "  ",
  "ticket": {"id": 7},
  "notes": "kept"
}
```)J";
  const auto summary = parse_structured_summary(text);
  ASSERT_TRUE(summary);
  // The second entry held only spaces and is dropped.
  EXPECT_EQ(summary->user_intent, std::vector<std::string>{"Fix the build"});
  EXPECT_EQ(summary->technical_concepts, std::vector<std::string>{"cmake"});
  ASSERT_EQ(summary->files.size(), 1u);
  EXPECT_EQ(summary->files[0], (FileActivity{"CMakeLists.txt", "Linked the library", "target_link_libraries(a b)"}));
  EXPECT_EQ(summary->errors_and_fixes, std::vector<std::string>{"error: undefined reference to `f`"});
  EXPECT_EQ(summary->current_work, "linking");
  // A next_step of spaces counts as absent, and the template context below carries it as null.
  EXPECT_FALSE(summary->next_step);
  // Unknown keys are kept in the order of the reply and with their JSON type, so ticket is still
  // an object.
  ASSERT_EQ(summary->extra_fields.size(), 2u);
  EXPECT_EQ(summary->extra_fields[0], (std::pair<std::string, Json>{"ticket", Json{{"id", 7}}}));
  EXPECT_EQ(summary->extra_fields[1], (std::pair<std::string, Json>{"notes", Json("kept")}));
  const auto context = summary->to_template_context();
  // Comparing the dumped string checks the order of the keys as well: the known ones first, then
  // the extra fields.
  EXPECT_EQ(context.dump(),
            R"({"user_intent":["Fix the build"],"technical_concepts":["cmake"],"files":[{"path":"CMakeLists.txt",)"
            R"J("summary":"Linked the library","key_code":"target_link_libraries(a b)"}],"errors_and_fixes":)J"
            R"(["error: undefined reference to `f`"],"problem_solving":["chose static linking"],"user_messages":)"
            R"(["please fix it"],"pending_tasks":["run the tests"],"current_work":"linking","next_step":null,)"
            R"("ticket":{"id":7},"notes":"kept"})");
}

TEST(ParseStructuredSummary, BareObjectAndLenientRepairs) {
  EXPECT_EQ(parse_structured_summary(R"(  {"next_step": "go"}  trailing)")->next_step, "go");
  // A raw line break inside a string is escaped by the lenient reader.
  const auto repaired = parse_structured_summary("{\"current_work\": \"line one\nline two\"}");
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->current_work, "line one\nline two");
}

TEST(ParseStructuredSummary, ClosingTagInsideAStringValue) {
  // The last closing tag in this text lies inside a JSON string. Cutting there would leave only
  // the tail of the object, starting with " tags", so the reader must also cope with the object
  // that begins before that tag.
  const std::string text =
      "<analysis>x</analysis>\n```json\n{\"user_intent\": [\"explain </analysis> tags\"]}\n```";
  const auto summary = parse_structured_summary(text);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->user_intent, std::vector<std::string>{"explain </analysis> tags"});
}

TEST(ParseStructuredSummary, FenceQuotedInsideKeyCodeFallsBackToTheWholeObject) {
  // The quoted fence holds a small object of its own, and its backticks can end the outer block
  // too early. The whole object has to win over {"other": 1}. The line breaks within key_code are
  // still written as escapes here and become real ones when the JSON is read.
  const std::string text =
      "<analysis>x</analysis>\n```json\n{\"files\": [{\"path\": \"a.md\", \"summary\": \"doc\", \"key_code\": "
      "\"```json\\n{\\\"other\\\": 1}\\n```\"}]}\n```";
  const auto summary = parse_structured_summary(text);
  ASSERT_TRUE(summary);
  ASSERT_EQ(summary->files.size(), 1u);
  EXPECT_EQ(summary->files[0].path, "a.md");
  EXPECT_EQ(summary->files[0].key_code, "```json\n{\"other\": 1}\n```");
}

TEST(ParseStructuredSummary, EmptyRepeatedOrBrokenCandidatesGiveNothing) {
  // Unknown keys alone do not make a summary, although next to a known key they are kept as extra
  // fields. A repeated top-level key spoils the whole candidate; neither "a" nor "b" is picked.
  const std::string_view cases[] = {
      R"({"unknown": 1, "other": [2]})",
      R"({"user_intent": ["", "  \n"], "files": [{"path": " ", "summary": ""}], "current_work": " "})",
      R"({"user_intent": ["a"], "user_intent": ["b"]})",
      R"(```json
{"user_intent": ["cut off)",
      "[1, 2, 3]",
      "",
      "</analysis>",
  };
  for (const auto text : cases) EXPECT_FALSE(parse_structured_summary(text)) << text;
}

TEST(ParseStructuredSummary, EmptyCandidateGivesWayToTheNextOne) {
  // The fenced object is empty; the bare object at the start of the text is not.
  const std::string text = "{\"pending_tasks\": [\"later\"]}\n```json\n{\"unknown\": 1}\n```";
  const auto summary = parse_structured_summary(text);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->pending_tasks, std::vector<std::string>{"later"});
}

TEST(ParseStructuredSummary, ValuesAreTakenLeniently) {
  const auto summary = parse_structured_summary(
      R"({"user_intent": "one string", "technical_concepts": {"a": [1, 2], "b": null},
          "files": ["plain.txt", {"path": "b.txt", "summary": "s"}, 7, null, {"path": "c", "path": "d"},
                    {"summary": "", "key_code": "  "}, {"path": "e", "key_code": 5}],
          "errors_and_fixes": null, "pending_tasks": [true, 1.5], "current_work": 3})");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->user_intent, std::vector<std::string>{"one string"});
  // An object in place of a list becomes one entry, with the null of "b" as empty text.
  EXPECT_EQ(summary->technical_concepts, std::vector<std::string>{"a: 1; 2; b: "});
  // Four of the seven entries remain. A bare string or number becomes the path, null and the entry
  // with only blank values vanish, and the object that repeats "path" is dropped without spoiling
  // its neighbours.
  ASSERT_EQ(summary->files.size(), 4u);
  EXPECT_EQ(summary->files[0], (FileActivity{"plain.txt", "", std::nullopt}));
  EXPECT_EQ(summary->files[1], (FileActivity{"b.txt", "s", std::nullopt}));
  EXPECT_EQ(summary->files[2], (FileActivity{"7", "", std::nullopt}));
  EXPECT_EQ(summary->files[3], (FileActivity{"e", "", "5"}));
  EXPECT_TRUE(summary->errors_and_fixes.empty());
  EXPECT_EQ(summary->pending_tasks, (std::vector<std::string>{"true", "1.5"}));
  EXPECT_EQ(summary->current_work, "3");
}

TEST(ParseStructuredSummary, HostileInputDoesNotCrash) {
  const std::string deep(5000, '{');
  const std::string_view cases[] = {"{\"a\":\"\\", "{\"\\u12", "\xff\xfe{\"user_intent\":[\"\xff\"]}",
                                    "```json```json```json{", "</analysis></analysis>{}"};
  EXPECT_FALSE(parse_structured_summary(deep));
  // With the closing braces added the text is balanced, so a brace count alone no longer rules it
  // out; it is still not valid JSON, since an object needs a key before its value.
  EXPECT_FALSE(parse_structured_summary(deep + std::string(5000, '}')));
  // For these inputs it only matters that the call returns; the result is discarded.
  for (const auto text : cases) (void)parse_structured_summary(text);
}

}  // namespace
}  // namespace zelvo_context_management
