/*
 * Checks compute_usage_cost, which turns token counts and prices per million tokens into a cost,
 * or into no value when a needed price is missing. A table of cases covers cache tokens, absent or
 * negative counts and the choice of a price tier. A second test then fixes the exact
 * floating-point result, which the table compares with a small tolerance.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zelvo-provider-types/usage_cost.hpp"

using namespace zelvo_provider_types;

namespace {

Usage counts(std::optional<int> input, std::optional<int> output, std::optional<int> cache_read = std::nullopt,
             std::optional<int> cache_write = std::nullopt) {
  Usage u;
  u.input_tokens = input;
  u.output_tokens = output;
  u.cache_read_input_tokens = cache_read;
  u.cache_write_input_tokens = cache_write;
  return u;
}

PricingTier tier(std::uint64_t above, std::optional<double> input, std::optional<double> output,
                 std::optional<double> cache_read = std::nullopt, std::optional<double> cache_write = std::nullopt) {
  return PricingTier{above, input, output, cache_read, cache_write};
}

// An empty expected means that no cost may be returned at all, which is different from a cost of
// 0.0.
struct CostCase {
  std::string name;
  Pricing pricing;
  Usage usage;
  std::optional<double> expected;
};

}  // namespace

TEST(ComputeUsageCost, Cases) {
  const Pricing base{3.0, 15.0, 0.3, 3.75, {}};
  // The tiers are unsorted and 1000 appears twice, so the choice cannot rest on list order alone.
  // The chosen tier prices the whole input, not just the part above the threshold: 600 tokens cost
  // 3.0 * 600, with none at the base 2.0.
  const Pricing tiered{2.0, 10.0, std::nullopt, std::nullopt,
                       {tier(1000, 4.0, 20.0, 0.4), tier(500, 3.0, std::nullopt), tier(1000, 5.0, std::nullopt)}};
  // Input counts include the cache tokens. In the first case 1,000,000 - 100,000 - 200,000 leaves
  // 700,000 at the full input price, for a total of 17.88. With 100 input and 80 + 80 cache tokens
  // the rest would be -60 and is charged as 0.
  const std::vector<CostCase> cases = {
      {"base prices, every kind", base, counts(1'000'000, 1'000'000, 100'000, 200'000),
       (3.0 * 700'000 + 0.3 * 100'000 + 3.75 * 200'000 + 15.0 * 1'000'000) / 1e6},
      {"absent counts are zero", base, counts(std::nullopt, 2'000'000), 30.0},
      {"total tokens are not used", base, Usage{0, 0, 999'999, 0, 0}, 0.0},
      {"negative counts are charged as zero", base, counts(-50, 1'000'000, -5, -7), 15.0},
      {"cache counts above the input never charge negative input", base, counts(100, 0, 80, 80),
       (0.3 * 80 + 3.75 * 80) / 1e6},
      {"no output price gives no cost even without output", Pricing{1.0, std::nullopt, {}, {}, {}},
       counts(100, 0), std::nullopt},
      {"no input price gives no cost", Pricing{std::nullopt, 1.0, {}, {}, {}}, counts(0, 100), std::nullopt},
      {"missing cache prices are the input price", Pricing{2.0, 4.0, std::nullopt, std::nullopt, {}},
       counts(1'000'000, 0, 250'000, 250'000), 2.0},
      {"input equal to a threshold does not select it", tiered, counts(1000, 1'000'000),
       (3.0 * 1000 + 10.0 * 1'000'000) / 1e6},
      {"one token above the threshold selects it", tiered, counts(1001, 1'000'000),
       (5.0 * 1001 + 10.0 * 1'000'000) / 1e6},
      {"between thresholds the lower tier applies, base output kept", tiered, counts(600, 1'000'000),
       (3.0 * 600 + 10.0 * 1'000'000) / 1e6},
      {"below every tier the base prices apply", tiered, counts(10, 0), 2.0 * 10 / 1e6},
      // Of the two 1000 tiers the later wins: its own input 5.0, output and cache read from the base
      // (none for cache read anywhere, so the tier's input price).
      {"equal thresholds: the later tier; cache read at the tier's input price", tiered,
       counts(2000, 0, 1000), (5.0 * 1000 + 5.0 * 1000) / 1e6},
      {"tier without a cache price uses the base one", Pricing{1.0, 1.0, 0.1, std::nullopt, {tier(0, 2.0, 2.0)}},
       counts(10, 0, 5), (2.0 * 5 + 0.1 * 5) / 1e6},
      {"empty price list", Pricing{}, counts(10, 10), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto cost = compute_usage_cost(c.pricing, c.usage);
    // Must be an ASSERT: past this line a cost implies an expected value, which is dereferenced
    // below.
    ASSERT_EQ(cost.has_value(), c.expected.has_value()) << c.name;
    if (cost) {
      EXPECT_DOUBLE_EQ(*cost, *c.expected) << c.name;
    }
  }
}

TEST(ComputeUsageCost, SumsInputCacheReadCacheWriteThenOutputWithoutRounding) {
  // Prices chosen so that another order of the additions gives other last bits.
  const Pricing pricing{0.1, 0.7, 0.2, 0.3, {}};
  const Usage usage = counts(7, 3, 1, 2);
  // Of the 7 input tokens 1 + 2 are cache tokens, leaving 4.0. The division happens once, on the
  // finished sum.
  const double expected = (((0.1 * 4.0) + 0.2 * 1.0) + 0.3 * 2.0 + 0.7 * 3.0) / 1'000'000.0;
  const auto cost = compute_usage_cost(pricing, usage);
  ASSERT_TRUE(cost);
  // Exact comparison on purpose, as EXPECT_DOUBLE_EQ would accept a result that differs in the
  // last bits.
  EXPECT_EQ(*cost, expected);
}
