#pragma once

// GoogleTest matchers for std::expected results. Every test written from now on checks results
// with them rather than with `ASSERT_TRUE(r) << r.error()`:
//   ASSERT_THAT(r, HasValue());                     // a value; on failure the error's text is shown
//   EXPECT_THAT(r, HasValue(Field(&Session::id, "s1")));
//   EXPECT_THAT(r, HasError(Field(&StoreError::kind, StoreError::Kind::NotFound)));
//   EXPECT_THAT(r, ErrorIs("Session not found"));   // the error's text, exactly
// An error's text is the error itself when it is text, else its display(), else its message
// (a member, as ReadError and AgentError have, or a function, as ConfigError has).

#include <concepts>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <gmock/gmock.h>

namespace zelvo_testing {

namespace detail {

template <class E>
concept TextError = std::convertible_to<const E&, std::string_view>;
template <class E>
concept DisplayedError = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string_view>;
};
template <class E>
concept MessageMemberError = requires(const E& e) {
  { e.message } -> std::convertible_to<std::string_view>;
};
template <class E>
concept MessageFunctionError = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string_view>;
};

}  // namespace detail

template <class E>
concept ErrorWithText = detail::TextError<E> || detail::DisplayedError<E> || detail::MessageMemberError<E> ||
                        detail::MessageFunctionError<E>;

template <ErrorWithText E>
std::string error_text(const E& error) {
  if constexpr (detail::TextError<E>) {
    return std::string(std::string_view(error));
  } else if constexpr (detail::DisplayedError<E>) {
    return std::string(error.display());
  } else if constexpr (detail::MessageMemberError<E>) {
    return std::string(error.message);
  } else {
    return std::string(error.message());
  }
}

namespace detail {

// The error as a failure message shows it: its text, or what GoogleTest prints of it.
template <class E>
std::string shown_error(const E& error) {
  if constexpr (ErrorWithText<E>) {
    return ::testing::PrintToString(error_text(error));
  } else {
    return ::testing::PrintToString(error);
  }
}

template <class R>
using ResultOf = std::remove_cvref_t<R>;

// Matches a result whose value (`on_value`) or error matches `inner`.
template <class R, bool on_value>
class PartMatcher final : public ::testing::MatcherInterface<R> {
  using Result = ResultOf<R>;
  using Part = std::conditional_t<on_value, typename Result::value_type, typename Result::error_type>;

 public:
  explicit PartMatcher(::testing::Matcher<const Part&> inner) : inner_(std::move(inner)) {}

  bool MatchAndExplain(R result, ::testing::MatchResultListener* listener) const override {
    if (result.has_value() != on_value) {
      if constexpr (on_value) {
        *listener << "which holds the error " << shown_error(result.error());
      } else if constexpr (std::is_void_v<typename Result::value_type>) {
        *listener << "which holds no error";
      } else {
        *listener << "which holds the value " << ::testing::PrintToString(*result);
      }
      return false;
    }
    const Part& part = [&]() -> const Part& {
      if constexpr (on_value) {
        return *result;
      } else {
        return result.error();
      }
    }();
    ::testing::StringMatchResultListener inner_listener;
    const bool matched = inner_.MatchAndExplain(part, &inner_listener);
    *listener << (on_value ? "which holds the value " : "which holds the error ")
              << (on_value ? ::testing::PrintToString(part) : shown_error(part));
    if (!inner_listener.str().empty()) *listener << ", " << inner_listener.str();
    return matched;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << (on_value ? "holds a value that " : "holds an error that ");
    inner_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << (on_value ? "holds an error, or a value that " : "holds a value, or an error that ");
    inner_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const Part&> inner_;
};

// A result that holds a value, of any type (void included).
template <class R>
class ValueMatcher final : public ::testing::MatcherInterface<R> {
 public:
  bool MatchAndExplain(R result, ::testing::MatchResultListener* listener) const override {
    if (result) return true;
    *listener << "which holds the error " << shown_error(result.error());
    return false;
  }
  void DescribeTo(std::ostream* os) const override { *os << "holds a value"; }
  void DescribeNegationTo(std::ostream* os) const override { *os << "holds an error"; }
};

template <class Inner, bool on_value>
class PolymorphicPart {
 public:
  explicit PolymorphicPart(Inner inner) : inner_(std::move(inner)) {}

  template <class R>
  operator ::testing::Matcher<R>() const {  // implicit: gmock converts it where the result type is known
    using Result = ResultOf<R>;
    using Part = std::conditional_t<on_value, typename Result::value_type, typename Result::error_type>;
    return ::testing::Matcher<R>(new PartMatcher<R, on_value>(::testing::SafeMatcherCast<const Part&>(inner_)));
  }

 private:
  Inner inner_;
};

struct PolymorphicValue {
  template <class R>
  operator ::testing::Matcher<R>() const {  // implicit: gmock converts it where the result type is known
    return ::testing::Matcher<R>(new ValueMatcher<R>());
  }
};

// An error whose text equals `text`.
class ErrorTextMatcher {
 public:
  using is_gtest_matcher = void;
  explicit ErrorTextMatcher(std::string text) : text_(std::move(text)) {}

  template <ErrorWithText E>
  bool MatchAndExplain(const E& error, std::ostream* /*explanation*/) const {
    return error_text(error) == text_;
  }
  void DescribeTo(std::ostream* os) const { *os << "has the text " << ::testing::PrintToString(text_); }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "does not have the text " << ::testing::PrintToString(text_);
  }

 private:
  std::string text_;
};

}  // namespace detail

// The result holds a value.
inline detail::PolymorphicValue HasValue() { return {}; }

// The result holds a value that `inner` matches.
template <class Inner>
detail::PolymorphicPart<Inner, true> HasValue(Inner inner) {
  return detail::PolymorphicPart<Inner, true>(std::move(inner));
}

// The result holds an error that `inner` matches.
template <class Inner>
detail::PolymorphicPart<Inner, false> HasError(Inner inner) {
  return detail::PolymorphicPart<Inner, false>(std::move(inner));
}

// The result holds an error whose text is exactly `text`.
inline detail::PolymorphicPart<detail::ErrorTextMatcher, false> ErrorIs(std::string text) {
  return HasError(detail::ErrorTextMatcher(std::move(text)));
}

}  // namespace zelvo_testing
