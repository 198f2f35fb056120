/*
 * Checks how times are read from text and written back: a strict RFC 3339 reader, a relaxed one,
 * one for stored values, a JSON reader and a single writer. Readers turn the zone into an offset
 * from UTC and keep only the resulting instant, as seconds plus nanoseconds. The writer therefore
 * chooses the zone itself: Z normally, and a numeric offset where the UTC year would leave 0000 to
 * 9999. Written text is passed back through the readers to show that the instant survives, and
 * failures are compared by their exact message.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "zelvo-common/date_time.hpp"

using namespace zelvo_common;
using namespace std::chrono;

namespace {

// The nanoseconds are added on top of the seconds, also before 1970: half a second before the
// epoch is -1 s plus 500'000'000 ns, not a negative fraction.
UtcDateTime at(sys_seconds s, std::uint32_t nanos = 0) { return UtcDateTime{s, nanos}; }

// Midnight UTC, so `kMay1 + 8h` is the instant that most rows spell in different zones.
constexpr sys_days kMay1 = sys_days(year{2024} / May / 1);

}  // namespace

TEST(DateTime, ParsesAnySeparatorAndZoneIntoUtc) {
  // The offset is subtracted to reach UTC: 23:30 on 30 April at -08:30 is 23:30 + 8:30 = 08:00 on
  // 1 May, while midnight at +05:00 falls on the day before. Fraction digits past the ninth are
  // cut off, not rounded, so 1.9 ns reads as 1 ns.
  const std::pair<const char*, UtcDateTime> cases[] = {
      {"2024-05-01T10:00:00+02:00", at(kMay1 + 8h)},
      {"2024-05-01t08:00:00z", at(kMay1 + 8h)},
      {"2024-05-01 08:00:00Z", at(kMay1 + 8h)},
      {"2024-04-30T23:30:00-08:30", at(kMay1 + 8h)},
      {"2024-05-01T00:00:00+05:00", at(kMay1 - 5h)},
      {"2024-05-01T08:00:00.12Z", at(kMay1 + 8h, 120'000'000)},
      {"2024-05-01T08:00:00.0000000019Z", at(kMay1 + 8h, 1)},
      {"1969-12-31T23:59:59.5Z", at(sys_seconds(-1s), 500'000'000)},
      {"9999-12-31T23:59:59Z", at(sys_days(year{9999} / December / 31) + 23h + 59min + 59s)},
      {"2024-02-29T00:00:00Z", at(sys_days(year{2024} / February / 29))},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << text;
  }
}

TEST(DateTime, RefusesWhatIsNotADateTime) {
  // The message tells how reading failed: text that stops too early, a character that does not
  // fit, a field outside its range, or leftovers after a complete time. Leap seconds count as out
  // of range. For signed years the limit is exact: the earliest instant a four-digit year can
  // express is 0000-01-01T00:00:00+23:59, which is -0001-12-31T00:01:00Z, so 00:00:59Z on that day
  // is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T08:00:00", "premature end of input"},
      {"2024-05-01T08:00:00.", "premature end of input"},
      {"2024-05-01T08:00:00+02", "premature end of input"},
      {"2024/05/01T08:00:00Z", "input contains invalid characters"},
      {"2024-05-01  08:00:00Z", "input contains invalid characters"},
      {"2024-05-01T08:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T08:00:00 Z", "input contains invalid characters"},
      {"yesterday", "input contains invalid characters"},
      {"2024-02-30T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T08:60:00Z", "input is out of range"},
      {"2024-05-01T08:00:60Z", "input is out of range"},
      {"2024-05-01T08:00:00+24:00", "input is out of range"},
      {"2024-05-01T08:00:00Zjunk", "trailing input"},
      // Signed years: only times that a four-digit year and a zone can also say.
      {"-0001-12-31T00:00:59Z", "input is out of range"},
      {"+10000-01-01T23:59:00Z", "input is out of range"},
      {"-0002-06-01T00:00:00Z", "input is out of range"},
      {"+99999-01-01T00:00:00Z", "input is out of range"},
      {"-001-01-01T00:00:00Z", "input contains invalid characters"},
      {"+100000-01-01T00:00:00Z", "input contains invalid characters"},
      {"20240-05-01T08:00:00Z", "input contains invalid characters"},
      {"-20", "premature end of input"},
      {"+", "premature end of input"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), message) << text;
  }
}

TEST(DateTime, StoredFormIsUtcWithoutAZone) {
  // A text without a zone is taken as UTC, while one with an offset is still converted, so 10:00
  // at +02:00 and a bare 08:00 give the same instant.
  const std::pair<const char*, UtcDateTime> cases[] = {
      {"2024-05-01 08:00:00", at(kMay1 + 8h)},
      {"2024-05-01 08:00:00.250", at(kMay1 + 8h, 250'000'000)},
      {"2024-05-01T10:00:00+02:00", at(kMay1 + 8h)},
      {"2024-05-01T08:00:00+00:00", at(kMay1 + 8h)},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_stored_date_time(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << text;
  }
  // Seconds are required even in this form, and a zone name is not accepted after the time.
  EXPECT_EQ(parse_stored_date_time("2024-05-01 08:00").error(), "premature end of input");
  EXPECT_EQ(parse_stored_date_time("2024-05-01 08:00:00 UTC").error(), "input contains invalid characters");
  EXPECT_EQ(parse_stored_date_time("2024-05-01 25:00:00").error(), "input is out of range");
  // The RFC 3339 reader still wants its zone.
  EXPECT_FALSE(parse_rfc3339("2024-05-01 08:00:00"));
}

TEST(DateTime, WritesUtcWithTheShortestExactFraction) {
  // The fraction is written in groups of three digits, using as few groups as keep the value
  // exact: 120'000'000 ns gives .120, 1'000 ns gives .000001, and 999'999'990 ns needs all nine
  // digits. Zero nanoseconds give no fraction at all.
  const std::pair<UtcDateTime, const char*> cases[] = {
      {at(kMay1 + 8h), "2024-05-01T08:00:00Z"},
      {at(kMay1 + 8h, 120'000'000), "2024-05-01T08:00:00.120Z"},
      {at(kMay1 + 8h, 1'000), "2024-05-01T08:00:00.000001Z"},
      {at(kMay1 + 8h, 1), "2024-05-01T08:00:00.000000001Z"},
      {at(kMay1 + 8h, 999'999'990), "2024-05-01T08:00:00.999999990Z"},
      {at(sys_seconds(-1s)), "1969-12-31T23:59:59Z"},
      {at(sys_seconds(0s)), "1970-01-01T00:00:00Z"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_rfc3339(value), text);
    auto back = parse_rfc3339(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, value) << text;
  }
}

TEST(DateTime, JsonReaderNeedsAStringAndKeepsThePosition) {
  // Folds success and failure into one string, so that a row can expect either a time or a
  // message.
  auto read = [](std::string_view text) {
    auto r = read_from_text(text, read_rfc3339);
    return r ? format_rfc3339(*r) : r.error();
  };
  EXPECT_EQ(read(R"("2024-05-01T10:00:00+02:00")"), "2024-05-01T08:00:00Z");
  // The column is that of the last character of the value: the quoted date is 12 characters long,
  // quotes included.
  EXPECT_EQ(read(R"("2024-05-01")"), "premature end of input at line 1 column 12");
  EXPECT_EQ(read("1714550400"),
            "invalid type: integer `1714550400`, expected an RFC 3339 formatted date and time string at line 1 "
            "column 10");
  EXPECT_EQ(read("null"), "invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column 4");
}

TEST(DateTime, RelaxedFormAlsoTakesTheZoneNameAndTrailingWhiteSpace) {
  // The zone name is matched in any letter case, and white space is allowed only after a complete
  // time.
  const std::pair<const char*, UtcDateTime> accepted[] = {
      {"2024-05-01T08:00:00UTC", at(kMay1 + 8h)},
      {"2024-05-01 08:00:00utc", at(kMay1 + 8h)},
      {"2024-05-01T08:00:00.5uTc", at(kMay1 + 8h, 500'000'000)},
      {"2024-05-01T10:00:00+02:00 \n", at(kMay1 + 8h)},
      {"2024-05-01T08:00:00z\t", at(kMay1 + 8h)},
  };
  for (const auto& [text, expected] : accepted) {
    auto parsed = parse_rfc3339_relaxed(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << text;
    // The strict form refuses each of them.
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
  // "UT" fails as a bad zone, but in "UTC+01:00" the name already completes the time, so the
  // offset counts as leftover text.
  const std::pair<const char*, const char*> refused[] = {
      {"2024-05-01T08:00:00", "premature end of input"},
      {"2024-05-01T08:00:00UT", "input contains invalid characters"},
      {"2024-05-01T08:00:00UTC+01:00", "trailing input"},
      {"2024-05-01T08:00:00Z x", "trailing input"},
      {"2024-05-01T08:00:00+24:00", "input is out of range"},
  };
  for (const auto& [text, message] : refused) {
    auto parsed = parse_rfc3339_relaxed(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), message) << text;
  }
}

namespace {

// Times that a reader takes within a day of either end of the four-digit years, with zones of
// both signs, and the form the writer gives each.
const std::pair<const char*, const char*> kEdgeTimes[] = {
    {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
    {"0000-01-01T00:00:00-00:00", "0000-01-01T00:00:00Z"},
    {"0000-01-01T00:00:00-23:59", "0000-01-01T23:59:00Z"},
    {"0000-01-01T00:00:00+00:01", "0000-01-01T00:00:00+00:01"},
    {"0000-01-01T00:00:00+01:00", "0000-01-01T00:00:00+01:00"},
    {"0000-01-01T05:00:00.5+07:30", "0000-01-01T00:00:00.500+02:30"},
    {"0000-01-01T00:00:00.000000001+23:59", "0000-01-01T00:00:00.000000001+23:59"},
    {"0000-01-01T23:58:59+23:59", "0000-01-01T00:00:59+00:01"},
    {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
    {"9999-12-31T23:59:59+00:00", "9999-12-31T23:59:59Z"},
    {"9999-12-31T23:59:59+23:59", "9999-12-31T00:00:59Z"},
    {"9999-12-31T23:30:00-01:00", "9999-12-31T23:59:00-00:31"},
    {"9999-12-31T23:59:00-00:01", "9999-12-31T23:59:00-00:01"},
    {"9999-12-31T00:00:00.25-23:59", "9999-12-31T23:59:00.250Z"},
    {"9999-12-31T23:59:59.999999999-23:59", "9999-12-31T23:59:59.999999999-23:59"},
};

}  // namespace

TEST(DateTime, EveryTimeReadIsWrittenInAFormReadBackAsTheSameTime) {
  for (const auto& [text, written] : kEdgeTimes) {
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    // Near the edges the writer uses the smallest whole-minute offset that brings the local time
    // back into a four-digit year. For 05:00:00.5 at +07:30 the UTC time is 21:30:00.5 on the day
    // before year 0000, so it takes +02:30 to reach midnight. At the other end, 23:30 at -01:00 is
    // 00:30 UTC in year 10000, and -00:31 gives 23:59.
    EXPECT_EQ(format_rfc3339(*parsed), written) << text;
    // The writer's output must suit every one of these readers, since an offset appears even in
    // values meant for storage.
    for (auto read : {parse_rfc3339, parse_rfc3339_relaxed, parse_stored_date_time}) {
      auto back = read(format_rfc3339(*parsed));
      ASSERT_TRUE(back) << written << ": " << back.error();
      EXPECT_EQ(*back, *parsed) << text;
    }
  }
}

TEST(DateTime, SignedYearsNextToTheRangeAreRead) {
  // The forms an earlier writer gave the first two edge times of each end.
  const std::pair<const char*, const char*> same[] = {
      {"-0001-12-31T23:00:00Z", "0000-01-01T00:00:00+01:00"},
      {"-0001-12-31T00:01:00Z", "0000-01-01T00:00:00+23:59"},
      {"+10000-01-01T00:30:00Z", "9999-12-31T23:30:00-01:00"},
      {"+10000-01-01T23:58:59.999999999Z", "9999-12-31T23:59:59.999999999-23:59"},
      {"+2024-05-01T08:00:00Z", "2024-05-01T08:00:00Z"},
  };
  // A sign does not need an unusual year: "+2024" reads like "2024". The stored form must agree
  // with the strict one on each signed text.
  for (const auto& [signed_text, plain] : same) {
    auto a = parse_rfc3339(signed_text);
    ASSERT_TRUE(a) << signed_text << ": " << a.error();
    EXPECT_EQ(*a, *parse_rfc3339(plain)) << signed_text;
    EXPECT_EQ(*parse_stored_date_time(signed_text), *a) << signed_text;
  }
}

TEST(DateTime, TimesBeyondWhatTheTextHoldsAreWrittenAsTheNearestItHolds) {
  // The second row lies one minute before the earliest writable instant, -0001-12-31T00:01:00Z,
  // and its 7 ns disappear because the whole value moves to the limit. The last two rows lie far
  // beyond the years that std::chrono::year can hold, so the clamp must not depend on a calendar
  // year computed from them.
  const std::pair<UtcDateTime, const char*> cases[] = {
      {at(sys_days(year{-3000} / January / 1)), "0000-01-01T00:00:00+23:59"},
      {at(sys_days(year{0} / January / 1) - 24h, 7), "0000-01-01T00:00:00+23:59"},
      {at(sys_days(year{10001} / January / 1)), "9999-12-31T23:59:59.999999999-23:59"},
      {at(sys_seconds(seconds(std::numeric_limits<std::int64_t>::max() / 2))), "9999-12-31T23:59:59.999999999-23:59"},
      {at(sys_seconds(seconds(std::numeric_limits<std::int64_t>::min() / 2))), "0000-01-01T00:00:00+23:59"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_rfc3339(value), text);
    // Only readability is checked here, because a clamped text no longer names the original
    // instant.
    EXPECT_TRUE(parse_rfc3339(format_rfc3339(value))) << text;
  }
}
