/*
 * Splits an absolute web address into a scheme, a port and a host classed as name, IPv4 or IPv6.
 * parse_web_url copies the text without ignorable characters, then moves one index through scheme,
 * slashes and authority. A bracketed host goes to the IPv6 parser; otherwise the host is
 * percent-decoded, checked and lower-cased, and its last label decides between IPv4 parsing and
 * keeping it as a name. A failing step gives nullopt for the whole address, with no fallback from
 * a bad number to a name.
 */
#include "zelvo-common/web_url.hpp"

#include <vector>

#include "zelvo-common/ascii_case.hpp"

namespace zelvo_common {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The argument must already have passed is_hex. Setting bit 0x20 folds upper case onto lower, so
// 'F' (0x46) becomes 'f' (0x66) and gives 102 - 97 + 10 = 15.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Leading and trailing controls and spaces go, and every tab and line break anywhere.
std::string clean(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out += text[i];
  }
  return out;
}

// Applied after percent-decoding, so "a%2Fb" is refused for its slash, and a '%' still left over
// refuses the host as well.
bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x1F || c == 0x7F) return true;
  switch (c) {
    case ' ': case '#': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\': case ']':
    case '^': case '|': case '%':
      return true;
    default:
      return false;
  }
}

// One part of an IPv4 address: decimal, octal with a leading zero, or hexadecimal after "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // Empty here means a bare "0x", which reads as zero. A single "0" stays decimal.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamped at 2^32, the next step gives at most 2^32 * 16 + 15, well inside 64 bits, so long
    // input cannot wrap round to a small number.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; stop growing
  }
  return value;
}

// Returns at least one part, possibly empty, so callers may use back() unchecked. "a.b." gives
// "a", "b" and "".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = text.find('.', from);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(from));
      return parts;
    }
    parts.push_back(text.substr(from, dot - from));
    from = dot + 1;
  }
}

// Whether the host's last label is a number, which makes the whole host an IPv4 address.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is allowed, so "1.2.3.4." still ends in a number; an empty host does not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  return false;
}

// The last number fills the bytes that the earlier ones leave over. For "127.1" the limit is
// 256^3, 1 is below it, and the address is 1 + (127 << 24) = 0x7F000001. With four numbers the
// limit is 256, with one it is 2^32, so the final cast loses nothing.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t count = numbers.size();
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - count; ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Takes the text without brackets and fills pieces from the left; compress remembers the index
// just after the one permitted "::". Without it exactly eight pieces are needed.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  // Reading past the end gives '\0', which matches no character tested here, so lookahead needs no
  // bounds check.
  const auto at = [&](std::size_t k) { return k < input.size() ? input[k] : '\0'; };
  if (at(i) == ':') {
    if (at(i + 1) != ':') return std::nullopt;
    i += 2;
    ++piece;
    compress = piece;
  }
  while (i < input.size()) {
    if (piece == 8) return std::nullopt;
    if (at(i) == ':') {
      if (compress) return std::nullopt;
      ++i;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && i < input.size() && is_hex(at(i))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal; step back and read them again as decimal.
      i -= length;
      if (piece > 6) return std::nullopt;
      std::size_t seen = 0;
      while (i < input.size()) {
        int part = -1;
        if (seen > 0) {
          if (at(i) == '.' && seen < 4) {
            ++i;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(i))) return std::nullopt;
        while (is_digit(at(i))) {
          const int digit = at(i) - '0';
          if (part < 0) {
            part = digit;
          } else if (part == 0) {
            return std::nullopt;  // a leading zero
          } else {
            part = part * 10 + digit;
          }
          if (part > 255) return std::nullopt;
          ++i;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(i) == ':') {
      ++i;
      if (i >= input.size()) return std::nullopt;
    } else if (i < input.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // The pieces read after "::" move to the end, last first, trading places with zeros. For
    // "1::2" piece is 3 and compress 2, so one swap exchanges indexes 2 and 7 and gives
    // 1,0,0,0,0,0,0,2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

}  // namespace

// A decoded byte is not looked at again: "%2541" gives "%41", not "A". An escape cut short by the
// end of the text stays as written.
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (plus_as_space && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<WebUrl> parse_web_url(std::string_view text) {
  const std::string input = clean(text);
  std::size_t i = 0;
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  WebUrl url;
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                              input[i] == '.')) {
    url.scheme += ascii_lower_char(input[i++]);
  }
  if (i >= input.size() || input[i] != ':' || !special_scheme(url.scheme)) return std::nullopt;
  // A run of slashes and backslashes of whatever length, even none, may precede the authority, so
  // "http:example.com" has the host example.com.
  ++i;
  while (i < input.size() && (input[i] == '/' || input[i] == '\\')) ++i;
  std::size_t end = i;
  while (end < input.size() && input[end] != '/' && input[end] != '\\' && input[end] != '?' && input[end] != '#') ++end;
  std::string_view authority = std::string_view(input).substr(i, end - i);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  // The host ends at the first colon outside brackets; the port follows it.
  std::size_t host_end = 0;
  bool in_brackets = false;
  for (; host_end < authority.size(); ++host_end) {
    const char c = authority[host_end];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) break;
  }
  const std::string_view host = authority.substr(0, host_end);
  if (host.empty()) return std::nullopt;
  if (host_end < authority.size()) {
    const std::string_view port = authority.substr(host_end + 1);
    if (!port.empty()) {
      std::uint32_t value = 0;
      for (char c : port) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so value cannot overflow however many follow.
        if (value > 65535) return std::nullopt;
      }
      url.port = static_cast<std::uint16_t>(value);
    }
  }

  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 2) return std::nullopt;
    auto address = parse_ipv6(host.substr(1, host.size() - 2));
    if (!address) return std::nullopt;
    url.host_kind = WebHostKind::Ipv6;
    url.ipv6 = *address;
    return url;
  }
  // Decoding precedes the number test, so "127%2E1" is found to be the address 127.0.0.1.
  std::string domain = percent_decode(host);
  for (char& c : domain) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return std::nullopt;  // would need international domain-name mapping
    if (forbidden_domain_char(u)) return std::nullopt;
    c = ascii_lower_char(c);
  }
  if (domain.empty()) return std::nullopt;
  if (ends_in_number(domain)) {
    auto address = parse_ipv4(domain);
    if (!address) return std::nullopt;
    url.host_kind = WebHostKind::Ipv4;
    url.ipv4 = *address;
    return url;
  }
  url.domain = std::move(domain);
  return url;
}

}  // namespace zelvo_common
