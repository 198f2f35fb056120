/*
 * Pins down what the matchers for std::expected accept and the exact words they use. check() runs
 * one matcher on one result and packs verdict, description and explanation into an Outcome, so a
 * table of cases can compare all three at once. failed() builds the error side, and the small
 * error structs offer their text in different ways, to show that the matchers find it in each.
 */
#include "testing/expected_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "zelvo-common/record_reader.hpp"

namespace {

using ::testing::Eq;
using ::testing::Field;
using ::testing::HasSubstr;
using zelvo_common::ReadError;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasError;
using zelvo_testing::HasValue;

// The text is a plain data member here.
struct MessageError {
  std::string message;
};
// The text comes from a member function, so the matcher has to call it.
struct FunctionError {
  std::string text;
  std::string message() const { return text; }
};
// Has both a message and a fuller display(); the test below expects the latter to win.
struct DisplayedError {
  std::string message;
  std::string cause;
  std::string display() const { return message + ": " + cause; }
};

struct Outcome {
  bool matched = false;
  std::string description;  // what the matcher asks for
  std::string explanation;  // what it says about the result
  bool operator==(const Outcome&) const = default;
  // GoogleTest finds this by argument type and prints a failing Outcome with it.
  friend void PrintTo(const Outcome& o, std::ostream* os) {
    *os << (o.matched ? "matched" : "not matched") << " / " << o.description << " / " << o.explanation;
  }
};

template <class R, class M>
Outcome check(const M& matcher, const R& result) {
  // The matchers fit many result types, so they are bound to this one before they can be run or
  // described.
  const ::testing::Matcher<const R&> typed = matcher;
  ::testing::StringMatchResultListener listener;
  const bool matched = typed.MatchAndExplain(result, &listener);
  return {matched, ::testing::DescribeMatcher<const R&>(typed), listener.str()};
}

// T stands only in the return type and must be named by the caller; E follows from the argument.
template <class T, class E>
std::expected<T, E> failed(E error) {
  return std::unexpected(std::move(error));
}

TEST(ExpectedMatchers, MatchAndSayWhatTheResultHolds) {
  using ReadInt = zelvo_common::ReadResult<int>;
  // Each pair is what check() returned and what it should return. A bare HasValue() explains
  // nothing on success, while one with an inner matcher names the value even when it matches. A
  // void result has no value to show, so its success reads "which holds no error".
  const std::vector<std::pair<Outcome, Outcome>> cases = {
      {check(HasValue(), ReadInt(3)), {true, "holds a value", ""}},
      {check(HasValue(), failed<int>(ReadError{"missing field `x`", 4})),
       {false, "holds a value", "which holds the error \"missing field `x`\""}},
      {check(HasValue(), failed<void>(std::string("disk full"))),
       {false, "holds a value", "which holds the error \"disk full\""}},
      {check(HasValue(Eq(3)), ReadInt(3)), {true, "holds a value that is equal to 3", "which holds the value 3"}},
      {check(HasValue(Eq(3)), ReadInt(4)), {false, "holds a value that is equal to 3", "which holds the value 4"}},
      {check(HasValue(Eq(3)), failed<int>(ReadError{"invalid type: string \"a\", expected i32", 0})),
       {false, "holds a value that is equal to 3",
        "which holds the error \"invalid type: string \\\"a\\\", expected i32\""}},
      {check(HasError(Field(&MessageError::message, "boom")), failed<int>(MessageError{"boom"})),
       {true, "holds an error that is an object whose given field is equal to \"boom\"",
        "which holds the error \"boom\", whose given field is \"boom\""}},
      {check(HasError(Field(&MessageError::message, "boom")), std::expected<int, MessageError>(7)),
       {false, "holds an error that is an object whose given field is equal to \"boom\"", "which holds the value 7"}},
      {check(ErrorIs("boom"), std::expected<void, std::string>()),
       {false, "holds an error that has the text \"boom\"", "which holds no error"}},
  };
  for (const auto& [got, wanted] : cases) EXPECT_EQ(got, wanted);
}

TEST(ExpectedMatchers, ErrorIsComparesTheWholeTextOfEveryKindOfError) {
  EXPECT_THAT(failed<int>(std::string("Session not found")), ErrorIs("Session not found"));
  EXPECT_THAT(failed<int>(ReadError{"missing field `id`", 12}), ErrorIs("missing field `id`"));
  EXPECT_THAT(failed<int>(MessageError{"disk full"}), ErrorIs("disk full"));
  EXPECT_THAT(failed<void>(FunctionError{"not found"}), ErrorIs("not found"));
  // A display text, where the error has one, is the text a user sees.
  EXPECT_THAT(failed<int>(DisplayedError{"Failed to create directory", "Permission denied"}),
              ErrorIs("Failed to create directory: Permission denied"));

  // A prefix, a longer text or another case is not the text.
  for (const char* other : {"Session", "Session not found: s1", "session not found"}) {
    // Goes through check() because the explanation must show the actual text even when the
    // comparison fails.
    const auto outcome = check(ErrorIs(other), failed<int>(std::string("Session not found")));
    EXPECT_FALSE(outcome.matched) << other;
    EXPECT_EQ(outcome.explanation, "which holds the error \"Session not found\"") << other;
  }
  EXPECT_THAT(check(ErrorIs("x"), failed<int>(MessageError{"y"})).description, HasSubstr("has the text \"x\""));
}

TEST(ExpectedMatchers, NegatedMatchersDescribeTheOtherSide) {
  using ReadInt = zelvo_common::ReadResult<int>;
  using TextResult = std::expected<int, std::string>;
  // The negated description is asked of a typed matcher, since the untyped one has no result type
  // to describe.
  const ::testing::Matcher<const ReadInt&> value = HasValue();
  EXPECT_EQ(::testing::DescribeMatcher<const ReadInt&>(value, true), "holds an error");
  const ::testing::Matcher<const TextResult&> text = ErrorIs("boom");
  EXPECT_EQ(::testing::DescribeMatcher<const TextResult&>(text, true),
            "holds a value, or an error that does not have the text \"boom\"");
  // A result with a value has no error text, so ErrorIs rejects it and Not() accepts it.
  EXPECT_THAT(ReadInt(5), ::testing::Not(ErrorIs("boom")));
}

}  // namespace
