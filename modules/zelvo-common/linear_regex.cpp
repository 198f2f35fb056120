/*
 * Wraps RE2 so that \d, \s and \w cover Unicode rather than ASCII alone. compile rewrites those
 * classes in the pattern before RE2 parses it, and the search methods report matches as byte
 * offsets into the text given. The two for_each methods repeat search or find, each time starting
 * from where the last match ended.
 */
#include "zelvo-common/linear_regex.hpp"

#include <stdexcept>
#include <vector>

#include <re2/re2.h>

namespace zelvo_common {

namespace {

// The members of each class, for use inside brackets.
constexpr std::string_view kDigit = R"(\p{Nd})";
// The control characters are listed one by one because \p{Z} holds only separators.
constexpr std::string_view kSpace = R"(\t\n\x0B\f\r \x{85}\p{Z})";
// The two zero-width joiners are format characters, outside the categories named before them, so
// they are listed too.
constexpr std::string_view kWord = R"(\p{L}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D})";

// Upper and lower case share one list, since the caller does the negating with "[^". Anything but
// d or s gets the word list.
std::string_view class_members(char c) {
  switch (c) {
    case 'd':
    case 'D':
      return kDigit;
    case 's':
    case 'S':
      return kSpace;
    default:
      return kWord;
  }
}

// Where a character counts as the start of a code point, for moving past an empty match.
std::size_t next_character(std::string_view text, std::size_t at) {
  // Steps over continuation bytes so that a search does not begin inside a character: from 0 in a
  // text starting with C3 A9 it gives 2. At the end of the text it gives size + 1, which stops the
  // caller's loop.
  ++at;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U) ++at;
  return at;
}

re2::StringPiece piece(std::string_view text) { return {text.data(), text.size()}; }

}  // namespace

// Outside brackets \d becomes [\p{Nd}] and \D becomes [^\p{Nd}]; inside brackets only the bare
// members are added, as the brackets are already there.
std::expected<std::string, std::string> expand_unicode_perl_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[i + 1];
      // Consumes the escaped character as well, so \[ and \] do not open or close a class and \\d
      // stays a backslash followed by "d".
      ++i;
      switch (e) {
        case 'd':
        case 's':
        case 'w':
          if (in_class) {
            out += class_members(e);
          } else {
            out += '[';
            out += class_members(e);
            out += ']';
          }
          continue;
        case 'D':
        case 'S':
        case 'W':
          // A complement cannot be written as a plain list of members, so it is refused rather
          // than given another meaning.
          if (in_class) return std::unexpected(std::string("\\") + e + " is not supported inside brackets");
          out += "[^";
          out += class_members(e);
          out += ']';
          continue;
        default:
          out += c;
          out += e;
          continue;
      }
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a member, not the end.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (in_class && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      // A named class such as [:alpha:] is copied whole.
      const auto close = pattern.find(":]", i + 2);
      if (close != std::string_view::npos) {
        out.append(pattern.substr(i, close + 2 - i));
        // Stops on the final "]" for the loop to step past; otherwise that bracket would end the
        // outer class too early.
        i = close + 1;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

std::expected<LinearRegex, std::string> LinearRegex::compile(std::string_view pattern) {
  auto expanded = expand_unicode_perl_classes(pattern);
  if (!expanded) return std::unexpected(expanded.error());
  RE2::Options options;
  // The error goes back to the caller, so RE2 need not log it as well.
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(*expanded, options);
  if (!re->ok()) return std::unexpected(re->error());
  LinearRegex rx;
  rx.re_ = std::move(re);
  return rx;
}

LinearRegex LinearRegex::must(std::string_view pattern) {
  auto r = compile(pattern);
  if (!r) throw std::logic_error("invalid built-in regular expression " + std::string(pattern) + ": " + r.error());
  return std::move(*r);
}

bool LinearRegex::is_match(std::string_view text) const {
  // Asking for zero groups spares RE2 the work of locating the match.
  return re_->Match(piece(text), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

std::optional<LinearRegex::Match> LinearRegex::search(std::string_view text, std::size_t start) const {
  // A start equal to the size is allowed, as an empty match can sit at the very end.
  if (start > text.size()) return std::nullopt;
  const int n = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  // The whole text is passed with a start offset, not a cut-off tail, so ^ and \b still see what
  // comes before `start`.
  if (!re_->Match(piece(text), start, text.size(), RE2::UNANCHORED, groups.data(), n)) return std::nullopt;
  Match m;
  m.groups.reserve(groups.size());
  for (const auto& g : groups) {
    // Marks a group that took no part: (a)|b on "b" leaves group 1 as npos, npos.
    if (g.data() == nullptr) {
      m.groups.emplace_back(std::string_view::npos, std::string_view::npos);
    } else {
      const auto begin = static_cast<std::size_t>(g.data() - text.data());
      m.groups.emplace_back(begin, begin + g.size());
    }
  }
  return m;
}

std::optional<LinearRegex::Span> LinearRegex::find(std::string_view text, std::size_t start) const {
  if (start > text.size()) return std::nullopt;
  re2::StringPiece whole;
  if (!re_->Match(piece(text), start, text.size(), RE2::UNANCHORED, &whole, 1)) return std::nullopt;
  const auto begin = static_cast<std::size_t>(whole.data() - text.data());
  return Span{begin, begin + whole.size()};
}

void LinearRegex::for_each_match(std::string_view text, const std::function<void(const Match&)>& visit) const {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto m = search(text, pos);
    if (!m) return;
    visit(*m);
    // An empty match would be found again at the same place, so the position moves on by one
    // character. For a* on "ba" the visits are 0-0, 1-2 and 2-2.
    pos = m->end() == m->begin() ? next_character(text, m->end()) : m->end();
  }
}

// Works like for_each_match but through find, which requests only the whole match and builds no
// list of groups.
void LinearRegex::for_each_span(std::string_view text, const std::function<void(Span)>& visit) const {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto m = find(text, pos);
    if (!m) return;
    visit(*m);
    pos = m->second == m->first ? next_character(text, m->second) : m->second;
  }
}

}  // namespace zelvo_common
