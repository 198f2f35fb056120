#pragma once

// The patterns of one ignore file (.gitignore, .ignore, info/exclude, the global excludes file)
// and their matching, with git's rules: blank lines and "#" comments are skipped, trailing blanks
// dropped unless escaped, "!" re-includes, a trailing "/" limits a pattern to directories, and a
// pattern holding a "/" before its end is anchored to the file's directory while one without
// matches a name at any depth. Globs follow git's wildmatch ("*", "?", "[...]", "**").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo_common {

// Flags of wildmatch.
inline constexpr unsigned wildmatch_pathname = 1;  // "*", "?" and classes never match "/"

// Whether `text` matches the glob `pattern` as git matches one. With wildmatch_pathname a
// "**" that fills a whole path component also crosses "/" ("a/**/b", "**/b", "a/**"). A malformed
// pattern (an unclosed class, an unknown "[:name:]", a trailing lone "\") matches nothing.
bool wildmatch(std::string_view pattern, std::string_view text, unsigned flags = wildmatch_pathname);

enum class IgnoreMatch : std::uint8_t {
  none,     // no pattern of the file matches
  ignore,   // the last matching pattern ignores the path
  include,  // the last matching pattern is a "!" pattern
};

class IgnoreFile {
 public:
  IgnoreFile() = default;

  // The patterns of an ignore file's text (a leading UTF-8 byte order mark and CR before LF are
  // skipped).
  static IgnoreFile parse(std::string_view text);

  bool empty() const { return patterns_.empty(); }
  std::size_t size() const { return patterns_.size(); }

  // The verdict of the last pattern that matches `path`, written relative to the file's
  // directory with "/" between components and no leading or trailing "/". Only this path is
  // looked at: whether one of its parent directories is ignored is the caller's affair (git never
  // looks into an ignored directory).
  IgnoreMatch match(std::string_view path, bool is_dir) const;

 private:
  enum class Kind : std::uint8_t { literal, suffix, glob };
  struct Pattern {
    std::string text;           // without "!", the trailing "/" and a leading "/"
    std::size_t literal_prefix; // bytes before the first glob character
    Kind kind;
    bool negated;
    bool dir_only;
    bool basename;              // no "/": matched against the last component at any depth
  };
  static bool matches(const Pattern& p, std::string_view path, std::string_view name);

  std::vector<Pattern> patterns_;
};

}  // namespace zelvo_common
