/*
 * Checks how one content block delta is read from JSON text, with successes and failures judged
 * alike as strings. `read` parses the text and turns the outcome into a kind prefix plus its
 * payload, or into the error message, and the table test compares that with what each row expects.
 */
#include <gtest/gtest.h>

#include "zelvo-provider-types/content_block_delta.hpp"

using namespace zelvo_provider_types;

namespace {
std::string read(std::string_view text) {
  auto r = zelvo_common::read_from_text(text, read_content_block_delta);
  if (!r) return r.error();
  return std::visit(
      [](const auto& d) -> std::string {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, TextDelta>) {
          return "text:" + d.text;
        } else if constexpr (std::is_same_v<T, InputJsonDelta>) {
          return "json:" + d.partial_json;
        } else if constexpr (std::is_same_v<T, ThinkingDelta>) {
          return "thinking:" + d.thinking;
        } else {
          // The last branch relies on a `signature` member, so a new alternative without one fails
          // to compile until it gets its own branch.
          return "signature:" + d.signature;
        }
      },
      *r);
}
}  // namespace

TEST(ContentBlockDelta, ReadsEachKindAndItsRules) {
  struct Case {
    const char* text;
    const char* result;
  };
  // Columns count the last character of what is reported: `null` ends at 32, while a missing
  // `text` is reported at the closing brace, 31. A key of another kind is not type-checked, so
  // `"text":5` does not disturb a signature delta.
  const Case cases[] = {
      {R"({"type":"text_delta","text":"hi"})", "text:hi"},
      {R"({"partial_json":"{\"a\"","type":"input_json_delta"})", "json:{\"a\""},
      {R"({"type":"thinking_delta","thinking":"a","extra":true})", "thinking:a"},
      {R"({"type":"signature_delta","signature":"s","text":5})", "signature:s"},
      {R"({"type":"text_delta","index":0})", "missing field `text` at line 1 column 31"},
      {R"({"text":"x"})", "missing field `type` at line 1 column 12"},
      {R"({"type":"citations_delta"})",
       "unknown variant `citations_delta`, expected one of `text_delta`, `input_json_delta`, `thinking_delta`, "
       "`signature_delta` at line 1 column 25"},
      {R"({"type":"text_delta","text":null})", "invalid type: null, expected a string at line 1 column 32"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.result) << c.text;
}
