/*
 * Works out, from a pattern's text alone, which bytes a match can begin with, in one left-to-right
 * pass of recursive descent. Alternatives, sequences and groups each hand back a byte set and
 * whether they can match without consuming anything, and their callers merge these. What the
 * reader cannot follow widens the set to every byte or raises a failure flag, and both end as the
 * answer "any byte". The other half indexes the last place of each byte in a text, so a set can be
 * tested from a given position without rescanning the text.
 */
#include "zelvo-cli/session/output/highlight/first_bytes.hpp"

#include <algorithm>
#include <cstddef>

namespace zelvo_cli::output::highlight {

namespace {

using Bytes = std::bitset<256>;

// The full set stands for "nothing known": run() turns a result holding every byte into the "any"
// answer.
Bytes all_bytes() { return Bytes().set(); }

Bytes high_bytes() {
  Bytes out;
  for (int b = 0x80; b < 0x100; ++b) out.set(static_cast<std::size_t>(b));
  return out;
}

// Both ends are included. The counter is wider than a byte, so a range ending at 0xFF would still
// terminate.
Bytes byte_range(unsigned char from, unsigned char to) {
  Bytes out;
  for (unsigned b = from; b <= to; ++b) out.set(b);
  return out;
}

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters of a class name or escape; non-ASCII characters of the class are always included,
// since the engine's character types are Unicode-aware.
Bytes digits() { return byte_range('0', '9') | high_bytes(); }
Bytes word_chars() { return byte_range('0', '9') | byte_range('a', 'z') | byte_range('A', 'Z') | Bytes().set('_') | high_bytes(); }
Bytes space_chars() {
  Bytes out = high_bytes();
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) out.set(c);
  return out;
}
Bytes hex_chars() { return byte_range('0', '9') | byte_range('a', 'f') | byte_range('A', 'F') | high_bytes(); }

// Under case folding an ASCII letter also matches its other case and a few non-ASCII characters
// (the Kelvin sign folds to "k"); a non-ASCII character may fold to ASCII.
Bytes fold(const Bytes& in) {
  // The tests read the input and the writes go to the copy, so bytes added here do not influence
  // later steps.
  Bytes out = in;
  bool letters = false;
  for (unsigned c = 'a'; c <= 'z'; ++c) {
    if (in.test(c) || in.test(c - 'a' + 'A')) {
      out.set(c);
      out.set(c - 'a' + 'A');
      letters = true;
    }
  }
  if (letters) out |= high_bytes();
  // One high byte may belong to a character that folds to an ASCII letter, and the byte alone does
  // not tell which, so the set gives up and becomes full.
  if ((in & high_bytes()).any()) return all_bytes();
  return out;
}

// The options that change which bytes can come first or how the pattern's text is read. The other
// option letters are accepted by group() and dropped.
struct Flags {
  bool ignore_case = false;
  bool extended = false;
};

// What one piece of the pattern contributes. An empty set with nullable true is a zero-width item
// such as an anchor; it adds no bytes and lets the next item show through.
struct Part {
  Bytes bytes;
  bool nullable = false;  // can match without consuming a character
};

// The methods share one cursor, i_, and each leaves it just past what it read. failed_ is never
// cleared once set, so callers check it after a nested call and return early; the values returned
// after a failure do not matter, since run() discards them.
class Analyzer {
 public:
  explicit Analyzer(std::string_view pattern) : p_(pattern) {}

  FirstBytes run() {
    Flags flags;
    const Part whole = alternation(flags);
    FirstBytes out;
    // The default FirstBytes means "any byte". A cursor short of the end means a stray closing
    // parenthesis stopped the top level. A nullable pattern can match at any position, so no byte
    // set could rule a line out.
    if (failed_ || i_ != p_.size() || whole.nullable || whole.bytes.all()) return out;
    out.any = false;
    out.bytes = whole.bytes;
    return out;
  }

