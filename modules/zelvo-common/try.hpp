#pragma once

// Early returns of errors. In a function whose result is a std::expected:
//   ZELVO_TRY(auto name, fields.required(0, read_string));  // the value, or return the error
//   ZELVO_CHECK(fields.check_required({0, 1}));             // return the error, if there is one
// and in a coroutine, with co_return:
//   ZELVO_CO_TRY(auto session, co_await get_session(store, id, true));
//   ZELVO_CO_CHECK(co_await store_effects(effects, ctx));
// The error leaves as the enclosing function's own error type: unchanged when the types agree,
// otherwise made by that type's constructor from it (an explicit one will do). A layer decides
// how a lower layer's error enters its own by giving its error type such a constructor.

#include <expected>
#include <type_traits>
#include <utility>

namespace zelvo_common {

// An error on its way out of the function, not yet of the function's own error type.
template <class E>
class PassedError {
 public:
  explicit PassedError(E error) : error_(std::move(error)) {}

  template <class T, class To>
    requires std::is_constructible_v<To, E&&>
  operator std::expected<T, To>() && {
    return std::expected<T, To>(std::unexpect, std::move(error_));
  }

 private:
  E error_;
};

template <class E>
PassedError<std::remove_cvref_t<E>> pass_error(E&& error) {
  return PassedError<std::remove_cvref_t<E>>(std::forward<E>(error));
}

}  // namespace zelvo_common

#define ZELVO_CONCAT_INNER(a, b) a##b
#define ZELVO_CONCAT(a, b) ZELVO_CONCAT_INNER(a, b)

#define ZELVO_TRY_WITH(return_keyword, decl, expr)                                                  \
  auto ZELVO_CONCAT(zelvo_try_, __LINE__) = (expr);                                                 \
  if (!ZELVO_CONCAT(zelvo_try_, __LINE__))                                                          \
    return_keyword ::zelvo_common::pass_error(std::move(ZELVO_CONCAT(zelvo_try_, __LINE__).error())); \
  decl = std::move(*ZELVO_CONCAT(zelvo_try_, __LINE__))

#define ZELVO_CHECK_WITH(return_keyword, expr)                                                        \
  if (auto ZELVO_CONCAT(zelvo_check_, __LINE__) = (expr); !ZELVO_CONCAT(zelvo_check_, __LINE__))     \
  return_keyword ::zelvo_common::pass_error(std::move(ZELVO_CONCAT(zelvo_check_, __LINE__).error()))

#define ZELVO_TRY(decl, expr) ZELVO_TRY_WITH(return, decl, expr)
#define ZELVO_CHECK(expr) ZELVO_CHECK_WITH(return, expr)
#define ZELVO_CO_TRY(decl, expr) ZELVO_TRY_WITH(co_return, decl, expr)
#define ZELVO_CO_CHECK(expr) ZELVO_CHECK_WITH(co_return, expr)
