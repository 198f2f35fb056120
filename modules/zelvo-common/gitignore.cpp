/*
 * Parses ignore rules into patterns sorted by how cheaply they can be compared, then tests a path
 * against them from last to first. Plain text and "*suffix" patterns are settled by string
 * comparison; the others go to a recursive wildcard matcher. That matcher reports why it failed as
 * well as whether it did, which lets outer stars stop retrying early.
 */
#include "zelvo-common/gitignore.hpp"

#include <algorithm>
#include <cstring>

namespace zelvo_common {

namespace {

// The two aborts prune backtracking. `abort_all` means that trying a longer star cannot help, as
// when the text ran out or a bracket is malformed. `abort_to_starstar` means that a star confined
// to one component reached a slash, so only an enclosing star that may cross slashes should go on.
enum class Wild { match, no_match, abort_all, abort_to_starstar };

// Pattern and text are read through these so that the end of either reads as NUL, which no path
// holds; the matcher then follows the classic NUL-terminated formulation.
struct Cursor {
  std::string_view s;
  char at(std::size_t i) const { return i < s.size() ? s[i] : '\0'; }
};

bool is_glob_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// Tests fixed ASCII ranges, so the locale has no influence. `known` tells an unknown class name
// from a byte that is merely outside a known class.
bool in_named_class(std::string_view name, unsigned char c, bool& known) {
  known = true;
  auto between = [c](char lo, char hi) { return c >= static_cast<unsigned char>(lo) && c <= static_cast<unsigned char>(hi); };
  const bool upper = between('A', 'Z');
  const bool lower = between('a', 'z');
  const bool digit = between('0', '9');
  const bool graph = c > 0x20 && c < 0x7F;
  if (name == "alnum") return upper || lower || digit;
  if (name == "alpha") return upper || lower;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7F;
  if (name == "digit") return digit;
  if (name == "graph") return graph;
  if (name == "lower") return lower;
  if (name == "print") return graph || c == ' ';
  if (name == "punct") return graph && !(upper || lower || digit);
  if (name == "space") return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || between('a', 'f') || between('A', 'F');
  known = false;
  return false;
}

// One bracket expression starting at p (just after "["); on success p ends on its "]".
Wild match_class(const Cursor& pat, std::size_t& p, unsigned char t_ch, unsigned flags) {
  char p_ch = pat.at(p);
  const bool negated = p_ch == '!' || p_ch == '^';
  if (negated) p_ch = pat.at(++p);
  unsigned char prev_ch = 0;
  bool matched = false;
  // The closing bracket is tested only after the first member, so "[]a]" has "]" as a member.
  do {
    if (p_ch == '\0') return Wild::abort_all;
    if (p_ch == '\\') {
      p_ch = pat.at(++p);
      if (p_ch == '\0') return Wild::abort_all;
      if (t_ch == static_cast<unsigned char>(p_ch)) matched = true;
    } else if (p_ch == '-' && prev_ch != 0 && pat.at(p + 1) != '\0' && pat.at(p + 1) != ']') {
      // `prev_ch` is the low end: in "[a-c]" it is 'a' when the dash is reached. A dash that comes
      // first or last fails the condition above and is an ordinary member.
      p_ch = pat.at(++p);
      if (p_ch == '\\') {
        p_ch = pat.at(++p);
        if (p_ch == '\0') return Wild::abort_all;
      }
      if (t_ch <= static_cast<unsigned char>(p_ch) && t_ch >= prev_ch) matched = true;
      p_ch = 0;  // a range cannot start right after another one
    } else if (p_ch == '[' && pat.at(p + 1) == ':') {
      const std::size_t name_start = p + 2;
      std::size_t q = name_start;
      while (pat.at(q) != '\0' && pat.at(q) != ']') ++q;
      if (pat.at(q) == '\0') return Wild::abort_all;
      if (q == name_start || pat.at(q - 1) != ':') {
        // No ":]": the "[" is an ordinary member.
        p_ch = '[';
        if (t_ch == '[') matched = true;
      } else {
        bool known = false;
        if (in_named_class(pat.s.substr(name_start, q - 1 - name_start), t_ch, known)) matched = true;
        if (!known) return Wild::abort_all;
        // Moves to the "]" that closes the class name; the step below then passes it, so it does
        // not end the whole bracket.
        p = q;
        p_ch = 0;
      }
    } else if (t_ch == static_cast<unsigned char>(p_ch)) {
      matched = true;
    }
    prev_ch = static_cast<unsigned char>(p_ch);
    p_ch = pat.at(++p);
  } while (p_ch != ']');
  // A negated set succeeds when nothing matched. In pathname mode a slash is refused even then, so
  // "[!a]" cannot match "/".
  if (matched == negated || ((flags & wildmatch_pathname) && t_ch == '/')) return Wild::no_match;
  return Wild::match;
}

Wild do_wild(const Cursor& pat, std::size_t p, const Cursor& txt, std::size_t t, unsigned flags) {
  const bool pathname = (flags & wildmatch_pathname) != 0;
  // Pattern and text advance together, one byte or bracket per turn. Cases leave their index on
  // the last byte they used, since these increments also run after `continue`.
  for (; pat.at(p) != '\0'; ++t, ++p) {
    char p_ch = pat.at(p);
    const unsigned char t_ch = static_cast<unsigned char>(txt.at(t));
    // With the text used up, only a star can still match, by standing for nothing.
    if (t_ch == 0 && p_ch != '*') return Wild::abort_all;
    switch (p_ch) {
      case '\\':
        p_ch = pat.at(++p);
        // A trailing lone backslash leaves p_ch NUL, which no text byte equals.
        if (t_ch != static_cast<unsigned char>(p_ch)) return Wild::no_match;
        continue;
      case '?':
        if (pathname && t_ch == '/') return Wild::no_match;
        continue;
      case '*': {
        bool match_slash;
        if (pat.at(++p) == '*') {
          // `p` is already on the second star, so `p - 2` is the byte before the first one.
          const bool at_component_start = p < 2 || pat.at(p - 2) == '/';
          while (pat.at(++p) == '*') {}
          const char next = pat.at(p);
          if (at_component_start && (next == '\0' || next == '/' || (next == '\\' && pat.at(p + 1) == '/'))) {
            // "**/" may stand for no directory at all: "a/**/b" matches "a/b".
            if (next == '/' && do_wild(pat, p + 1, txt, t, flags) == Wild::match) return Wild::match;
            match_slash = true;
          } else {
            // In pathname mode a double star that does not fill a whole component, as in "a**b",
            // acts like a single one.
            match_slash = !pathname;
          }
        } else {
          match_slash = !pathname;
        }
        if (pat.at(p) == '\0') {
          if (!match_slash && txt.s.find('/', t) != std::string_view::npos) return Wild::no_match;
          return Wild::match;
        }
        if (!match_slash && pat.at(p) == '/') {
          // One "*" then "/": the star takes the rest of this component.
          const auto slash = txt.s.find('/', t);
          if (slash == std::string_view::npos) return Wild::no_match;
          t = slash;
          break;  // the loop's increments step over both slashes
        }
        unsigned char tc = t_ch;
        // Each turn tries the rest of the pattern at `t`, then lets the star take one more byte.
        for (;;) {
          if (tc == 0) break;
          if (!is_glob_special(pat.at(p))) {
            // What comes before the next literal byte belongs to the star: skip ahead to it.
            const unsigned char want = static_cast<unsigned char>(pat.at(p));
            while ((tc = static_cast<unsigned char>(txt.at(t))) != 0 && (match_slash || tc != '/')) {
              if (tc == want) break;
              ++t;
            }
            // The literal was not found before the text ended or, for a confined star, before the
            // next slash.
            if (tc != want) return Wild::no_match;
          }
          const Wild matched = do_wild(pat, p, txt, t, flags);
          if (matched != Wild::no_match) {
            // A match or `abort_all` ends the search at once. A star that may cross slashes
            // ignores `abort_to_starstar` and tries further on.
            if (!match_slash || matched != Wild::abort_to_starstar) return matched;
          } else if (!match_slash && tc == '/') {
            return Wild::abort_to_starstar;
          }
          tc = static_cast<unsigned char>(txt.at(++t));
        }
        return Wild::abort_all;
      }
      case '[': {
        ++p;
        const Wild r = match_class(pat, p, t_ch, flags);
        if (r != Wild::match) return r;
        continue;
      }
      default:
        if (t_ch != static_cast<unsigned char>(p_ch)) return Wild::no_match;
        continue;
    }
  }
  return t < txt.s.size() ? Wild::no_match : Wild::match;
}

// git trims trailing spaces (not tabs) unless the last one is escaped by a backslash.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t end = line.size();
  std::size_t last_space = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      // Remembers where the current run of spaces starts; any other byte resets it.
      if (last_space == std::string_view::npos) last_space = i;
      continue;
    }
    if (line[i] == '\\') {
      // Steps over the escaped byte so that an escaped space counts as text: a backslash and two
      // spaces keep the first space and lose the second.
      if (++i == line.size()) return line;
    }
    last_space = std::string_view::npos;
  }
  if (last_space != std::string_view::npos) end = last_space;
  return line.substr(0, end);
}

