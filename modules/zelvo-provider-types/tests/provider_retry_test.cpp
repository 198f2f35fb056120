#include "zelvo-provider-types/provider_retry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvo_provider_types {
namespace {

TEST(ProviderRetry, WhichErrorsAreRetried) {
  const ProviderRetryConfig defaults;
  ProviderRetryConfig no_request_failed;
  no_request_failed.no_retry_on_request_failed = true;
  const struct {
    ProviderError error;
    bool retried;
    bool retried_without_request_failed;
  } cases[] = {
      {ProviderError::rate_limit_exceeded("slow down"), true, true},
      {ProviderError::server_error("500"), true, true},
      {ProviderError::network_error("reset"), true, true},
      {ProviderError::request_failed("bad gateway"), true, false},
      {ProviderError::request_failed("x: blocks in the latest assistant message cannot be modified"), false, false},
      {ProviderError::request_failed("they must remain as they were in the original response"), false, false},
      {ProviderError::request_failed("Reasoning is mandatory for this endpoint"), false, false},
      // the phrases are exact in letter case; the rejection tests are not
      {ProviderError::request_failed("reasoning is mandatory for this endpoint"), true, false},
      {ProviderError::request_failed("Invalid THINKING block: Signature mismatch"), false, false},
      {ProviderError::request_failed("thinking budget too small"), true, false},
      {ProviderError::request_failed("Encrypted content for item rs_1 could not be verified"), false, false},
      {ProviderError::authentication("no"), false, false},
      {ProviderError::context_length_exceeded("long"), false, false},
      {ProviderError::credits_exhausted("none"), false, false},
      {ProviderError::execution_error("x"), false, false},
      {ProviderError::not_configured(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_retryable_error(c.error, defaults), c.retried) << c.error.debug_string();
    EXPECT_EQ(is_retryable_error(c.error, no_request_failed), c.retried_without_request_failed)
        << c.error.debug_string();
  }
}

TEST(ProviderRetry, DelayGrowsIsCappedAndJittered) {
  const ProviderRetryConfig defaults;
  EXPECT_EQ(retry_delay_for_attempt(defaults, 0).count(), 0);
  const struct {
    std::uint64_t attempt;
    long low;
    long high;
  } ranges[] = {{1, 800, 1199}, {2, 1600, 2399}, {3, 3200, 4799}, {10, 24000, 35999}, {100000, 24000, 35999}};
  for (const auto& r : ranges) {
    for (int i = 0; i < 200; ++i) {
      const auto d = retry_delay_for_attempt(defaults, r.attempt).count();
      ASSERT_GE(d, r.low) << r.attempt;
      ASSERT_LE(d, r.high) << r.attempt;
    }
  }
  ProviderRetryConfig small;
  small.max_interval_ms = 100;
  for (int i = 0; i < 100; ++i) {
    const auto d = retry_delay_for_attempt(small, 60).count();
    ASSERT_GE(d, 80);
    ASSERT_LE(d, 119);
  }
  ProviderRetryConfig zero;
  zero.backoff_multiplier = 0;
  EXPECT_GT(retry_delay_for_attempt(zero, 1).count(), 0);
  EXPECT_EQ(retry_delay_for_attempt(zero, 2).count(), 0);
  zero.initial_interval_ms = 0;
  EXPECT_EQ(retry_delay_for_attempt(zero, 1).count(), 0);
}

}  // namespace
}  // namespace zelvo_provider_types
