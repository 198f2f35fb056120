#pragma once

// How rows of the session database become records: a `sessions` row read by column name into a
// `Session`, and stored message times turned into date-times. Nothing here runs a statement.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelvo-common/date_time.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/session/sql/sqlite.hpp"

namespace zelvo::session {

// Stored message times above this count milliseconds; the threshold itself counts as seconds.
inline constexpr std::int64_t kTimestampMsThreshold = 10'000'000'000;

// Decodes one row of `sessions` by column name. A strict column that cannot be read (missing,
// NULL where a value is required, another type) fails the row with the SQL layer's column
// error; a lenient one takes its default. JSON columns that do not parse give an absent value
// (an empty map for extension_data), except system_prompt_extras_json, which fails the row.
// The listing columns message_count and last_message_timestamp are read when present. The
// record carries no conversation and no last-message snippet.
sql::Result<Session> session_from_row(const sql::Row& row);

// A stored message time (seconds, or milliseconds above the threshold) as a UTC date-time;
// none outside the years a date-time can hold.
std::optional<zelvo_common::UtcDateTime> stored_timestamp_to_datetime(std::int64_t stored);

// SQL condition over a message metadata column (such as "metadata_json"): the message is shown
// to the user unless its metadata says userVisible false. No metadata, or no such key, counts
// as visible.
std::string user_visible_condition(std::string_view metadata_expr);

// SQL expression over a stored message time (such as "created_timestamp"): the time in whole
// seconds, whichever unit it was stored in.
std::string timestamp_seconds_expr(std::string_view timestamp_expr);

}  // namespace zelvo::session