std::size_t literal_length(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && !is_glob_special(s[i])) ++i;
  return i;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, unsigned flags) {
  return do_wild(Cursor{pattern}, 0, Cursor{text}, 0, flags) == Wild::match;
}

IgnoreFile IgnoreFile::parse(std::string_view text) {
  IgnoreFile file;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Comments are recognised before any other step. A rule for a name starting with "#" is
    // written "\#", which becomes a glob because of the backslash.
    if (line.empty() || line.front() == '#') continue;
    line = trim_trailing_spaces(line);

    Pattern p{};
    if (line.starts_with('!')) {
      p.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      p.dir_only = true;
      line.remove_suffix(1);
    }
    // Decided after the final slash is gone but before a leading one is: "build/" matches a
    // directory name at any depth, while "/build" is tied to the whole path.
    p.basename = line.find('/') == std::string_view::npos;
    if (!p.basename && line.starts_with('/')) line.remove_prefix(1);
    if (line.empty()) continue;  // matches nothing
    p.text.assign(line);
    p.literal_prefix = literal_length(line);
    if (p.literal_prefix == line.size()) {
      p.kind = Kind::literal;
    } else if (p.basename && line.front() == '*' && literal_length(line.substr(1)) == line.size() - 1) {
      // For "*.txt" the four bytes after the star are all literal, so comparing the end of the
      // name is enough.
      p.kind = Kind::suffix;
    } else {
      p.kind = Kind::glob;
    }
    file.patterns_.push_back(std::move(p));
  }
  return file;
}

