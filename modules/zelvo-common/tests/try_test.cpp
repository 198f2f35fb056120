/*
 * Checks the macros that unwrap an `std::expected` or leave the function early with its error, in
 * plain functions and in coroutines. The same table drives three tests: each runs two numbers and
 * a check, and a list of reached steps shows that nothing runs after the first failure. Two error
 * types, one built from the other, cover errors passed on unchanged and errors converted on the
 * way out.
 */
#include "zelvo-common/try.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "testing/async_run.hpp"

namespace {

using zelvo_testing::run_async;

struct LowError {
  std::string text;
};

// Takes a lower layer's error only on purpose: the constructor is explicit.
struct HighError {
  explicit HighError(LowError low) : message("high: " + low.text) {}
  explicit HighError(std::string text) : message(std::move(text)) {}
  std::string message;
};

// Has no constructor from `LowError`, for the compile-time check that an early return with it is
// refused.
struct Unrelated {};

// The value is part of the error text, so a test can tell which of two calls failed. `calls`, when
// given, counts evaluations, failed ones included.
std::expected<int, LowError> number(bool ok, int value, int* calls = nullptr) {
  if (calls) ++*calls;
  if (!ok) return std::unexpected(LowError{"no number " + std::to_string(value)});
  return value;
}

std::expected<void, LowError> check(bool ok) {
  if (!ok) return std::unexpected(LowError{"check failed"});
  return {};
}

// Two numbers and a check; `reached` records how far the function got.
std::expected<int, LowError> sum_same(bool first, bool second, bool checked, std::vector<std::string>& reached) {
  // The macro declares `a` in this scope, where the later lines use it; on failure the function
  // returns before the next `push_back`.
  ZELVO_TRY(const int a, number(first, 1));
  reached.push_back("a");
  ZELVO_TRY(const int b, number(second, 2));
  reached.push_back("b");
  ZELVO_CHECK(check(checked));
  reached.push_back("checked");
  return a + b;
}

// Same steps as `sum_same`, but the differing error type makes each early return build a
// `HighError`, which adds "high: ".
std::expected<int, HighError> sum_converted(bool first, bool second, bool checked) {
  ZELVO_TRY(const int a, number(first, 1));
  ZELVO_TRY(const int b, number(second, 2));
  ZELVO_CHECK(check(checked));
  return a + b;
}

boost::asio::awaitable<std::expected<int, LowError>> async_number(bool ok, int value) { co_return number(ok, value); }

boost::asio::awaitable<std::expected<void, LowError>> async_check(bool ok) { co_return check(ok); }

// `reached` is a reference held across suspensions, so the caller's vector must outlive the
// coroutine.
boost::asio::awaitable<std::expected<int, HighError>> co_sum(bool first, bool second, bool checked,
                                                             std::vector<std::string>& reached) {
  // A coroutine can't use a plain `return`, so it needs its own form of the macros, which also
  // accept `co_await` in the expression.
  ZELVO_CO_TRY(const int a, co_await async_number(first, 1));
  reached.push_back("a");
  ZELVO_CO_TRY(const int b, co_await async_number(second, 2));
  reached.push_back("b");
  ZELVO_CO_CHECK(co_await async_check(checked));
  reached.push_back("checked");
  co_return a + b;
}

struct Case {
  bool first;
  bool second;
  bool checked;
  std::vector<std::string> reached;
  std::string error;  // empty: the sum 3
};

// Each failing row breaks one step and leaves the others good, so a macro that failed to return
// would show up as extra entries in `reached`.
const std::vector<Case> kCases = {
    {true, true, true, {"a", "b", "checked"}, ""},
    {false, true, true, {}, "no number 1"},
    {true, false, true, {"a"}, "no number 2"},
    {true, true, false, {"a", "b"}, "check failed"},
};

TEST(Try, ReturnsTheFirstErrorUnchangedAndRunsNothingAfterIt) {
  for (const auto& c : kCases) {
    std::vector<std::string> reached;
    const auto result = sum_same(c.first, c.second, c.checked, reached);
    EXPECT_EQ(reached, c.reached) << c.error;
    if (c.error.empty()) {
      EXPECT_EQ(result, 3);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, c.error);
    }
  }
}

TEST(Try, AnErrorOfAnotherTypeLeavesThroughItsExplicitConstructor) {
  for (const auto& c : kCases) {
    const auto result = sum_converted(c.first, c.second, c.checked);
    if (c.error.empty()) {
      EXPECT_EQ(result, 3);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, "high: " + c.error);
    }
  }
  // Without such a constructor there is no conversion, so the early return does not compile.
  static_assert(std::is_convertible_v<zelvo_common::PassedError<LowError>, std::expected<int, HighError>>);
  static_assert(std::is_convertible_v<zelvo_common::PassedError<LowError>, std::expected<void, LowError>>);
  // Guards against a conversion that claims to accept any error type and then fails deep inside
  // the macro.
  static_assert(!std::is_convertible_v<zelvo_common::PassedError<LowError>, std::expected<int, Unrelated>>);
}

TEST(Try, EvaluatesItsExpressionOnce) {
  int calls = 0;
  // The return type is spelled out because the macro's early return and the final `return` have
  // different types.
  auto twice = [&]() -> std::expected<int, LowError> {
    ZELVO_TRY(const int value, number(true, 21, &calls));
    return value * 2;
  };
  EXPECT_EQ(twice(), 42);
  // A macro that pasted its expression twice, once to test and once to unwrap, would count 2 here.
  EXPECT_EQ(calls, 1);
}

TEST(CoTry, CoroutinesReturnTheFirstErrorConvertedAndRunNothingAfterIt) {
  for (const auto& c : kCases) {
    std::vector<std::string> reached;
    const auto result = run_async(co_sum(c.first, c.second, c.checked, reached));
    EXPECT_EQ(reached, c.reached) << c.error;
    if (c.error.empty()) {
      EXPECT_EQ(result, 3);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, "high: " + c.error);
    }
  }
}

}  // namespace
