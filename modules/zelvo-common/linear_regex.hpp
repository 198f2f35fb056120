#pragma once

// Regular expressions whose matching time grows linearly with the text (RE2, an automaton
// engine), for scans over text that the program does not control, such as a model's tool-call
// arguments: a backtracking engine can take quadratic or worse time on a long line for
// expressions with several unbounded repeats.
//
// The syntax is Perl's without back-references or look-around; matching is leftmost-first, with
// greedy and lazy quantifiers. `.` does not match a line feed and `$` matches only at the end of
// the text unless the pattern asks for multi-line mode. `\d`, `\s` and `\w` (and their negations
// outside brackets) are the Unicode classes: decimal digits, White_Space, and letters, marks,
// digits, connector punctuation and the two join controls. `\b` is a word boundary over ASCII
// word characters; `(?i)` folds case by Unicode simple case folding. A compiled expression is
// immutable and may be searched from several threads at once.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zelvo-common/regex.hpp"

namespace re2 {
class RE2;
}

namespace zelvo_common {

class LinearRegex {
 public:
  using Match = Regex::Match;
  using Span = std::pair<std::size_t, std::size_t>;

  static std::expected<LinearRegex, std::string> compile(std::string_view pattern);
  // For patterns that are constants of the program: a pattern that does not compile is a bug.
  static LinearRegex must(std::string_view pattern);

  bool is_match(std::string_view text) const;
  // The first match at or after `start`, with its groups. The text before `start` still counts
  // for `\b` and `^`.
  std::optional<Match> search(std::string_view text, std::size_t start = 0) const;
  // The byte range of the first match at or after `start`, for scans that need no groups.
  std::optional<Span> find(std::string_view text, std::size_t start = 0) const;
  // Calls `visit` for every non-overlapping match from left to right; an empty match moves the
  // next search on by one character.
  void for_each_match(std::string_view text, const std::function<void(const Match&)>& visit) const;
  void for_each_span(std::string_view text, const std::function<void(Span)>& visit) const;

 private:
  std::shared_ptr<const re2::RE2> re_;
};

// The pattern with `\d`, `\s`, `\w` (anywhere) and `\D`, `\S`, `\W` (outside brackets) written
// out as Unicode classes; an error for a negated class inside brackets, which has no such form.
std::expected<std::string, std::string> expand_unicode_perl_classes(std::string_view pattern);

}  // namespace zelvo_common
