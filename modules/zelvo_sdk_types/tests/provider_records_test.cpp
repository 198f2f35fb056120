#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zelvo_sdk_types/provider_records.hpp"

using namespace zelvo_sdk_types;
using zelvo_common::to_compact_json;

TEST(ProviderRecords, OptionalMembersAreLeftOutNeverNull) {
  CanonicalModelInfoDto info{"anthropic", "claude-opus-4.1", 200000, std::nullopt, true, 15.0, 75.0, std::nullopt,
                             std::nullopt, "USD"};
  EXPECT_EQ(to_compact_json(info),
            R"({"provider":"anthropic","model":"claude-opus-4.1","contextLimit":200000,"reasoning":true,)"
            R"("inputTokenCost":15.0,"outputTokenCost":75.0,"currency":"USD"})");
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
  t.total_cost = std::numeric_limits<double>::infinity();
  t.reported_cost = std::nan("");
  t.turns = 3;
  EXPECT_EQ(to_compact_json(t),
            R"({"totalCost":null,"reportedCost":null,"estimatedCost":0.0,"unpricedTurns":0,"inputTokens":0,)"
            R"("outputTokens":0,"cacheReadTokens":0,"cacheWriteTokens":0,"turns":3,"compactions":0})");
}
