/*
 * Decides what happens after a provider request has failed: whether to run it again, how long to
 * wait first, and how the wait is carried out. next_retry_step sorts the error, charges the retry
 * to a counter that the caller owns, and returns a step; the loops act on that step and wait
 * through wait_before_retry. An authentication failure goes to refresh_after_auth_error first, and
 * the repeat after a successful refresh costs nothing from the retry budget.
 */
#include "zelvo-provider-types/provider_retry.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/environment.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"

namespace zelvo_provider_types {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Whole milliseconds: negative and not-a-number give 0, too large gives the largest value.
std::uint64_t whole_ms(double value) {
  // The negated test also catches not-a-number, which fails every ordered comparison and whose
  // cast to an integer would be undefined.
  if (!(value > 0)) return 0;
  // The bound is 2^64, the first value that no longer fits. The largest 64-bit integer has no
  // exact double, so the test is made against the power of two with >=.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

double unit_random() {
  // One generator for each thread, seeded at its first use there, so drawing needs no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // Keeps the top 53 bits, the precision of a double, and scales them by 2^-53; the result can be
  // 0 but never reaches 1.
  return static_cast<double>(generator() >> 11) * 0x1p-53;
}

}  // namespace

bool is_thinking_block_rejection(std::string_view text) {
  const auto lower = zelvo_common::to_lower(text);
  return contains(lower, "thinking") &&
         (contains(lower, "signature") || contains(lower, "cannot be modified") || contains(lower, "block_binding"));
}

bool is_reasoning_rejection(std::string_view text) {
  const auto lower = zelvo_common::to_lower(text);
  return contains(lower, "encrypted content") && contains(lower, "could not be verified");
}

bool is_retryable_error(const ProviderError& error, const ProviderRetryConfig& settings) {
  switch (error.kind()) {
    case ProviderErrorKind::RateLimitExceeded:
    case ProviderErrorKind::ServerError:
    case ProviderErrorKind::NetworkError:
      return true;
    case ProviderErrorKind::RequestFailed: {
      // The kind is the variant's index, so the pointer cannot be null in this case. The view
      // borrows the message from `error`.
      const std::string_view text = error.get_if<ProviderError::RequestFailed>()->message;
      if (contains(text, "blocks in the latest assistant message cannot be modified") ||
          contains(text, "must remain as they were in the original response") ||
          contains(text, "Reasoning is mandatory for this endpoint") || is_thinking_block_rejection(text) ||
          is_reasoning_rejection(text)) {
        return false;
      }
      return !settings.no_retry_on_request_failed;
    }
    // Authentication lands here as well, so a failed or already used refresh ends the run.
    default:
      return false;
  }
}

std::chrono::milliseconds retry_delay_for_attempt(const ProviderRetryConfig& settings, std::uint64_t attempt) {
  if (attempt == 0) return std::chrono::milliseconds{0};
  // With an initial interval of 1000 and a multiplier of 2, attempt 3 gives 1000 * 2^2 = 4000 ms.
  // Working in double lets a huge power grow to infinity instead of wrapping, and whole_ms and the
  // cap then bring it down.
  const double base = static_cast<double>(settings.initial_interval_ms) *
                      std::pow(settings.backoff_multiplier, static_cast<double>(attempt - 1));
  const auto capped = std::min(whole_ms(base), settings.max_interval_ms);
  // The jitter comes after the cap, so a wait may exceed the maximum interval: a cap of 30000
  // gives 24000 up to just under 36000 ms.
  const double factor = 0.8 + 0.4 * unit_random();
  const auto delay = whole_ms(static_cast<double>(capped) * factor);
  // Beyond what the duration holds a wait is endless in practice; keep it representable.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds{static_cast<std::chrono::milliseconds::rep>(std::min(delay, kMax))};
}

boost::asio::awaitable<void> timer_retry_wait(std::chrono::nanoseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // A delay past what the clock holds waits as long as it can.
  const auto now = std::chrono::steady_clock::now();
  // Comparing with the room left avoids computing now + delay, which would overflow for a very
  // long delay.
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  timer.expires_at(delay >= room ? std::chrono::steady_clock::time_point::max()
                                 : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace detail {

namespace {

spdlog::logger& retry_log() {
  static const auto logger = zelvo_common::log_target("zelvo_provider_types::retry");
  return *logger;
}

}  // namespace

RetryStep next_retry_step(const ProviderError& error, const ProviderRetryConfig& settings, std::uint64_t& attempt,
                          bool with_switch) {
  // The counter holds retries, not runs: with max_retries 3 the operation runs up to four times,
  // not counting a repeat after a credential refresh. The empty step means Stop.
  if (!is_retryable_error(error, settings) || attempt >= settings.max_retries) return {};
  ++attempt;
  retry_log().warn("Request failed, retrying ({}/{}): {}", attempt, settings.max_retries, error.debug_string());
  std::chrono::nanoseconds delay = retry_delay_for_attempt(settings, attempt);
  // The wait the provider asked for replaces the computed one as it stands, with neither cap nor
  // jitter.
  if (const auto* limited = error.get_if<ProviderError::RateLimitExceeded>(); limited && limited->retry_delay) {
    delay = *limited->retry_delay;
  }
  if (with_switch) {
    // Looked up again at each retry; it also skips a wait that the provider asked for.
    if (platform::get_env("ZELVO_PROVIDER_SKIP_BACKOFF") == "true") {
      retry_log().info("Skipping backoff due to ZELVO_PROVIDER_SKIP_BACKOFF");
      return {RetryStep::Kind::Now, std::chrono::nanoseconds{0}};
    }
    retry_log().info("Backing off for {} before retry", duration_debug_string(delay));
  }
  return {RetryStep::Kind::Wait, delay};
}

boost::asio::awaitable<bool> refresh_after_auth_error(const Provider& provider, const ProviderError& error) {
  auto refreshed = co_await provider.refresh_credentials();
  if (refreshed) {
    retry_log().warn("Credentials refreshed after auth error, retrying: {}", error.debug_string());
    co_return true;
  }
  // The refresh's own error is only logged; the caller goes on with the authentication error it
  // already has.
  retry_log().warn("Credential refresh failed, returning original auth error: {}", refreshed.error().debug_string());
  co_return false;
}

boost::asio::awaitable<void> wait_before_retry(const RetryWait& wait, std::chrono::nanoseconds delay) {
  // An empty function object selects the timer, since calling it would throw.
  if (wait) {
    co_await wait(delay);
  } else {
    co_await timer_retry_wait(delay);
  }
}

}  // namespace detail

}  // namespace zelvo_provider_types