 private:
  bool at_end() const { return i_ >= p_.size(); }
  // Past the end this gives a NUL, which lets callers look ahead without bounds checks. A real NUL
  // in the pattern looks the same, so loops test at_end() instead.
  char peek(std::size_t ahead = 0) const { return i_ + ahead < p_.size() ? p_[i_ + ahead] : '\0'; }

  // Alternatives up to the closing parenthesis of the group (not consumed) or the end.
  Part alternation(Flags& flags) {
    // The flags go by reference through every alternative, so an option switched on in one stays
    // in force for those after it.
    Part out = branch(flags);
    while (!failed_ && !at_end() && peek() == '|') {
      ++i_;
      const Part next = branch(flags);
      out.bytes |= next.bytes;
      out.nullable = out.nullable || next.nullable;
    }
    return out;
  }

  Part branch(Flags& flags) {
    // An empty sequence matches the empty string, hence nullable from the start. With "a?b", "a"
    // adds its byte and leaves the sequence nullable, then "b" adds its own and ends that: the set
    // is {a, b}. Later items are still parsed to move the cursor, but their bytes no longer count.
    Part out{{}, true};
    for (;;) {
      skip_extended_space(flags);
      if (failed_ || at_end() || peek() == '|' || peek() == ')') return out;
      Part item = atom(flags);
      if (failed_) return out;
      if (quantifier_allows_zero(flags)) item.nullable = true;
      if (out.nullable) {
        out.bytes |= item.bytes;
        out.nullable = item.nullable;
      }
    }
  }

  void skip_extended_space(const Flags& flags) {
    // Blanks and "#" comments are part of the pattern unless the extended option is on. The
    // newline ending a comment is consumed by the next turn of the loop.
    if (!flags.extended) return;
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (c == '#') {
        while (!at_end() && peek() != '\n') ++i_;
      } else {
        return;
      }
    }
  }

  // Consumes the quantifiers after an atom; whether one of them allows no repetition.
  bool quantifier_allows_zero(const Flags& flags) {
    // Loops because quantifiers can be stacked. The lazy mark in "a+?" is also taken as allowing
    // zero, which can only widen the result.
    bool zero = false;
    for (;;) {
      skip_extended_space(flags);
      const char c = peek();
      if (c == '?' || c == '*') {
        zero = true;
        ++i_;
      } else if (c == '+') {
        ++i_;
      } else if (c == '{') {
        std::size_t j = i_ + 1;
        std::size_t min_digits = 0;
        bool min_zero = true;
        while (j < p_.size() && is_digit(p_[j])) {
          if (p_[j] != '0') min_zero = false;
          ++j;
          ++min_digits;
        }
        bool comma = false;
        if (j < p_.size() && p_[j] == ',') {
          comma = true;
          ++j;
          while (j < p_.size() && is_digit(p_[j])) ++j;
        }
        // Rejects "{}", "{,}" and anything unclosed or not numeric. The brace is left unconsumed,
        // so the next atom() call reads it as a literal.
        if (j >= p_.size() || p_[j] != '}' || (min_digits == 0 && !comma) || (j == i_ + 2 && comma)) {
          return zero;  // not an interval: a literal brace follows
        }
        // "{,3}" has no lower bound and "{0,2}" has a zero one, so both allow no repetition;
        // "{2,3}" and "{10}" do not.
        if (min_digits == 0 || min_zero) zero = true;
        i_ = j + 1;
      } else {
        return zero;
      }
    }
  }

  Part literal(unsigned char c, const Flags& flags) {
    Bytes b;
    b.set(c);
    return Part{flags.ignore_case ? fold(b) : b, false};
  }

