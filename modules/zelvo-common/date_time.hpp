#pragma once

// Date-times stored as text (RFC 3339). Read with "T", "t" or one space between date and time
// and any zone, then held in UTC; written in UTC with "Z" and the shortest exact fraction.
// Held as whole seconds plus nanoseconds so that every four-digit year fits, which a single
// 64-bit nanosecond count does not.
// Every time a reader gives is written in a form it reads back: a time whose UTC year is not a
// four-digit one (within a day of either end) is written with the smallest zone that makes it
// one. Readers refuse times that no four-digit year and zone can say, and also take a sign and up
// to five digits in the year ("-0001-12-31T23:00:00Z"), the form such times once had.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"

namespace zelvo_common {

struct UtcDateTime {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanos = 0;  // below one second
  bool operator==(const UtcDateTime&) const = default;
};

// Fails with the parser's message: "premature end of input", "input contains invalid
// characters", "input is out of range" or "trailing input".
std::expected<UtcDateTime, std::string> parse_rfc3339(std::string_view text);
// The same, also taking the zone written as the letters "UTC" in any case and white space after
// the date-time.
std::expected<UtcDateTime, std::string> parse_rfc3339_relaxed(std::string_view text);

// A date-time as a database column holds it: RFC 3339 as above, or a date and time without a
// zone (SQLite's own "2024-05-01 13:45:00", fraction allowed), which is UTC.
std::expected<UtcDateTime, std::string> parse_stored_date_time(std::string_view text);

// "2024-05-01T08:00:00Z"; a fraction of 3, 6 or 9 digits only when the nanoseconds are not zero.
// A time beyond what any reader gives is written as the nearest one it can give.
std::string format_rfc3339(const UtcDateTime& t);

// A JSON string holding an RFC 3339 date-time.
ReadResult<UtcDateTime> read_rfc3339(const JsonNode& node);
ReadResult<UtcDateTime> read_rfc3339_relaxed(const JsonNode& node);

// The JSON string of `format_rfc3339`.
void write_json(JsonWriter& w, const UtcDateTime& t);

}  // namespace zelvo_common
