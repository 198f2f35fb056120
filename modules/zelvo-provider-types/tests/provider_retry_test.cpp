/*
 * Tests which provider errors are retried, how long each wait is and what is logged, for the retry
 * runners with_retry, with_retry_config and retry_operation. A Script supplies the outcome of each
 * attempt, a Waits object records the requested delays in place of sleeping, and a
 * RefreshingProvider answers credential refreshes. The runner under test ties them together, after
 * which the tests compare the attempts, delays, refreshes and log lines. The environment switch
 * for skipping back-off is set explicitly before each run, since it changes what with_retry does.
 * The last test uses a real timer to show that cancelling ends a wait.
 */
#include "zelvo-provider-types/provider_retry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-common/log.hpp"

namespace zelvo_provider_types {
namespace {

TEST(ProviderRetry, WhichErrorsAreRetried) {
  // The second configuration turns off retries for request_failed alone; the other kinds must give
  // the same answer under both. Some request_failed texts are final under either one, because
  // repeating the same request would meet the same rejection. The word "thinking" by itself is not
  // such a text, as the case about the budget shows.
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
  // Attempt 0 is the first call, which has nothing to wait for.
  EXPECT_EQ(retry_delay_for_attempt(defaults, 0).count(), 0);
  // The ranges fit a base of 1000 ms that doubles for each attempt, a cap of 30000 ms and a random
  // factor from 0.8 up to but not including 1.2. Attempt 3 gives 4000 ms, so 3200 to 4799. Attempt
  // 10 would be 512000 ms and is capped before the factor applies, which is why 35999 can exceed
  // the cap. Attempt 100000 checks that a huge power still ends at the cap.
  const struct {
    std::uint64_t attempt;
    long low;
    long high;
  } ranges[] = {{1, 800, 1199}, {2, 1600, 2399}, {3, 3200, 4799}, {10, 24000, 35999}, {100000, 24000, 35999}};
  for (const auto& r : ranges) {
    // The factor is random, so one draw would prove little; many draws have to stay within the
    // bounds.
    for (int i = 0; i < 200; ++i) {
      const auto d = retry_delay_for_attempt(defaults, r.attempt).count();
      ASSERT_GE(d, r.low) << r.attempt;
      ASSERT_LE(d, r.high) << r.attempt;
    }
  }
  // A cap below the initial interval still holds: 100 ms times the random factor gives 80 to 119.
  ProviderRetryConfig small;
  small.max_interval_ms = 100;
  for (int i = 0; i < 100; ++i) {
    const auto d = retry_delay_for_attempt(small, 60).count();
    ASSERT_GE(d, 80);
    ASSERT_LE(d, 119);
  }
  // The multiplier first takes effect on the second wait: attempt 1 scales by its zeroth power,
  // which is 1 even for 0, and attempt 2 by its first power, which is 0. With an initial interval
  // of 0 the first wait is zero as well.
  ProviderRetryConfig zero;
  zero.backoff_multiplier = 0;
  EXPECT_GT(retry_delay_for_attempt(zero, 1).count(), 0);
  EXPECT_EQ(retry_delay_for_attempt(zero, 2).count(), 0);
  zero.initial_interval_ms = 0;
  EXPECT_EQ(retry_delay_for_attempt(zero, 1).count(), 0);
}

TEST(ProviderRetry, DurationDebugForm) {
  using namespace std::chrono_literals;
  const struct {
    std::chrono::nanoseconds duration;
    std::string text;
  } cases[] = {
      {0ns, "0ns"},          {999ns, "999ns"},        {2500ns, "2.5\u00b5s"}, {800ms, "800ms"},
      {1199ms, "1.199s"},    {120s, "120s"},          {2500ms, "2.5s"},       {1234567ns, "1.234567ms"},
      {3600s, "3600s"},      {1000000001ns, "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_debug_string(c.duration), c.text);
}

// A provider whose refresh succeeds or fails as told, counting the calls.
class RefreshingProvider : public Provider {
 public:
  std::string name() const override { return "retrying"; }
  ProviderResult<MessageStreamPtr> stream(const ModelConfig&, std::string_view, std::span<const Message>,
                                          std::span<const mcp::Tool>) const override {
    // The retry tests pass their own operation, so none of them needs a working stream.
    co_return std::unexpected(ProviderError::not_implemented("stream"));
  }
  ProviderResult<void> refresh_credentials() const override {
    // Counted before the outcome is chosen, so a refused refresh shows up in the count too.
    ++refreshes;
    if (!refresh_works) co_return std::unexpected(ProviderError::authentication("refresh refused"));
    co_return std::expected<void, ProviderError>{};
  }
  ProviderRetryConfig retry_config() const override { return settings; }

  bool refresh_works = true;
  ProviderRetryConfig settings;
  // Mutable because refresh_credentials is const and still has to count.
  mutable std::atomic<int> refreshes{0};
};

// Plays back scripted outcomes, one per attempt; success once the script is spent.
struct Script {
  std::deque<ProviderError> errors;
  int attempts = 0;
  // The callable keeps a pointer to this Script, so the Script must stay in place until the run is
  // over. A success yields the number of the attempt, so a result of 4 means that three attempts
  // failed first.
  auto operation() {
    return [this]() -> boost::asio::awaitable<std::expected<int, ProviderError>> {
      // Raised before the outcome is decided, so failed attempts count as well.
      ++attempts;
      if (errors.empty()) co_return attempts;
      ProviderError e = errors.front();
      errors.pop_front();
      co_return std::unexpected(std::move(e));
    };
  }
};

// Records the waits instead of waiting.
struct Waits {
  std::vector<std::chrono::nanoseconds> delays;
  // The callable writes to this object through a pointer, so the object must outlive the run. It
  // completes at once, which lets waits of minutes be tested without delay.
  RetryWait wait() {
    return [this](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
      delays.push_back(d);
      co_return;
    };
  }
};

// Listens at info level because the back-off messages are info and the retry messages are
// warnings. It has to exist before the run whose lines it should hold.
struct RetryLog {
  zelvo_testing::LogCapture capture{*zelvo_common::log_target("zelvo_provider_types::retry"), spdlog::level::info};
};

std::deque<ProviderError> repeated(const ProviderError& e, int n) { return std::deque<ProviderError>(n, e); }

TEST(WithRetry, ServerErrorsUseTheWholeBudgetWithBackOff) {
  // No value for the switch, so a setting in the surrounding environment cannot suppress the waits
  // this test counts.
  platform::ScopedEnv skip("ZELVO_PROVIDER_SKIP_BACKOFF", std::nullopt);
  RetryLog log;
  RefreshingProvider provider;
  // Ten errors are more than the budget allows, so it is the retry limit that ends the run and not
  // the end of the script.
  Script script{repeated(ProviderError::server_error("down"), 10)};
  Waits waits;
  auto result = zelvo_testing::run_async(with_retry(provider, script.operation(), waits.wait()));
  EXPECT_EQ(result, std::unexpected(ProviderError::server_error("down")));
  // The default budget of three retries comes on top of the first call, which makes four attempts
  // with three waits between them.
  EXPECT_EQ(script.attempts, 4);
  ASSERT_EQ(waits.delays.size(), 3u);
  const long bounds[][2] = {{800, 1199}, {1600, 2399}, {3200, 4799}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waits.delays[i]).count();
    EXPECT_GE(ms, bounds[i][0]);
    EXPECT_LE(ms, bounds[i][1]);
  }
  const auto warnings = log.capture.at("warning");
  EXPECT_THAT(warnings, ::testing::ElementsAre("Request failed, retrying (1/3): ServerError(\"down\")",
                                               "Request failed, retrying (2/3): ServerError(\"down\")",
                                               "Request failed, retrying (3/3): ServerError(\"down\")"));
  const auto infos = log.capture.at("info");
  ASSERT_EQ(infos.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The message must show the delay that was really used, random factor included, so it is
    // rebuilt from the recorded wait.
    EXPECT_EQ(infos[i], "Backing off for " + duration_debug_string(waits.delays[i]) + " before retry");
  }
  EXPECT_EQ(provider.refreshes, 0);
}

TEST(WithRetry, WhatIsRetriedAndHowOften) {
  platform::ScopedEnv skip("ZELVO_PROVIDER_SKIP_BACKOFF", std::nullopt);
  ProviderRetryConfig no_request_failed;
  no_request_failed.no_retry_on_request_failed = true;
  ProviderRetryConfig single;
  single.max_retries = 0;
  // With ten errors queued, 1 means the error came back at once and 4 means the default budget was
  // used up. The upper-case variant of a final phrase is retried, since the phrases are matched
  // exactly. In the last row the error is retryable but the budget is zero.
  const struct {
    ProviderError error;
    ProviderRetryConfig settings;
    int attempts;  // with the error repeated ten times
  } cases[] = {
      {ProviderError::context_length_exceeded("long"), {}, 1},
      {ProviderError::credits_exhausted("none"), {}, 1},
      {ProviderError::usage_error("no usage"), {}, 1},
      {ProviderError::request_failed("must remain as they were in the original response"), {}, 1},
      {ProviderError::request_failed("MUST REMAIN AS THEY WERE IN THE ORIGINAL RESPONSE"), {}, 4},
      {ProviderError::request_failed("bad gateway"), {}, 4},
      {ProviderError::request_failed("bad gateway"), no_request_failed, 1},
      {ProviderError::network_error("reset"), no_request_failed, 4},
      {ProviderError::server_error("down"), single, 1},
  };
  for (const auto& c : cases) {
    RetryLog log;
    RefreshingProvider provider;
    Script script{repeated(c.error, 10)};
    Waits waits;
    // The settings are passed in directly here, while with_retry uses the ones the provider
    // reports.
    auto result = zelvo_testing::run_async(with_retry_config(provider, script.operation(), c.settings, waits.wait()));
    EXPECT_EQ(result, std::unexpected(c.error)) << c.error.debug_string();
    EXPECT_EQ(script.attempts, c.attempts) << c.error.debug_string();
    EXPECT_EQ(waits.delays.size(), static_cast<std::size_t>(c.attempts - 1));
    // Giving up without a retry is silent: the caller gets the error and nothing is logged.
    if (c.attempts == 1) {
      EXPECT_TRUE(log.capture.lines().empty()) << c.error.debug_string();
    }
  }
}

TEST(WithRetry, ARateLimitDelayIsTakenAsGiven) {
  platform::ScopedEnv skip("ZELVO_PROVIDER_SKIP_BACKOFF", std::nullopt);
  using namespace std::chrono_literals;
  RetryLog log;
  RefreshingProvider provider;
  // A delay named by the provider is used unchanged, so 120s passes the 30s cap and gets no random
  // factor. Zero counts as a given delay and not as a missing one. The third error names none and
  // falls back to the computed wait for attempt 3, 4000 ms times the factor, because the earlier
  // rate limits count as attempts too.
  Script script{{ProviderError::rate_limit_exceeded("slow", 120s), ProviderError::rate_limit_exceeded("slow", 0s),
                 ProviderError::rate_limit_exceeded("slow")}};
  Waits waits;
  auto result = zelvo_testing::run_async(with_retry(provider, script.operation(), waits.wait()));
  EXPECT_EQ(result, 4);
  ASSERT_EQ(waits.delays.size(), 3u);
  EXPECT_EQ(waits.delays[0], 120s);
  EXPECT_EQ(waits.delays[1], 0s);
  EXPECT_GE(waits.delays[2], 3200ms);
  EXPECT_LT(waits.delays[2], 4800ms);
  EXPECT_THAT(log.capture.at("info"), ::testing::Contains("Backing off for 120s before retry"));
  EXPECT_THAT(log.capture.at("info"), ::testing::Contains("Backing off for 0ns before retry"));
}

TEST(WithRetry, AnAuthenticationFailureGetsOneRefresh) {
  platform::ScopedEnv skip("ZELVO_PROVIDER_SKIP_BACKOFF", std::nullopt);
  const auto auth = ProviderError::authentication("expired");
  {
    // Refresh works, then three server errors, then success: five attempts.
    RetryLog log;
    RefreshingProvider provider;
    // The refresh is not charged to the retry budget, so all three server errors can still be
    // retried. It causes no wait either: four failures leave three delays but four warnings.
    Script script{{auth, ProviderError::server_error("a"), ProviderError::server_error("b"),
                   ProviderError::server_error("c")}};
    Waits waits;
    auto result = zelvo_testing::run_async(with_retry(provider, script.operation(), waits.wait()));
    EXPECT_EQ(result, 5);
    EXPECT_EQ(provider.refreshes, 1);
    EXPECT_EQ(waits.delays.size(), 3u);
    const auto warnings = log.capture.at("warning");
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[0], "Credentials refreshed after auth error, retrying: Authentication(\"expired\")");
    EXPECT_THAT(warnings[3], ::testing::StartsWith("Request failed, retrying (3/3): "));
  }
  {
    // A second authentication failure after the refresh is returned at once.
    RefreshingProvider provider;
    // The third error stays in the script: one refresh is allowed per run, so the second failure
    // ends it.
    Script script{{auth, auth, auth}};
    Waits waits;
    auto result = zelvo_testing::run_async(with_retry(provider, script.operation(), waits.wait()));
    EXPECT_EQ(result, std::unexpected(auth));
    EXPECT_EQ(script.attempts, 2);
    EXPECT_EQ(provider.refreshes, 1);
  }
  {
    // No budget, yet still the refresh and its repeated attempt.
    RefreshingProvider provider;
    provider.settings.max_retries = 0;
    Script script{{auth}};
    // The temporary Waits lives until the end of this full expression, which covers the whole run,
    // so the pointer inside its callable stays valid.
    auto result = zelvo_testing::run_async(with_retry(provider, script.operation(), Waits{}.wait()));
    EXPECT_EQ(result, 2);
  }
  {
    // A refresh that fails returns the original error after one attempt and one warning.
    RetryLog log;
    RefreshingProvider provider;
    // The reason for the failed refresh goes to the log; the caller sees the error of the request
    // itself.
    provider.refresh_works = false;
    Script script{{auth, auth}};
    auto result = zelvo_testing::run_async(with_retry(provider, script.operation(), Waits{}.wait()));
    EXPECT_EQ(result, std::unexpected(auth));
    EXPECT_EQ(script.attempts, 1);
    EXPECT_THAT(log.capture.at("warning"),
                ::testing::ElementsAre(
                    "Credential refresh failed, returning original auth error: Authentication(\"refresh refused\")"));
  }
}

TEST(WithRetry, TheSkipSwitchTakesOnlyTheExactTextTrue) {
  for (const char* value : {"true", "1", "True"}) {
    platform::ScopedEnv skip("ZELVO_PROVIDER_SKIP_BACKOFF", std::string(value));
    RetryLog log;
    RefreshingProvider provider;
    // Two errors and then success give three attempts under each value: the switch removes the
    // waits, not the retries.
    Script script{repeated(ProviderError::network_error("x"), 2)};
    Waits waits;
    auto result = zelvo_testing::run_async(with_retry(provider, script.operation(), waits.wait()));
    EXPECT_EQ(result, 3);
    const bool skips = std::string(value) == "true";
    EXPECT_EQ(waits.delays.size(), skips ? 0u : 2u) << value;
    const auto infos = log.capture.at("info");
    // Each retry logs one info line whether it waits or skips, so the count is the same and just
    // the text differs.
    ASSERT_EQ(infos.size(), 2u);
    if (skips) {
      EXPECT_EQ(infos[0], "Skipping backoff due to ZELVO_PROVIDER_SKIP_BACKOFF");
    } else {
      EXPECT_THAT(infos[0], ::testing::StartsWith("Backing off for "));
    }
  }
}

TEST(RetryOperation, RetriesWithoutRefreshOrSwitch) {
  // The switch is on, yet one wait is expected below, because retry_operation does not consult it.
  platform::ScopedEnv skip("ZELVO_PROVIDER_SKIP_BACKOFF", std::string("true"));
  RetryLog log;
  // Without a provider there are no credentials to refresh, so the authentication error ends the
  // run on the second attempt.
  Script script{{ProviderError::server_error("a"), ProviderError::authentication("no")}};
  Waits waits;
  const ProviderRetryConfig defaults;
  auto result = zelvo_testing::run_async(retry_operation(defaults, script.operation(), waits.wait()));
  EXPECT_EQ(result, std::unexpected(ProviderError::authentication("no")));
  EXPECT_EQ(script.attempts, 2);
  EXPECT_EQ(waits.delays.size(), 1u);
  // The capture includes info lines, so this also shows that retry_operation logs no back-off
  // message.
  EXPECT_THAT(log.capture.lines(), ::testing::ElementsAre("warning Request failed, retrying (1/3): ServerError(\"a\")"));
}

TEST(WithRetry, ACancelledTurnStopsTheWaitAtOnce) {
  platform::ScopedEnv skip("ZELVO_PROVIDER_SKIP_BACKOFF", std::nullopt);
  using namespace std::chrono_literals;
  RefreshingProvider provider;
  // No recorder is passed to with_retry in this test, so the hour named by the error is a real
  // wait and the test would hang if cancelling did not end it.
  Script script{repeated(ProviderError::rate_limit_exceeded("wait an hour", 3600s), 3)};
  zelvo_common::CancellationToken turn;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = zelvo_testing::run_async([&]() -> boost::asio::awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Cancels the turn once the first attempt has failed and the run is waiting.
    boost::asio::co_spawn(
        ex,
        [&]() -> boost::asio::awaitable<void> {
          boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
          // The counter rises when the operation starts, which tells this coroutine that the run
          // is under way. The short timer between looks hands control back, so that the run can
          // make progress.
          while (script.attempts == 0) {
            poll.expires_after(1ms);
            co_await poll.async_wait(boost::asio::use_awaitable);
          }
          turn.cancel();
        },
        boost::asio::detached);
    auto run = co_await zelvo_common::run_unless_cancelled(turn, with_retry(provider, script.operation()));
    co_return run.has_value();
  }());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // No value means the run was cancelled and not finished. The single attempt shows that
  // cancelling did not set off another one, and the time limit, far below an hour, shows that the
  // wait was dropped.
  EXPECT_FALSE(outcome);
  EXPECT_EQ(script.attempts, 1);
  EXPECT_LT(elapsed, 100ms);
}

}  // namespace
}  // namespace zelvo_provider_types
