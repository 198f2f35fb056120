/*
 * Computes what one usage record costs from prices per million tokens. The input count picks a
 * single tier, whose prices apply to all tokens of the record and fall back one by one to the base
 * prices.
 */
#include "zelvo-provider-types/usage_cost.hpp"

#include <algorithm>
#include <cstdint>

namespace zelvo_provider_types {

namespace {

std::int64_t positive_or_zero(const std::optional<std::int32_t>& count) {
  return count && *count > 0 ? *count : 0;
}

const PricingTier* tier_in_force(const Pricing& pricing, std::int64_t input) {
  const PricingTier* chosen = nullptr;
  for (const auto& tier : pricing.tiers) {
    // The threshold must be exceeded: a tier above 200000 is not in force at exactly 200000. Of
    // the tiers passed, the highest wins, in whatever order they are listed.
    if (tier.above_input_tokens >= static_cast<std::uint64_t>(input)) continue;
    if (chosen == nullptr || tier.above_input_tokens >= chosen->above_input_tokens) chosen = &tier;
  }
  return chosen;
}

}  // namespace

std::optional<double> compute_usage_cost(const Pricing& pricing, const Usage& usage) {
  const std::int64_t input = positive_or_zero(usage.input_tokens);
  const std::int64_t output = positive_or_zero(usage.output_tokens);
  const std::int64_t cache_read = positive_or_zero(usage.cache_read_input_tokens);
  const std::int64_t cache_write = positive_or_zero(usage.cache_write_input_tokens);

  const PricingTier* tier = tier_in_force(pricing, input);
  auto price = [&](std::optional<double> PricingTier::*tier_price, const std::optional<double>& base) {
    return tier != nullptr && (tier->*tier_price).has_value() ? tier->*tier_price : base;
  };
  const auto input_price = price(&PricingTier::input, pricing.input);
  const auto output_price = price(&PricingTier::output, pricing.output);
  // Both prices are required, even when the matching count is zero.
  if (!input_price || !output_price) return std::nullopt;
  const double cache_read_price = price(&PricingTier::cache_read, pricing.cache_read).value_or(*input_price);
  const double cache_write_price = price(&PricingTier::cache_write, pricing.cache_write).value_or(*input_price);

  // The input count is taken to include the cached tokens: 1000 input with 600 read and 100
  // written leaves 300 at the input price. The floor stops larger cache counts from giving a
  // negative charge.
  const double uncached = std::max(static_cast<double>(input) - static_cast<double>(cache_read) -
                                       static_cast<double>(cache_write),
                                   0.0);
  // Summed in this order, so that equal inputs always give the same last bits.
  double cost = *input_price * uncached;
  cost += cache_read_price * static_cast<double>(cache_read);
  cost += cache_write_price * static_cast<double>(cache_write);
  cost += *output_price * static_cast<double>(output);
  return cost / 1'000'000.0;
}

}  // namespace zelvo_provider_types
