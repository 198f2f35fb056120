#include <gtest/gtest.h>

#include <cmath>

#include "zelvo-provider-types/message_metadata.hpp"

using namespace zelvo_provider_types;
using zelvo_common::read_from_text;

namespace {
std::string metadata_error(std::string_view text) {
  auto r = read_from_text(text, read_message_metadata);
  return r ? std::string("ok") : r.error();
}
std::string usage_error(std::string_view text) {
  auto r = read_from_text(text, read_message_usage);
  return r ? std::string("ok") : r.error();
}
}  // namespace

TEST(MessageMetadata, DefaultAndOmissions) {
  MessageMetadata m;
  EXPECT_EQ(to_compact_json(m), R"({"userVisible":true,"agentVisible":true})");
  m.operations.emplace();
  EXPECT_EQ(to_compact_json(m), R"({"userVisible":true,"agentVisible":true,"operations":{}})");
  m.steer = true;
  m.operation_logs = {"a"};
  m.inference = InferenceMetadata{"openai", "gpt-4o", std::nullopt, "s1"};
  m.usage = MessageUsage{};
  EXPECT_EQ(to_compact_json(m),
            R"({"userVisible":true,"agentVisible":true,"inference":{"provider":"openai","requestedModel":"gpt-4o",)"
            R"("providerSessionId":"s1"},"steer":true,"usage":{},"operationLogs":["a"],"operations":{}})");
}

TEST(MessageMetadata, ReadingRules) {
  struct Case {
    const char* text;
    const char* result;
  };
  const Case cases[] = {
      {R"({"userVisible":true,"agentVisible":false})", "ok"},
      {R"({"agentVisible":true})", "missing field `userVisible` at line 1 column 21"},
      {R"({"userVisible":true,"agentVisible":true,"steer":null})", "invalid type: null, expected a boolean at line 1 column 52"},
      {R"({"userVisible":true,"agentVisible":true,"usage":null,"inference":null,"other":[1]})", "ok"},
      {R"({"userVisible":true,"agentVisible":true,"operationLogs":null})",
       "invalid type: null, expected a sequence at line 1 column 60"},
      {R"({"userVisible":true,"agentVisible":true,"inference":{"provider":"p"}})",
       "missing field `requestedModel` at line 1 column 68"},
      {R"({"userVisible":true,"userVisible":true,"agentVisible":true})", "duplicate field `userVisible` at line 1 column 33"},
  };
  for (const auto& c : cases) EXPECT_EQ(metadata_error(c.text), c.result) << c.text;
}

TEST(MessageMetadata, OperationsAreSortedAndLastWins) {
  auto m = read_from_text(R"({"userVisible":true,"agentVisible":true,"operations":{"b":1,"a":2,"b":[3]}})",
                          read_message_metadata);
  ASSERT_TRUE(m);
  EXPECT_EQ(to_compact_json(*m), R"({"userVisible":true,"agentVisible":true,"operations":{"a":2,"b":[3]}})");
}

TEST(MessageUsage, NumberRules) {
  struct Case {
    const char* text;
    const char* result;
  };
  const Case cases[] = {
      {R"({"inputTokens":2147483647})", "ok"},
      {R"({"inputTokens":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 25"},
      {R"({"inputTokens":-5})", "ok"},
      {R"({"inputTokens":12.5})", "invalid type: floating point `12.5`, expected i32 at line 1 column 19"},
      {R"({"inputTokens":12.0})", "invalid type: floating point `12.0`, expected i32 at line 1 column 19"},
      {R"({"elapsedMs":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {R"({"elapsedMs":0,"cost":3})", "ok"},
      {R"({"costSource":"Estimated"})",
       "unknown variant `Estimated`, expected `provider_reported` or `estimated` at line 1 column 25"},
      {R"({"isCompaction":null})", "invalid type: null, expected a boolean at line 1 column 20"},
      {R"({"inputTokens":1,"inputTokens":1})", "duplicate field `inputTokens` at line 1 column 30"},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_error(c.text), c.result) << c.text;
}

TEST(MessageUsage, RoundTripAndCostForms) {
  auto u = read_from_text(R"({"inputTokens":-5,"cost":3,"costSource":"estimated","isCompaction":true})", read_message_usage);
  ASSERT_TRUE(u);
  EXPECT_EQ(to_compact_json(*u), R"({"inputTokens":-5,"cost":3.0,"costSource":"estimated","isCompaction":true})");
  MessageUsage only_flag;
  only_flag.is_compaction = true;
  EXPECT_EQ(to_compact_json(only_flag), R"({"isCompaction":true})");
  MessageUsage nan_cost;
  nan_cost.cost = std::nan("");
  auto written = to_compact_json(nan_cost);
  EXPECT_EQ(written, R"({"cost":null})");
  auto back = read_from_text(written, read_message_usage);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->cost.has_value());
}

TEST(Usage, WritesAllKeysWithNulls) {
  EXPECT_EQ(to_compact_json(Usage{}),
            R"({"input_tokens":null,"output_tokens":null,"total_tokens":null,"cache_read_input_tokens":null,)"
            R"("cache_write_input_tokens":null})");
  Usage u{10, 20, 30, std::nullopt, 5};
  auto back = read_from_text(to_compact_json(u), read_usage);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, u);
}