bool IgnoreFile::matches(const Pattern& p, std::string_view path, std::string_view name) {
  const std::string_view target = p.basename ? name : path;
  switch (p.kind) {
    case Kind::literal:
      return target == p.text;
    case Kind::suffix:
      return target.size() >= p.text.size() - 1 && target.ends_with(std::string_view(p.text).substr(1));
    case Kind::glob:
      break;
  }
  if (p.basename) return wildmatch(p.text, name, 0);
  // The literal head must match as it stands; only the rest goes through the glob matcher.
  if (target.size() < p.literal_prefix || target.compare(0, p.literal_prefix, p.text, 0, p.literal_prefix) != 0) return false;
  return wildmatch(std::string_view(p.text).substr(p.literal_prefix), target.substr(p.literal_prefix), wildmatch_pathname);
}

// The last matching rule wins, hence the reverse walk. Stored patterns have lost their leading
// slash, so `path` must come without one. Parent directories are not consulted: with the rule
// "build/", the file "build/x" gives `none`, and the caller learns of the ignored parent only by
// asking about "build" itself.
IgnoreMatch IgnoreFile::match(std::string_view path, bool is_dir) const {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (matches(*it, path, name)) return it->negated ? IgnoreMatch::include : IgnoreMatch::ignore;
  }
  return IgnoreMatch::none;
}

}  // namespace zelvo_common
