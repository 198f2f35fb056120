#pragma once

// The price of one model call from its token counts and the model's price list.

#include <optional>

#include "zelvo-provider-types/canonical_model.hpp"
#include "zelvo-provider-types/message_metadata.hpp"

namespace zelvo_provider_types {

// The cost of `usage` under `pricing`, in the catalogue's currency; none when no input or no
// output price applies. The tier in force is the one with the largest threshold strictly below
// the input count (of equal thresholds the later one); a price the tier lacks comes from the base
// list, and a cache price given nowhere is the input price. Counts that are absent or not
// positive count as 0; total_tokens is not used.
std::optional<double> compute_usage_cost(const Pricing& pricing, const Usage& usage);

}  // namespace zelvo_provider_types
