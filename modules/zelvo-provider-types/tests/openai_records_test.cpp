/*
 * Checks how chat stream JSON becomes typed records and how token counts and costs are taken from
 * it. read() parses a text and hands it to the chunk reader, which gives a chunk or an error
 * message; the later tests pass usage objects, alone or inside a chunk, to the functions that
 * build usage records. Together they fix which odd inputs are tolerated, which are refused and
 * where one value stands in for another.
 */
#include "zelvo-provider-types/formats/openai_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvo_provider_types::chat {
namespace {

using Json = nlohmann::ordered_json;

// Json::parse throws on broken text, so an error in the returned result is about JSON that is well
// formed but has the wrong shape.
zelvo_common::ReadResult<StreamingChunk> read(std::string_view text) { return read_streaming_chunk(Json::parse(text)); }

TEST(ChatChunk, ReadsChoicesDeltasAndToolCalls) {
  const auto empty = read(R"({"choices":[]})");
  ASSERT_TRUE(empty) << empty.error().message;
  // Only "choices" is required; equality with a default chunk shows that the absent fields were
  // left at their defaults.
  EXPECT_EQ(*empty, StreamingChunk{});

  const auto chunk = read(R"({"id":"c1","created":1700000000,"model":"m","usage":{"prompt_tokens":3,"cost":0.1},
    "choices":[{}, {"index":1,"finish_reason":"","delta":{"role":"","content":"hi"}},
               {"finish_reason":"stop","delta":{"content":[{"type":"text","text":"a","thoughtSignature":"s"}],
                "tool_calls":[{"function":{"name":"shell"},"index":0,"extra_content":{"k":1}},
                              {"function":{"arguments":null},"id":"t"}],
                "reasoning_details":[{"raw":true}]}}]})");
  ASSERT_TRUE(chunk) << chunk.error().message;
  EXPECT_EQ(chunk->id, "c1");
  EXPECT_EQ(chunk->created, 1700000000);
  EXPECT_EQ(chunk->usage->dump(), R"({"prompt_tokens":3,"cost":0.1})");
  ASSERT_EQ(chunk->choices.size(), 3U);
  EXPECT_EQ(chunk->choices[0], StreamingChoice{});
  EXPECT_EQ(chunk->choices[1].finish_reason, std::nullopt) << "an empty finish reason is none";
  EXPECT_EQ(chunk->choices[1].delta.role, "") << "an empty role stays";
  EXPECT_EQ(chunk->choices[1].delta.content, DeltaContentBlock("hi"));
  const auto& delta = chunk->choices[2].delta;
  // The same content type holds either a plain string, as in choice 1, or a list of parts, as
  // here, where "thoughtSignature" fills the third member of the part.
  EXPECT_EQ(delta.content,
            DeltaContentBlock(std::vector<ContentBlockPart>{{"text", std::string("a"), std::string("s")}}));
  ASSERT_TRUE(delta.tool_calls);
  ASSERT_EQ(delta.tool_calls->size(), 2U);
  EXPECT_EQ((*delta.tool_calls)[0].function, (DeltaToolCallFunction{"shell", ""}));
  // A key that the tool call has no member for is kept here under its own name and is not lost;
  // "function" and "index" have members and do not show up again.
  EXPECT_EQ((*delta.tool_calls)[0].extra_fields.dump(), R"({"extra_content":{"k":1}})");
  // A null reads like an absent key and gives an empty string, whereas an object in this place is
  // refused by the table in the next test.
  EXPECT_EQ((*delta.tool_calls)[1].function.arguments, "");
  EXPECT_EQ(delta.reasoning_details->at(0).dump(), R"({"raw":true})");

  // The array forms, in field order; only a field with a default may be left off the end.
  const auto arrays = read(R"([[[["hi", "assistant", null, null, null, null], 0, "stop"]], 1, "c2", null, "m"])");
  ASSERT_TRUE(arrays) << arrays.error().message;
  EXPECT_EQ(arrays->choices.at(0).delta.content, DeltaContentBlock("hi"));
  EXPECT_EQ(arrays->choices.at(0).finish_reason, "stop");
  EXPECT_EQ(arrays->model, "m");
  const auto short_chunk = read(R"([[]])");
  // The outer array stands for the chunk's five fields, choices first and model last. "[[]]" gives
  // the first one alone; the other four may be null but have to be written out.
  ASSERT_FALSE(short_chunk);
  EXPECT_NE(short_chunk.error().message.find("struct StreamingChunk with 5 elements"), std::string::npos)
      << short_chunk.error().message;
}

TEST(ChatChunk, RefusesWhatBreaksTheRules) {
  const struct {
    const char* text;
    const char* message;  // a part of the reader's message
  } cases[] = {
      {R"({})", "missing field `choices`"},
      {R"({"choices":null})", ""},
      {R"({"choices":[{"delta":null}]})", ""},
      {R"({"choices":[{"index":1.0}]})", ""},
      {R"({"choices":[{"index":2147483648}]})", ""},
      {R"({"choices":[{"delta":{"content":{"a":1}}}]})", "data did not match any variant of untagged enum DeltaContentBlock"},
      {R"({"choices":[{"delta":{"content":[{"text":"x"}]}}]})", "data did not match any variant of untagged enum DeltaContentBlock"},
      {R"({"choices":[{"delta":{"tool_calls":[{"id":"t"}]}}]})", "missing field `function`"},
      {R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":{}}}]}}]})", ""},
      {R"({"choices":[{"delta":{"tool_calls":{}}}]})", ""},
      {R"({"choices":[], "created":1.5})", ""},
  };
  // A delta may be absent but not null. An index has to be a whole number of 32 bits: 1.0 is
  // refused for its type, and 2147483648 is one above the largest value that fits.
  for (const auto& c : cases) {
    const auto chunk = read(c.text);
    ASSERT_FALSE(chunk) << c.text;
    // An empty expected message fixes the refusal but not its wording, because find("") gives
    // position 0 and not npos.
    EXPECT_NE(chunk.error().message.find(c.message), std::string::npos) << c.text << ": " << chunk.error().message;
  }
}