  Part atom(Flags& flags) {
    const auto c = static_cast<unsigned char>(peek());
    switch (c) {
      case '^':
      case '$':
        ++i_;
        // Line anchors consume nothing, so the item after them decides the first byte.
        return Part{{}, true};
      case '.':
        ++i_;
        return Part{all_bytes(), false};
      case '\\':
        return escape(flags);
      case '[': {
        Bytes b = char_class();
        return Part{flags.ignore_case ? fold(b) : b, false};
      }
      case '(':
        return group(flags);
      case '*':
      case '+':
      case '?':
        // A quantifier with nothing before it to repeat: the pattern is not understood, and the
        // whole analysis is dropped.
        failed_ = true;
        return {};
      default:
        break;
    }
    ++i_;
    if (c >= 0x80) {
      // The whole character is the atom; a quantifier after it repeats all of it.
      while (!at_end() && (static_cast<unsigned char>(peek()) & 0xC0) == 0x80) ++i_;
      // The character may fold to something with another lead byte, or to ASCII, so no single byte
      // can stand for it.
      if (flags.ignore_case) return Part{all_bytes(), false};
      Bytes b;
      // Only the lead byte can start a match; the continuation bytes were consumed above.
      b.set(c);
      return Part{b, false};
    }
    return literal(c, flags);
  }

  // A code point written as hex digits; its byte when ASCII, else every non-ASCII byte.
  Part code_point(std::size_t from, std::size_t to, const Flags& flags) {
    unsigned long value = 0;
    for (std::size_t k = from; k < to; ++k) {
      const char h = p_[k];
      // Setting bit 0x20 lowers "A" to "F", so one subtraction serves both cases. "4a" gives 4,
      // then 4 * 16 + 10 = 74, the letter "J".
      value = value * 16 + static_cast<unsigned long>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
      // Checked after each digit, so a long digit run leaves here before the value can overflow.
      if (value > 0x10FFFF) return Part{all_bytes(), false};
    }
    if (value < 0x80) return literal(static_cast<unsigned char>(value), flags);
    return Part{flags.ignore_case ? all_bytes() : high_bytes(), false};
  }

  Part escape(const Flags& flags) {
    ++i_;  // the backslash
    if (at_end()) {
      failed_ = true;
      return {};
    }
    // From here the cursor stands after the escape's letter, where the cases below look for their
    // arguments.
    const char e = p_[i_++];
    switch (e) {
      case 'b': case 'B': case 'A': case 'G': case 'z': case 'Z': case 'K': case 'y': case 'Y':
        // Assertions and the keep mark: zero-width, like the anchors in atom().
        return Part{{}, true};
      case 't': return literal('\t', flags);
      case 'n': return literal('\n', flags);
      case 'r': return literal('\r', flags);
      case 'f': return literal('\f', flags);
      case 'v': return literal('\v', flags);
      case 'a': return literal('\a', flags);
      case 'e': return literal('\x1b', flags);
      case 'd': return Part{digits(), false};
      case 'w': return Part{word_chars(), false};
      case 's': return Part{space_chars(), false};
      case 'h': return Part{hex_chars(), false};
      case 'x': {
        if (peek() == '{') {
          const std::size_t close = p_.find('}', i_);
          // With no closing brace or no digits between the braces, control drops to the end of the
          // function, which answers with every byte.
          if (close == std::string_view::npos || close == i_ + 1) break;
          for (std::size_t k = i_ + 1; k < close; ++k) {
            if (!is_hex(p_[k])) {
              failed_ = true;
              return {};
            }
          }
          const std::size_t from = i_ + 1;
          i_ = close + 1;
          return code_point(from, close, flags);
        }
        const std::size_t from = i_;
        while (i_ < p_.size() && i_ < from + 2 && is_hex(p_[i_])) ++i_;
        if (i_ == from) break;
        return code_point(from, i_, flags);
      }
      case 'u': {
        const std::size_t from = i_;
        while (i_ < p_.size() && i_ < from + 4 && is_hex(p_[i_])) ++i_;
        if (i_ != from + 4) {
          failed_ = true;
          return {};
        }
        return code_point(from, i_, flags);
      }
      case 'k':
      case 'g':
        // A back-reference or subroutine call by name or number.
        if (peek() == '<' || peek() == '\'') {
          const char close = peek() == '<' ? '>' : '\'';
          const std::size_t end = p_.find(close, i_ + 1);
          if (end == std::string_view::npos) {
            failed_ = true;
            return {};
          }
          i_ = end + 1;
        }
        // The referenced group may have matched the empty string, so this must be nullable as well
        // as able to start with anything.
        return Part{all_bytes(), true};
      case 'p':
      case 'P':
        if (peek() == '{') {
          const std::size_t end = p_.find('}', i_);
          if (end == std::string_view::npos) {
            failed_ = true;
            return {};
          }
          i_ = end + 1;
        } else if (!at_end()) {
          ++i_;
        }
        return Part{all_bytes(), false};
      default:
        break;
    }
    if (is_digit(e)) {
      // A back-reference (which may match nothing) or an octal code.
      while (!at_end() && is_digit(peek())) ++i_;
      return Part{all_bytes(), true};
    }
    const auto u = static_cast<unsigned char>(e);
    // An escaped punctuation mark stands for itself: "\." contributes just the dot.
    if (u < 0x80 && !is_ascii_letter(u)) return literal(u, flags);
    // Any other letter escape is a character type or property of the engine's own.
    if (u >= 0x80) {
      while (!at_end() && (static_cast<unsigned char>(peek()) & 0xC0) == 0x80) ++i_;
    }
    return Part{all_bytes(), false};
  }

