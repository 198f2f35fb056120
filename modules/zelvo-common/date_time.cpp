#include "zelvo-common/date_time.hpp"

#include <fmt/format.h>

namespace zelvo_common {

namespace {

constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTooLong = "trailing input";

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Exactly `count` decimal digits.
  std::expected<int, std::string_view> digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ == text_.size()) return std::unexpected(kTooShort);
      char c = text_[pos_];
      if (c < '0' || c > '9') return std::unexpected(kInvalid);
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  std::expected<char, std::string_view> one_of(std::string_view accepted) {
    if (pos_ == text_.size()) return std::unexpected(kTooShort);
    char c = text_[pos_];
    if (accepted.find(c) == std::string_view::npos) return std::unexpected(kInvalid);
    ++pos_;
    return c;
  }

  bool at_end() const { return pos_ == text_.size(); }
  bool next_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool next_is_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  void skip() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

#define PARSE_OR_FAIL(decl, expr)                                   \
  auto ZELVO_CONCAT(parsed_, __LINE__) = (expr);                  \
  if (!ZELVO_CONCAT(parsed_, __LINE__))                           \
    return std::unexpected(std::string(ZELVO_CONCAT(parsed_, __LINE__).error())); \
  decl = *ZELVO_CONCAT(parsed_, __LINE__)

// A separator whose value does not matter.
#define SKIP_OR_FAIL(expr)                                          \
  if (auto skipped = (expr); !skipped) return std::unexpected(std::string(skipped.error()))

}  // namespace

namespace {

// With `zone_optional`, a text that ends after the time (or its fraction) is UTC.
std::expected<UtcDateTime, std::string> parse_date_time(std::string_view text, bool zone_optional) {
  using namespace std::chrono;
  Cursor c(text);
  PARSE_OR_FAIL(int y, c.digits(4));
  SKIP_OR_FAIL(c.one_of("-"));
  PARSE_OR_FAIL(int mo, c.digits(2));
  SKIP_OR_FAIL(c.one_of("-"));
  PARSE_OR_FAIL(int d, c.digits(2));
  SKIP_OR_FAIL(c.one_of("Tt "));
  PARSE_OR_FAIL(int h, c.digits(2));
  SKIP_OR_FAIL(c.one_of(":"));
  PARSE_OR_FAIL(int mi, c.digits(2));
  SKIP_OR_FAIL(c.one_of(":"));
  PARSE_OR_FAIL(int se, c.digits(2));

  std::uint32_t nanos = 0;
  if (c.next_is('.')) {
    c.skip();
    if (c.at_end()) return std::unexpected(std::string(kTooShort));
    if (!c.next_is_digit()) return std::unexpected(std::string(kInvalid));
    // Digits past the ninth are below a nanosecond and are dropped.
    std::uint32_t scale = 100'000'000;
    while (c.next_is_digit()) {
      PARSE_OR_FAIL(int digit, c.digits(1));
      nanos += static_cast<std::uint32_t>(digit) * scale;
      scale /= 10;
    }
  }

  int offset_seconds = 0;
  // Without a zone the time is UTC, as SQLite writes its own times.
  if (!(zone_optional && c.at_end())) {
    PARSE_OR_FAIL(char zone, c.one_of("Zz+-"));
    if (zone == '+' || zone == '-') {
      PARSE_OR_FAIL(int oh, c.digits(2));
      SKIP_OR_FAIL(c.one_of(":"));
      PARSE_OR_FAIL(int om, c.digits(2));
      if (oh > 23 || om > 59) return std::unexpected(std::string(kOutOfRange));
      offset_seconds = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
    }
  }
  if (!c.at_end()) return std::unexpected(std::string(kTooLong));

  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A leap second (:60) has no place in a count of Unix seconds.
  if (!date.ok() || h > 23 || mi > 59 || se > 59) return std::unexpected(std::string(kOutOfRange));
  UtcDateTime out;
  out.seconds = sys_seconds(sys_days(date)) + hours(h) + minutes(mi) + seconds(se) - seconds(offset_seconds);
  out.nanos = nanos;
  return out;
}

}  // namespace

std::expected<UtcDateTime, std::string> parse_rfc3339(std::string_view text) { return parse_date_time(text, false); }

std::expected<UtcDateTime, std::string> parse_stored_date_time(std::string_view text) {
  return parse_date_time(text, true);
}

#undef PARSE_OR_FAIL
#undef SKIP_OR_FAIL

std::string format_rfc3339(const UtcDateTime& t) {
  using namespace std::chrono;
  auto day_start = floor<days>(t.seconds);
  year_month_day date{day_start};
  hh_mm_ss clock{t.seconds - day_start};
  int y = static_cast<int>(date.year());
  std::string out = (y >= 0 && y <= 9999) ? fmt::format("{:04}", y) : fmt::format("{:+05}", y);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
  if (t.nanos % 1'000'000 == 0) {
    if (t.nanos != 0) out += fmt::format(".{:03}", t.nanos / 1'000'000);
  } else if (t.nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", t.nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", t.nanos);
  }
  out += 'Z';
  return out;
}

ReadResult<UtcDateTime> read_rfc3339(const JsonNode& node) {
  if (!node.is_string()) return std::unexpected(invalid_type(node, "an RFC 3339 formatted date and time string"));
  auto parsed = parse_rfc3339(node.as_string());
  if (!parsed) return std::unexpected(ReadError{std::move(parsed.error()), node.end_offset()});
  return *parsed;
}

}  // namespace zelvo_common
