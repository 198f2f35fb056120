/*
 * Pins the JSON form of the provider and usage records and checks that it reads back to an equal
 * record. The first three tests compare compact output byte for byte, so member names, their order
 * and the choice between omission and null are all covered. A helper template then sends records
 * through compact text, pretty text and a JSON value and compares the results with the original by
 * the records' defaulted equality. The last test feeds hand-written text to the reader and
 * compares either the rewritten record or the error message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zelvo_sdk_types/provider_records.hpp"

using namespace zelvo_sdk_types;
using zelvo_common::to_compact_json;

TEST(ProviderRecords, OptionalMembersAreLeftOutNeverNull) {
  // Values are matched to members by position, so a member inserted in the struct shifts the ones
  // after it here.
  CanonicalModelInfoDto info{"anthropic", "claude-opus-4.1", 200000, std::nullopt, true, 15.0, 75.0, std::nullopt,
                             std::nullopt, "USD"};
  EXPECT_EQ(to_compact_json(info),
            R"({"provider":"anthropic","model":"claude-opus-4.1","contextLimit":200000,"reasoning":true,)"
            R"("inputTokenCost":15.0,"outputTokenCost":75.0,"currency":"USD"})");
  // Filled members appear at their declared place, not at the end: maxOutputTokens lands between
  // contextLimit and reasoning.
  info.max_output_tokens = 32000;
  info.cache_read_token_cost = 1.5;
  EXPECT_EQ(to_compact_json(info),
            R"({"provider":"anthropic","model":"claude-opus-4.1","contextLimit":200000,"maxOutputTokens":32000,)"
            R"("reasoning":true,"inputTokenCost":15.0,"outputTokenCost":75.0,"cacheReadTokenCost":1.5,"currency":"USD"})");

  ProviderInventoryModelDto inv{"m", "M", std::nullopt, std::nullopt, std::nullopt, false};
  EXPECT_EQ(to_compact_json(inv), R"({"id":"m","name":"M","recommended":false})");
}

TEST(ProviderRecords, AlwaysWrittenMembersEvenWhenEmpty) {
  CustomProviderConfigDto c;
  c.provider_id = "custom_x";
  c.engine = "openai";
  // Only an empty std::optional is left out; empty strings, lists, maps and false are values and
  // stay.
  EXPECT_EQ(to_compact_json(c),
            R"({"providerId":"custom_x","engine":"openai","displayName":"","apiUrl":"","models":[],"headers":{},)"
            R"("requiresAuth":false,"toolshim":false,"apiKeySet":false,"preservesThinking":false})");
  ProviderTemplateModelDto t{"gpt", "GPT", 128000, {true, false, true, false}, false};
  EXPECT_EQ(to_compact_json(t),
            R"({"id":"gpt","name":"GPT","contextLimit":128000,"capabilities":{"toolCall":true,"reasoning":false,)"
            R"("attachment":true,"temperature":false},"deprecated":false})");
}

TEST(ProviderRecords, NonFiniteNumbersBecomeNull) {
  UsageSummaryTotals t;
  // JSON has no form for infinity or NaN, and these members are not optional, so null keeps the
  // key present.
  t.total_cost = std::numeric_limits<double>::infinity();
  t.reported_cost = std::nan("");
  t.turns = 3;
  EXPECT_EQ(to_compact_json(t),
            R"({"totalCost":null,"reportedCost":null,"estimatedCost":0.0,"unpricedTurns":0,"inputTokens":0,)"
            R"("outputTokens":0,"cacheReadTokens":0,"cacheWriteTokens":0,"turns":3,"compactions":0})");
}

namespace {

template <class T>
void expect_read_back_equal(const T& record) {
  SCOPED_TRACE(to_compact_json(record));
  // T cannot be deduced from a node argument, so the lambda fixes it once for the three reads.
  auto read = [](const zelvo_common::JsonNode& node) { return read_record<T>(node); };
  EXPECT_EQ(zelvo_common::read_from_text(to_compact_json(record), read), record);
  EXPECT_EQ(zelvo_common::read_from_text(zelvo_common::to_pretty_json(record), read), record);
  EXPECT_EQ(zelvo_common::read_from_value(zelvo_common::to_json_value(record), read), record);
}

}  // namespace

// Every record written reads back as itself: with every optional member set and with none.
TEST(ProviderRecords, WrittenRecordsReadBackEqual) {
  // The last record holds the edge values: 18446744073709551615 is the largest 64-bit unsigned
  // number, which a double or a signed integer could not carry, and optionals holding 0 must come
  // back as set.
  const CanonicalModelInfoDto infos[] = {
      {},
      {"anthropic", "claude-opus-4.1", 200000, 32000, true, 15.0, 75.0, 1.5, 18.75, "USD"},
      {"p", "m", 18446744073709551615ull, 0, false, 0.0, -1.0, 1e-9, 3.0, ""}};
  for (const auto& r : infos) expect_read_back_equal(r);
  for (const auto& r : {ProviderTemplateCapabilitiesDto{}, ProviderTemplateCapabilitiesDto{true, false, true, false},
                        ProviderTemplateCapabilitiesDto{true, true, true, true}}) {
    expect_read_back_equal(r);
  }
  for (const auto& r : {ProviderTemplateModelDto{}, ProviderTemplateModelDto{"gpt", "GPT", 128000, {true, false, true, false}, true}}) {
    expect_read_back_equal(r);
  }
  // supports_streaming is set to false here, which must stay distinct from having no value.
  CustomProviderConfigDto full{"custom_x", "openai", "X", "https://x.test/v1", {"a", "b"}, false,
                               {{"X-Key", "1"}, {"A", ""}}, true, "openai", "/v1", true, "X_API_KEY", true, true,
                               65536};
  for (const auto& r : {CustomProviderConfigDto{}, full}) expect_read_back_equal(r);
  for (const auto& r : {ProviderInventoryModelDto{}, ProviderInventoryModelDto{"m", "M", "fam", 8192, false, true}}) {
    expect_read_back_equal(r);
  }
  // Distinct numbers make two swapped members show up as a difference; -1 needs a signed counter.
  for (const auto& r : {UsageSummaryTotals{}, UsageSummaryTotals{1.5, 1.0, 0.5, -1, 1, 2, 3, 4, 5, 6}}) {
    expect_read_back_equal(r);
  }
}

// Read back, members are matched by their written names and checked like any record's.
TEST(ProviderRecords, ReadingRefusesWhatWasNotWritten) {
  auto read = [](std::string_view text) {
    auto r = zelvo_common::read_from_text(
        text, [](const zelvo_common::JsonNode& n) { return read_record<ProviderInventoryModelDto>(n); });
    return r ? to_compact_json(*r) : r.error();
  };
  EXPECT_EQ(read(R"({"id":"m","name":"M","recommended":true,"family":null})"),
            R"({"id":"m","name":"M","recommended":true})");
  // Column 21 is the closing brace: a member can only be called missing once the object ends.
  EXPECT_EQ(read(R"({"id":"m","name":"M"})"), "missing field `recommended` at line 1 column 21");
  // `name` is missing too, but the wrong type at column 16 is met first and ends the read.
  EXPECT_EQ(read(R"({"recommended":1,"id":"m"})"), "invalid type: integer `1`, expected a boolean at line 1 column 16");
  // The array holds fitting values in declared order, yet only an object is accepted.
  EXPECT_EQ(read(R"(["m","M",null,null,null,true])"),
            "invalid type: sequence, expected struct ProviderInventoryModelDto at line 1 column 29");
}
