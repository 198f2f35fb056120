#pragma once

// The provider retry policy: which failures are worth another attempt, how long to wait before
// retry n, and the loops that run a provider request under them (`with_retry` and its relatives).
// The loops apply the rules to whole requests; the reply machine applies the rules to a stream
// that fails before its first item.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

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

// How a retry loop waits between attempts. The default is a timer wait on the running task's
// executor; abandoning the run (a turn cancelled around it) stops it at once.
using RetryWait = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;
boost::asio::awaitable<void> timer_retry_wait(std::chrono::nanoseconds delay);

namespace detail {

template <class Op>
using AttemptResult = typename std::invoke_result_t<Op&>::value_type;

// What the loop does after a failed attempt: stop with the error, try again at once, or wait.
struct RetryStep {
  enum class Kind { Stop, Now, Wait };
  Kind kind = Kind::Stop;
  std::chrono::nanoseconds delay{0};
};

// Counts the retry in `attempt` and logs it. `with_switch`: the loop of `with_retry_config`, which
// reads ZELVO_PROVIDER_SKIP_BACKOFF and logs the skip and back-off lines.
RetryStep next_retry_step(const ProviderError& error, const ProviderRetryConfig& settings, std::uint64_t& attempt,
                          bool with_switch);

// The one credential refresh after `error`; true when it succeeded. Logs either outcome.
boost::asio::awaitable<bool> refresh_after_auth_error(const Provider& provider, const ProviderError& error);

boost::asio::awaitable<void> wait_before_retry(const RetryWait& wait, std::chrono::nanoseconds delay);

}  // namespace detail

// Runs `operation` (a callable without arguments that starts one new attempt and yields
// std::expected<T, ProviderError>) until it succeeds, fails with an error the rules do not
// retry, or the budget of `settings` is spent; an Authentication failure first gets one
// credential refresh of `provider`, after which the attempt is repeated at once. The last error
// comes back exactly as the attempt produced it. `provider` must outlive the run.
template <class Op>
boost::asio::awaitable<detail::AttemptResult<Op>> with_retry_config(const Provider& provider, Op operation,
                                                                    ProviderRetryConfig settings,
                                                                    RetryWait wait = timer_retry_wait) {
  std::uint64_t attempt = 0;
  bool refreshed = false;
  for (;;) {
    auto outcome = co_await operation();
    if (outcome) co_return outcome;
    if (outcome.error().kind() == ProviderErrorKind::Authentication && !refreshed) {
      refreshed = true;
      const bool renewed = co_await detail::refresh_after_auth_error(provider, outcome.error());
      if (renewed) continue;
    }
    const auto step = detail::next_retry_step(outcome.error(), settings, attempt, true);
    if (step.kind == detail::RetryStep::Kind::Stop) co_return outcome;
    if (step.kind == detail::RetryStep::Kind::Wait) co_await detail::wait_before_retry(wait, step.delay);
  }
}

// `with_retry_config` with the provider's own settings, read once before the first attempt.
template <class Op>
boost::asio::awaitable<detail::AttemptResult<Op>> with_retry(const Provider& provider, Op operation,
                                                             RetryWait wait = timer_retry_wait) {
  auto result = co_await with_retry_config(provider, std::move(operation), provider.retry_config(), std::move(wait));
  co_return result;
}

// The same decision and delays without a provider: no credential refresh, no skip switch, and
// only the retry line is logged.
template <class Op>
boost::asio::awaitable<detail::AttemptResult<Op>> retry_operation(const ProviderRetryConfig& settings, Op operation,
                                                                  RetryWait wait = timer_retry_wait) {
  std::uint64_t attempt = 0;
  for (;;) {
    auto outcome = co_await operation();
    if (outcome) co_return outcome;
    const auto step = detail::next_retry_step(outcome.error(), settings, attempt, false);
    if (step.kind == detail::RetryStep::Kind::Stop) co_return outcome;
    co_await detail::wait_before_retry(wait, step.delay);
  }
}

}  // namespace zelvo_provider_types