// A cost is taken as reported if it is a number of zero or more; otherwise the fallback is used. A
// cost of -1 with the fallback 0.5 gives 0.5, still marked ProviderReported. The string "0.5" is
// not a number, and without a fallback both cost and source stay empty.
TEST(ChatChunk, ReportedCostOrTheFallback) {
  const Usage usage{3, 4, 7, std::nullopt, std::nullopt};
  const auto reported = usage_with_reported_cost("m", usage, Json{{"cost", 0.0123}}, std::nullopt);
  EXPECT_EQ(reported.model, "m");
  EXPECT_EQ(reported.usage, usage);
  EXPECT_EQ(reported.cost, 0.0123);
  EXPECT_EQ(reported.cost_source, CostSource::ProviderReported);
  EXPECT_EQ(usage_with_reported_cost("m", usage, Json{{"cost", 0}}, 0.5).cost, 0.0) << "zero is a cost";
  const auto negative = usage_with_reported_cost("m", usage, Json{{"cost", -1}}, 0.5);
  EXPECT_EQ(negative.cost, 0.5);
  EXPECT_EQ(negative.cost_source, CostSource::ProviderReported);
  const auto text = usage_with_reported_cost("m", usage, Json{{"cost", "0.5"}}, std::nullopt);
  EXPECT_EQ(text.cost, std::nullopt);
  EXPECT_EQ(text.cost_source, std::nullopt);
}

// Counts of the wrong type, such as 12.0 or "5", are left out without an error. An integer wider
// than 32 bits keeps its low 32 bits: 4294967306 is 4294967296 + 10 and reads as 10.
// 9223372036854775808 is one past the largest signed 64-bit value and gives none.
TEST(ChatUsage, ReadsEveryFamilysNames) {
  const struct {
    const char* json;
    Usage usage;
  } cases[] = {
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", {10, 5, 15, std::nullopt, std::nullopt}},
      {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":20})", {10, 5, 20, std::nullopt, std::nullopt}},
      {R"({"prompt_eval_count":7,"eval_count":3})", {7, 3, 10, std::nullopt, std::nullopt}},
      {R"({"prompt_tokens":1,"prompt_eval_count":7,"completion_tokens":2,"eval_count":3})", {1, 2, 3, std::nullopt, std::nullopt}},
      {R"({"prompt_tokens_details":{"cached_tokens":4,"cache_write_tokens":2}})", {std::nullopt, std::nullopt, std::nullopt, 4, 2}},
      {R"({"cache_read_input_tokens":6,"cache_creation_input_tokens":1,"prompt_tokens_details":{"cached_tokens":4,"cache_write_tokens":2}})",
       {std::nullopt, std::nullopt, std::nullopt, 6, 1}},
      {R"({"prompt_tokens":2147483647,"completion_tokens":1})", {2147483647, 1, 2147483647, std::nullopt, std::nullopt}},
      {R"({"prompt_tokens":12.0,"completion_tokens":"5"})", {}},
      {R"({"prompt_tokens":4294967306,"completion_tokens":9223372036854775808})", {10, std::nullopt, 10, std::nullopt, std::nullopt}},
      {R"({"usage":null})", {}},
      {R"({"usage":null,"eval_count":3})", {std::nullopt, 3, 3, std::nullopt, std::nullopt}},
  };
  // A missing total is the sum of what is there, 10 + 5 = 15, and stops at the 32-bit limit, so
  // 2147483647 + 1 stays 2147483647. Where two names for one count are present, prompt_tokens goes
  // before prompt_eval_count, and the top-level cache counts go before those in
  // prompt_tokens_details.
  for (const auto& c : cases) EXPECT_EQ(usage_from_openai_json(Json::parse(c.json)), c.usage) << c.json;

  EXPECT_TRUE(has_reported_cost(Json::parse(R"({"cost":0})")));
  EXPECT_TRUE(has_reported_cost(Json::parse(R"({"cost":2})")));
  for (const char* json : {R"({"cost":-0.01})", R"({"cost":"0.5"})", R"({"cost":null})", "[1]"})
    EXPECT_FALSE(has_reported_cost(Json::parse(json))) << json;
}

TEST(ChatUsage, AStreamedChunkGivesARecordOnlyWithOutputAndAModel) {
  auto chunk = *read(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4,"cost":0.25}})");
  EXPECT_EQ(stream_usage(chunk, std::nullopt), std::nullopt) << "no model name";
  const auto usage = stream_usage(chunk, "fallback");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->model, "fallback");
  EXPECT_EQ(usage->usage, (Usage{3, 4, 7, std::nullopt, std::nullopt}));
  EXPECT_EQ(usage->cost, 0.25);
  EXPECT_EQ(usage->cost_source, CostSource::ProviderReported);
  // Once the chunk names a model itself, that name goes before the caller's fallback.
  chunk.model = "served";
  EXPECT_EQ(stream_usage(chunk, "fallback")->model, "served");

  const auto no_output = *read(R"({"choices":[],"model":"m","usage":{"prompt_tokens":3}})");
  // The model and 3 prompt tokens are present, so the missing output count alone prevents the
  // record; the next check leaves out the usage altogether.
  EXPECT_EQ(stream_usage(no_output, std::nullopt), std::nullopt);
  EXPECT_EQ(stream_usage(*read(R"({"choices":[],"model":"m"})"), std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace zelvo_provider_types::chat
