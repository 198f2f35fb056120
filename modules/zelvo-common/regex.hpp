#pragma once

// Regular expressions (Oniguruma, Perl syntax, UTF-8). A compiled expression is immutable and
// may be searched from several threads at once.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Oniguruma's match region (OnigRegion).
struct re_registers;

namespace zelvo_common {

class Regex {
 public:
  struct Match {
    // Byte ranges of the whole match (group 0) and each capture group; an unmatched group is
    // {npos, npos}.
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    std::size_t begin() const { return groups[0].first; }
    std::size_t end() const { return groups[0].second; }
    std::optional<std::string_view> group(std::string_view text, std::size_t i) const;
  };

  static std::expected<Regex, std::string> compile(std::string_view pattern);
  // For patterns that are constants of the program: a pattern that does not compile is a bug.
  static Regex must(std::string_view pattern);

  std::optional<Match> search(std::string_view text, std::size_t start = 0) const;
  // The byte range of the whole first match at or after `start`, for scans that need no groups.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text, std::size_t start = 0) const;
  bool is_match(std::string_view text) const { return search(text).has_value(); }
  // Replaces every non-overlapping match; "$1".."$9" in the replacement stand for groups.
  std::string replace_all(std::string_view text, std::string_view replacement) const;
  // Replaces the first match only.
  std::string replace_first(std::string_view text, std::string_view replacement) const;

 private:
  struct Impl;
  // The match region of the calling thread after a successful search, or null.
  const ::re_registers* run(std::string_view text, std::size_t start) const;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace zelvo_common
