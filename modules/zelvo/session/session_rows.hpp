#pragma once

// How rows of the session database become records: a `sessions` row read by column name into a
// `Session`, a `messages` row into a `Message`, and stored message times turned into date-times;
// also the SQL fragments that every reader of message visibility and times shares. Nothing here
// runs a statement.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zelvo-common/date_time.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/session/sql/sqlite.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

// Stored message times above this count milliseconds; the threshold itself counts as seconds.
inline constexpr std::int64_t kTimestampMsThreshold = 10'000'000'000;

// The columns of one session row, in the order the readers select them.
inline constexpr std::string_view kSessionColumns =
    "id, working_dir, name, description, user_set_name, session_type, created_at, updated_at, "
    "extension_data, total_tokens, input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, "
    "accumulated_total_tokens, accumulated_input_tokens, accumulated_output_tokens, accumulated_cache_read_tokens, "
    "accumulated_cache_write_tokens, accumulated_cost, schedule_id, recipe_json, user_recipe_values_json, "
    "provider_name, model_config_json, zelvo_mode, archived_at, project_id, parent_session_id, "
    "system_prompt_override, system_prompt_extras_json, container_id";

// Decodes one row of `sessions` by column name. A strict column that cannot be read (missing,
// NULL where a value is required, another type) fails the row with the SQL layer's column
// error; a lenient one takes its default. JSON columns that do not parse give an absent value
// (an empty map for extension_data), except system_prompt_extras_json, which fails the row.
// The listing columns message_count and last_message_timestamp are read when present. The
// record carries no conversation and no last-message snippet. recipe_json is read as a recipe;
// for the provider "azure_foundry" the stored model configuration is read a second time for
// its model name and request settings, and a failed second reading leaves no configuration.
sql::Result<Session> session_from_row(const sql::Row& row);

// The columns of a summary, read as session_from_row reads them: id, working_dir, name (or
// description when it is empty), session_type, updated_at and the listing columns.
sql::Result<SessionSummary> session_summary_from_row(const sql::Row& row);

// A stored message time (seconds, or milliseconds above the threshold) in whole seconds.
inline std::int64_t stored_timestamp_seconds(std::int64_t stored) {
  return stored > kTimestampMsThreshold ? stored / 1000 : stored;
}

// A stored message time (seconds, or milliseconds above the threshold) as a UTC date-time;
// none outside the years a date-time can hold.
std::optional<zelvo_common::UtcDateTime> stored_timestamp_to_datetime(std::int64_t stored);

// A `messages` row as the conversation is read from it, all columns strict: role,
// content_json, created_timestamp, metadata_json, message_id. Owned (StoredMessageRow), or as
// views of the statement's current row, valid until it steps again (StoredMessageView).
template <class Text>
struct StoredMessageColumns {
  Text role;
  Text content_json;
  std::int64_t created_timestamp = 0;
  std::optional<Text> metadata_json;
  std::optional<Text> message_id;
};
using StoredMessageRow = StoredMessageColumns<std::string>;
using StoredMessageView = StoredMessageColumns<std::string_view>;

// The row's columns by position, in the order above.
sql::Result<StoredMessageRow> stored_message_row(const sql::Row& row);
sql::Result<StoredMessageView> stored_message_view(const sql::Row& row);

// Inserts one message row with the given stored time: the message's id, or "msg_<session
// id>_<random UUID>" when it has none (an empty id counts as one); the role text; content and
// metadata as compact JSON. The caller's message is not changed.
sql::Result<void> insert_message_row(sql::Connection& connection, std::string_view session_id,
                                     const zelvo_provider_types::Message& message, std::int64_t created);

// The message a row holds: none for a role other than "user" or "assistant" (the row is not part
// of the conversation); content that does not read as a list of content items is an error;
// metadata that is NULL or does not read is the default. The created time is kept as stored.
std::expected<std::optional<zelvo_provider_types::Message>, std::string> message_from_stored_row(
    StoredMessageRow row);
std::expected<std::optional<zelvo_provider_types::Message>, std::string> message_from_stored_view(
    const StoredMessageView& row);

// The role of a row that is part of the conversation; none for every other role text.
std::optional<zelvo_provider_types::Role> conversation_role(std::string_view role);

// A conversation row (the columns of StoredMessageRow first, in that order) as its message; none
// for a row of another role. A column that cannot be read is the SQL layer's error, content that
// does not read a JSON error.
StoreResult<std::optional<zelvo_provider_types::Message>> conversation_row_message(const sql::Row& row);
// The same from the row's columns already read.
StoreResult<std::optional<zelvo_provider_types::Message>> conversation_view_message(const StoredMessageView& row);

// What a read with messages tells beside the conversation: how many of its messages the user
// sees, and the newest of their times that makes a date-time.
struct ConversationTally {
  std::uint64_t visible = 0;
  std::optional<zelvo_common::UtcDateTime> newest;

  void add(bool user_visible, std::int64_t created) {
    if (user_visible) ++visible;
    if (auto at = stored_timestamp_to_datetime(created); at && (!newest || newest->seconds < at->seconds)) newest = at;
  }
};

// The SQL condition that a message is visible to the user: its metadata says userVisible true,
// has no such key, or is NULL.
std::string user_visible_condition(std::string_view metadata_expr);
// The SQL expression of a stored message time in whole seconds.
std::string timestamp_seconds_expr(std::string_view timestamp_expr);

}  // namespace zelvo::session
