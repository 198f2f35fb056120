#pragma once

// The two rules of the provider retry policy: which failures are worth another attempt, and how
// long to wait before attempt n. The HTTP retry loop applies them to whole requests; the reply
// machine applies them to a stream that fails before its first item.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "zelvo-provider-types/provider.hpp"
#include "zelvo-provider-types/provider_error.hpp"

namespace zelvo_provider_types {

// The text of a refused request that repeats a thinking block the service will not take back
// (lower-cased, it holds "thinking" and one of "signature", "cannot be modified", "block_binding").
bool is_thinking_block_rejection(std::string_view text);
// The text of a refused request whose encrypted reasoning could not be verified.
bool is_reasoning_rejection(std::string_view text);

// Rate limits, server and network errors; request failures unless their text says the same
// request cannot succeed or the settings switch request-failure retries off. Nothing else.
bool is_retryable_error(const ProviderError& error, const ProviderRetryConfig& settings);

// The wait before retry `attempt` (1 for the first): initial interval times the multiplier to
// the power attempt - 1, capped at the maximum interval, then jittered by a factor in [0.8, 1.2).
// Zero for attempt 0.
std::chrono::milliseconds retry_delay_for_attempt(const ProviderRetryConfig& settings, std::uint64_t attempt);

}  // namespace zelvo_provider_types