  // A bracket expression; every byte when it is negated or holds what is not followed here
  // (nested classes, intersections).
  Bytes char_class() {
    ++i_;  // the bracket
    bool negated = false;
    bool unknown = false;
    if (peek() == '^') {
      negated = true;
      ++i_;
    }
    Bytes out;
    // A closing bracket right after the opening one, or after the "^", is an ordinary member:
    // "[]a]" holds "]" and "a".
    bool first = true;
    int previous = -1;  // the last single byte, for ranges
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(peek());
      if (c == ']' && !first) {
        ++i_;
        // The class is read to its end even when the set is already known to be useless, because
        // the cursor must reach the text after it.
        return negated || unknown ? all_bytes() : out;
      }
      first = false;
      if (c == '[') {
        if (peek(1) == ':') {
          const std::size_t end = p_.find(":]", i_ + 2);
          if (end == std::string_view::npos) {
            failed_ = true;
            return all_bytes();
          }
          std::string_view name = p_.substr(i_ + 2, end - i_ - 2);
          bool negated_name = false;
          if (name.starts_with('^')) {
            negated_name = true;
            name.remove_prefix(1);
          }
          i_ = end + 2;
          previous = -1;
          if (negated_name) {
            unknown = true;
          } else if (name == "alpha") {
            out |= byte_range('a', 'z') | byte_range('A', 'Z') | high_bytes();
          } else if (name == "alnum") {
            out |= byte_range('a', 'z') | byte_range('A', 'Z') | digits();
          } else if (name == "digit") {
            out |= digits();
          } else if (name == "upper" || name == "lower") {
            // Letter case classes fold under case-insensitive matching: both cases.
            out |= byte_range('a', 'z') | byte_range('A', 'Z') | high_bytes();
          } else if (name == "space") {
            out |= space_chars();
          } else if (name == "xdigit") {
            out |= hex_chars();
          } else if (name == "word") {
            out |= word_chars();
          } else {
            unknown = true;
          }
          continue;
        }
        // A nested class: skip it as a whole.
        unknown = true;
        // The first character seen is the inner "[", which brings the depth to 1; the loop stops
        // at the bracket that brings it back to 0. Escaped characters are jumped over in pairs so
        // that "\]" does not count.
        int depth = 0;
        while (!at_end()) {
          const char d = peek();
          if (d == '\\') {
            i_ += 2;
            continue;
          }
          ++i_;
          if (d == '[') ++depth;
          if (d == ']' && --depth == 0) break;
        }
        previous = -1;
        continue;
      }
      if (c == '&' && peek(1) == '&') {
        unknown = true;
        i_ += 2;
        previous = -1;
        continue;
      }
      // A hyphen makes a range only between a known single byte and a further member. In "[a-]" or
      // "[-a]" it falls through to the end of the loop and is added as itself.
      if (c == '-' && previous >= 0 && peek(1) != ']' && peek(1) != '\0') {
        ++i_;
        int to = -1;
        if (peek() == '\\') {
          const char e = peek(1);
          if (e != '\0' && static_cast<unsigned char>(e) < 0x80 && !is_ascii_letter(static_cast<unsigned char>(e)) &&
              !is_digit(e)) {
            to = static_cast<unsigned char>(e);
            i_ += 2;
          }
        } else if (static_cast<unsigned char>(peek()) < 0x80 && peek() != '[') {
          to = static_cast<unsigned char>(peek());
          ++i_;
        }
        // The cursor is already past the hyphen, so an endpoint that was not consumed is read next
        // as a member of its own.
        if (to < 0 || to < previous) {
          // A range this reading does not follow (to a non-ASCII character, an escape...).
          unknown = true;
          previous = -1;
          continue;
        }
        for (int b = previous; b <= to; ++b) out.set(static_cast<std::size_t>(b));
        // A range's end cannot start another one: in "[a-f-z]" the second hyphen is a plain
        // member.
        previous = -1;
        continue;
      }
      if (c == '\\') {
        const char e = peek(1);
        i_ += 2;
        previous = -1;
        // Cases that "continue" have added their bytes already; those that "break" leave one byte
        // in previous, which is added after the switch and may open a range, as in "[\t-\r]".
        switch (e) {
          case 'd': out |= digits(); continue;
          case 'w': out |= word_chars(); continue;
          case 's': out |= space_chars(); continue;
          case 'h': out |= hex_chars(); continue;
          case 't': previous = '\t'; break;
          case 'n': previous = '\n'; break;
          case 'r': previous = '\r'; break;
          case 'f': previous = '\f'; break;
          case 'v': previous = '\v'; break;
          case 'a': previous = '\a'; break;
          case 'e': previous = 0x1b; break;
          case '\0':
            failed_ = true;
            return all_bytes();
          default:
            if (static_cast<unsigned char>(e) < 0x80 && !is_ascii_letter(static_cast<unsigned char>(e)) && !is_digit(e)) {
              previous = static_cast<unsigned char>(e);
            } else {
              // \x.., \u...., \p{..}, octal and the other types: read as unknown, their extent
              // as far as the usual forms go.
              unknown = true;
              if (e == 'p' || e == 'P' || e == 'x') {
                if (peek() == '{') {
                  const std::size_t end = p_.find('}', i_);
                  i_ = end == std::string_view::npos ? p_.size() : end + 1;
                } else if (e == 'x') {
                  while (!at_end() && is_hex(peek())) ++i_;
                } else if (!at_end()) {
                  ++i_;
                }
              } else if (e == 'u') {
                while (!at_end() && is_hex(peek())) ++i_;
              } else if (is_digit(e)) {
                while (!at_end() && is_digit(peek())) ++i_;
              }
              continue;
            }
        }
        out.set(static_cast<std::size_t>(previous));
        continue;
      }
      ++i_;
      if (c >= 0x80) {
        while (!at_end() && (static_cast<unsigned char>(peek()) & 0xC0) == 0x80) ++i_;
        out.set(c);
        // A range from a non-ASCII character is not followed.
        previous = -1;
        if (peek() == '-' && peek(1) != ']') unknown = true;
        continue;
      }
      out.set(c);
      previous = c;
    }
    // Reached when the text ran out inside the class, including when a jump over an escape carried
    // the cursor past the end.
    failed_ = true;  // unclosed
    return all_bytes();
  }

  Part group(Flags& flags) {
    ++i_;  // the parenthesis
    // A copy, so options set inside the group end with it. Only the "(?i)" form writes to the
    // caller's flags.
    Flags inner = flags;
    bool zero_width = false;
    bool any = false;
    if (peek() == '?') {
      const char kind = peek(1);
      if (kind == '#') {
        const std::size_t end = p_.find(')', i_);
        if (end == std::string_view::npos) {
          failed_ = true;
          return {};
        }
        i_ = end + 1;
        return Part{{}, true};
      }
      if (kind == '=' || kind == '!') {
        i_ += 2;
        zero_width = true;
      } else if (kind == '<' && (peek(2) == '=' || peek(2) == '!')) {
        i_ += 3;
        zero_width = true;
      } else if (kind == ':' || kind == '>') {
        i_ += 2;
      } else if (kind == '~') {
        i_ += 2;
        any = true;
      } else if (kind == '<' || kind == '\'' || kind == 'P') {
        const char close = kind == '\'' ? '\'' : '>';
        const std::size_t end = p_.find(close, i_ + 2);
        if (end == std::string_view::npos) {
          failed_ = true;
          return {};
        }
        i_ = end + 1;
      } else {
        // Option letters: "(?ix)" for the rest of the enclosing group, "(?i:...)" for its own.
        std::size_t j = i_ + 1;
        bool on = true;
        Flags set = flags;
        for (; j < p_.size() && p_[j] != ')' && p_[j] != ':'; ++j) {
          const char o = p_[j];
          if (o == '-') {
            on = false;
          } else if (o == 'i') {
            // Folding switched off still counts as on: the folded bytes include the exact ones.
            if (on) set.ignore_case = true;
          } else if (o == 'x') {
            // Unlike case folding, this option has to be switched off faithfully, since it decides
            // whether blanks and "#" are skipped or read as literals.
            set.extended = on;
          } else if (o != 'm' && o != 's' && o != 'W' && o != 'D' && o != 'S' && o != 'P' && o != 'a' && o != 'u' &&
                     o != 'l' && o != 'd') {
            failed_ = true;
            return {};
          }
        }
        if (j >= p_.size()) {
          failed_ = true;
          return {};
        }
        i_ = j + 1;
        if (p_[j] == ')') {
          flags = set;
          return Part{{}, true};
        }
        inner = set;
      }
    }
    // A lookaround's body is parsed too, to find its closing parenthesis and any failure, but its
    // bytes are then dropped.
    const Part body = alternation(inner);
    if (failed_ || at_end() || peek() != ')') {
      failed_ = true;
      return {};
    }
    ++i_;
    if (zero_width) return Part{{}, true};
    if (any) return Part{all_bytes(), true};
    return body;
  }

  std::string_view p_;
  std::size_t i_ = 0;
  // Raised on text that cannot be followed; run() then answers "any byte".
  bool failed_ = false;
};

}  // namespace

FirstBytes first_bytes(std::string_view pattern) { return Analyzer(pattern).run(); }

ByteOccurrences::ByteOccurrences(std::string_view text) {
  // The cap keeps i + 1 within 32 bits.
  const std::size_t size = std::min<std::size_t>(text.size(), 0xFFFFFFFEu);
  // Positions are visited in ascending order, so the last write for a byte is its last occurrence.
  for (std::size_t i = 0; i < size; ++i) last_[static_cast<unsigned char>(text[i])] = static_cast<std::uint32_t>(i + 1);
  for (std::size_t b = 0; b < 256; ++b) {
    if (last_[b] != 0) present_.set(b);
  }
}

bool ByteOccurrences::any_at_or_after(const FirstBytes& first, std::size_t from) const {
  if (first.any) return true;
  // Only the bytes of the set that the text has at all: usually a few.
  const std::bitset<256> both = first.bytes & present_;
  for (std::size_t b = both._Find_first(); b < 256; b = both._Find_next(b)) {
    // The stored value is the position plus one, so "greater than from" means "at from or later".
    // In "abca" the entry for "a" is 4: true from position 3, false from 4.
    if (last_[b] > from) return true;
  }
  return false;
}

}  // namespace zelvo_cli::output::highlight
