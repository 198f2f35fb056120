#include "zelvo-common/date_time.hpp"

#include <fmt/format.h>

namespace zelvo_common {

namespace {

constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTooLong = "trailing input";

using namespace std::chrono_literals;
// The first and last second that a four-digit year and a zone of at most 23:59 can say.
constexpr std::chrono::sys_seconds kYearZero{std::chrono::sys_days(std::chrono::year{0} / 1 / 1)};
constexpr std::chrono::sys_seconds kYearTenThousand{std::chrono::sys_days(std::chrono::year{10000} / 1 / 1)};
constexpr std::chrono::sys_seconds kEarliest = kYearZero - 23h - 59min;
constexpr std::chrono::sys_seconds kLatest = kYearTenThousand + 23h + 59min - 1s;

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
  // The next letters equal `word` (lower case) in any letter case; they are consumed then.
  bool take_word_any_case(std::string_view word) {
    if (text_.size() - pos_ < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = text_[pos_ + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    pos_ += word.size();
    return true;
  }
  void skip_white_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || (text_[pos_] >= '\t' && text_[pos_] <= '\r'))) ++pos_;
  }
  // Four decimal digits, or a sign and four or five: the years an earlier writer gave times next
  // to either end of the four-digit years ("-0001", "+10000").
  std::expected<int, std::string_view> year() {
    if (!next_is('+') && !next_is('-')) return digits(4);
    const int sign = text_[pos_++] == '-' ? -1 : 1;
    auto value = digits(4);
    if (!value) return value;
    if (next_is_digit()) {
      auto fifth = digits(1);
      *value = *value * 10 + *fifth;
    }
    return sign * *value;
  }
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

// What a reader accepts beyond RFC 3339.
struct Leniency {
  bool zone_word = false;       // the zone written "UTC" (any case), and white space after the text
  bool zone_optional = false;   // no zone at all is UTC, as SQLite writes its own times
};

std::expected<UtcDateTime, std::string> parse(std::string_view text, Leniency lenient) {
  using namespace std::chrono;
  Cursor c(text);
  PARSE_OR_FAIL(int y, c.year());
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
  if (lenient.zone_optional && c.at_end()) {
    // UTC
  } else if (!lenient.zone_word || !c.take_word_any_case("utc")) {
    PARSE_OR_FAIL(char zone, c.one_of("Zz+-"));
    if (zone == '+' || zone == '-') {
      PARSE_OR_FAIL(int oh, c.digits(2));
      SKIP_OR_FAIL(c.one_of(":"));
      PARSE_OR_FAIL(int om, c.digits(2));
      if (oh > 23 || om > 59) return std::unexpected(std::string(kOutOfRange));
      offset_seconds = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
    }
  }
  if (lenient.zone_word) c.skip_white_space();
  if (!c.at_end()) return std::unexpected(std::string(kTooLong));

  if (y < -1 || y > 10000) return std::unexpected(std::string(kOutOfRange));
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A leap second (:60) has no place in a count of Unix seconds.
  if (!date.ok() || h > 23 || mi > 59 || se > 59) return std::unexpected(std::string(kOutOfRange));
  UtcDateTime out;
  out.seconds = sys_seconds(sys_days(date)) + hours(h) + minutes(mi) + seconds(se) - seconds(offset_seconds);
  out.nanos = nanos;
  // Only what a four-digit year with a zone can say, so that every time read can be written back.
  if (out.seconds < kEarliest || out.seconds > kLatest) return std::unexpected(std::string(kOutOfRange));
  return out;
}

#undef PARSE_OR_FAIL
#undef SKIP_OR_FAIL

}  // namespace

std::expected<UtcDateTime, std::string> parse_rfc3339(std::string_view text) { return parse(text, {}); }
std::expected<UtcDateTime, std::string> parse_rfc3339_relaxed(std::string_view text) {
  return parse(text, {.zone_word = true});
}
std::expected<UtcDateTime, std::string> parse_stored_date_time(std::string_view text) {
  return parse(text, {.zone_optional = true});
}

std::string format_rfc3339(const UtcDateTime& time) {
  using namespace std::chrono;
  // Times beyond what the text can say (no reader gives them) are written as the nearest it can.
  UtcDateTime t = time;
  if (t.seconds < kEarliest) t = UtcDateTime{kEarliest, 0};
  if (t.seconds > kLatest) t = UtcDateTime{kLatest, 999'999'999};
  // Within a day of either end the UTC year may have five digits or a sign, which RFC 3339 has
  // no room for: such a time is written with the smallest zone that brings its year back.
  minutes offset{0};
  if (t.seconds < kYearZero) offset = ceil<minutes>(kYearZero - t.seconds);
  if (t.seconds >= kYearTenThousand) offset = -(floor<minutes>(t.seconds - kYearTenThousand) + 1min);
  const sys_seconds local = t.seconds + offset;
  auto day_start = floor<days>(local);
  year_month_day date{day_start};
  hh_mm_ss clock{local - day_start};
  std::string out = fmt::format("{:04}", static_cast<int>(date.year()));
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
  if (offset == 0min) {
    out += 'Z';
  } else {
    const auto size = abs(offset).count();
    out += fmt::format("{}{:02}:{:02}", offset > 0min ? '+' : '-', size / 60, size % 60);
  }
  return out;
}

namespace {

ReadResult<UtcDateTime> read_text(const JsonNode& node,
                                  std::expected<UtcDateTime, std::string> (*parser)(std::string_view)) {
  if (!node.is_string()) return std::unexpected(invalid_type(node, "an RFC 3339 formatted date and time string"));
  auto parsed = parser(node.as_string());
  if (!parsed) return std::unexpected(ReadError{std::move(parsed.error()), node.end_offset()});
  return *parsed;
}

}  // namespace

ReadResult<UtcDateTime> read_rfc3339(const JsonNode& node) { return read_text(node, parse_rfc3339); }
ReadResult<UtcDateTime> read_rfc3339_relaxed(const JsonNode& node) { return read_text(node, parse_rfc3339_relaxed); }

void write_json(JsonWriter& w, const UtcDateTime& t) { w.string(format_rfc3339(t)); }

}  // namespace zelvo_common
