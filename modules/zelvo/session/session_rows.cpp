/*
 * Maps SQLite rows to sessions, summaries and messages, and writes message rows back. Both session
 * readers fill the shared fields through one template and read by column name; a failed strict
 * column ends the read with its error, while a failed lenient one yields a fallback. Messages are
 * read by position as borrowed views, filtered by role, then decoded from JSON, and the
 * conversation functions at the end of that path turn both kinds of failure into a StoreError. No
 * state is kept between calls, so a view must be decoded or copied before its statement steps
 * again.
 */
#include "zelvo/session/session_rows.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/uuid.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-provider-types/mcp_types.hpp"
#include "zelvo-provider-types/message_json.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo/session/extension_data.hpp"
#include "zelvo/session/azure_persisted_fields.hpp"
#include "zelvo/session/session_type.hpp"
#include "zelvo/session/store_counters.hpp"

namespace zelvo::session {

namespace {

// Unwraps a strict column or returns its error.
#define ROW_TRY(decl, expr)                                                        \
  auto ZELVO_CONCAT(column_, __LINE__) = (expr);                                  \
  if (!ZELVO_CONCAT(column_, __LINE__))                                           \
    return std::unexpected(std::move(ZELVO_CONCAT(column_, __LINE__).error()));   \
  decl = std::move(*ZELVO_CONCAT(column_, __LINE__))

// A lenient column: its value, or `fallback` when it cannot be read.
template <class T>
T lenient(sql::Result<T> value, T fallback) {
  // Only a failed read takes the fallback. A NULL read through an optional accessor is a success
  // holding nothing, so it passes through unchanged, and the error text of a failed read is
  // dropped.
  return value ? std::move(*value) : std::move(fallback);
}

// The stored configuration; for Azure AI Foundry its model name and request settings come from a
// second reading of the same text, and without that reading there is no configuration at all.
std::optional<zelvo_provider_types::ModelConfig> model_config_from_text(const std::string& text,
                                                                       const std::optional<std::string>& provider) {
  auto config = zelvo_common::read_from_text(text, zelvo_provider_types::read_model_config);
  if (!config) return std::nullopt;
  // A session without a provider compares unequal here and keeps the first reading as it is. For
  // Azure only the two fields below are replaced; everything else still comes from the first
  // reading.
  if (provider == kAzureFoundryProvider) {
    auto azure = read_azure_persisted_fields(std::string_view(text));
    if (!azure) return std::nullopt;
    config->model_name = std::move(azure->model_name);
    config->request_params = std::move(azure->request_params);
  }
  return std::move(*config);
}

}  // namespace

std::optional<zelvo_common::UtcDateTime> stored_timestamp_to_datetime(std::int64_t stored) {
  using namespace std::chrono;
  // Whole seconds from here on: 1'700'000'000'123 is above the threshold and becomes
  // 1'700'000'000, losing its 123 ms. Negative values are never above it, so they always count as
  // seconds.
  std::int64_t seconds = stored_timestamp_seconds(stored);
  std::int64_t day_count = seconds / 86'400;
  std::int64_t second_of_day = seconds % 86'400;
  // C++ division rounds toward zero, so times before 1970 leave a negative remainder. Stored -1
  // gives day 0 and second -1, corrected to day -1 and second 86'399, the last second of
  // 1969-12-31.
  if (second_of_day < 0) {
    second_of_day += 86'400;
    --day_count;
  }
  static constexpr std::int64_t kFirstDay = sys_days(year::min() / January / 1).time_since_epoch().count();
  static constexpr std::int64_t kLastDay = sys_days(year::max() / December / 31).time_since_epoch().count();
  // Must come before the conversion to days below, whose count type may be narrower than 64 bits.
  // The largest 64-bit input is divided by 1000 and still lies about 107 billion days out, so it
  // gives none instead of a wrapped date.
  if (day_count < kFirstDay || day_count > kLastDay) return std::nullopt;
  return zelvo_common::UtcDateTime{sys_seconds(days(day_count)) + std::chrono::seconds(second_of_day), 0};
}

// json_extract gives NULL for a NULL argument, a missing key or a JSON null, and COALESCE turns
// that into 1, meaning visible. JSON false comes out as 0 and hides the message. The argument is
// pasted in as SQL text, so it must be a column or expression, not a value.
std::string user_visible_condition(std::string_view metadata_expr) {
  return fmt::format("COALESCE(json_extract({}, '$.userVisible'), 1) != 0", metadata_expr);
}

// The SQL twin of stored_timestamp_seconds: same strict comparison, same division, so change both
// together or queries and decoded rows will disagree. The expression is pasted in three times
// without parentheses, so a compound one must bring its own. NULL fails the comparison and stays
// NULL.
std::string timestamp_seconds_expr(std::string_view timestamp_expr) {
  return fmt::format("CASE WHEN {0} > {1} THEN {0} / 1000 ELSE {0} END", timestamp_expr, kTimestampMsThreshold);
}

namespace {

// The columns of a summary, into a session or a summary.
template <class Record>
sql::Result<void> read_summary_columns(const sql::Row& row, Record& s) {
  s.name = lenient(row.text("name"), std::string());
  // An unreadable name has become empty by now, so it falls back to the description just as a
  // stored empty name does.
  if (s.name.empty()) s.name = lenient(row.text("description"), std::string());
  s.session_type = session_type_from_text(lenient(row.text("session_type"), std::string("user")));
  // An unreadable column and a NULL both end up empty here, and a time outside the date range
  // gives none as well; in each case the last message time is absent.
  if (auto last = lenient(row.optional_int64("last_message_timestamp"), std::optional<std::int64_t>())) {
    s.last_message_at = stored_timestamp_to_datetime(*last);
  }
  s.message_count = static_cast<std::uint64_t>(lenient(row.int64("message_count"), std::int64_t{0}));

  // From here a failure returns at once and leaves the record partly filled. That is harmless
  // because both callers discard it and pass on only the error.
  ROW_TRY(s.id, row.text("id"));
  ROW_TRY(auto working_dir, row.text("working_dir"));
  s.working_dir = std::filesystem::path(std::move(working_dir));
  ROW_TRY(s.updated_at, row.date_time("updated_at"));
  return {};
}

}  // namespace

sql::Result<SessionSummary> session_summary_from_row(const sql::Row& row) {
  SessionSummary s;
  if (auto read = read_summary_columns(row, s); !read) return std::unexpected(std::move(read.error()));
  return s;
}

sql::Result<Session> session_from_row(const sql::Row& row) {
  Session s;

  // Two failures are kept apart: an unreadable column fails the row, while text that is not a
  // valid recipe just leaves the recipe unset. The recipe values below follow the same pattern.
  ROW_TRY(auto recipe_text, row.optional_text("recipe_json"));
  if (recipe_text) {
    auto recipe = recipe::recipe_from_json_text(*recipe_text);
    if (recipe) s.recipe = std::move(*recipe);
  }

  ROW_TRY(auto recipe_values_text, row.optional_text("user_recipe_values_json"));
  if (recipe_values_text) {
    auto values = zelvo_common::read_from_text(*recipe_values_text, zelvo_common::read_string_map);
    if (values) s.user_recipe_values = std::move(*values);
  }

  // Must be read before the model configuration, which needs the provider to decide whether the
  // Azure reading applies.
  s.provider_name = lenient(row.optional_text("provider_name"), std::optional<std::string>());
  if (auto config_text = lenient(row.optional_text("model_config_json"), std::optional<std::string>())) {
    s.model_config = model_config_from_text(*config_text, s.provider_name);
  }

  if (auto summary = read_summary_columns(row, s); !summary) return std::unexpected(std::move(summary.error()));
  s.user_set_name = lenient(row.boolean("user_set_name"), false);
  ROW_TRY(s.created_at, row.date_time("created_at"));
  ROW_TRY(auto extension_text, row.text("extension_data"));
  // The column itself is strict, so NULL has already failed the row; only text that does not parse
  // turns into an empty map.
  s.extension_data = zelvo_common::read_from_text(extension_text, read_extension_data).value_or(ExtensionData{});

  ROW_TRY(s.usage.input_tokens, row.optional_int32("input_tokens"));
  ROW_TRY(s.usage.output_tokens, row.optional_int32("output_tokens"));
  ROW_TRY(s.usage.total_tokens, row.optional_int32("total_tokens"));
  // Unlike the three counts above, the cache counts may be missing from the query; they are then
  // absent rather than zero, and the row still decodes. The accumulated counts are split the same
  // way.
  s.usage.cache_read_input_tokens = lenient(row.optional_int32("cache_read_tokens"), std::optional<std::int32_t>());
  s.usage.cache_write_input_tokens = lenient(row.optional_int32("cache_write_tokens"), std::optional<std::int32_t>());

  ROW_TRY(s.accumulated_usage.input_tokens, row.optional_int32("accumulated_input_tokens"));
  ROW_TRY(s.accumulated_usage.output_tokens, row.optional_int32("accumulated_output_tokens"));
  ROW_TRY(s.accumulated_usage.total_tokens, row.optional_int32("accumulated_total_tokens"));
  s.accumulated_usage.cache_read_input_tokens =
      lenient(row.optional_int32("accumulated_cache_read_tokens"), std::optional<std::int32_t>());
  s.accumulated_usage.cache_write_input_tokens =
      lenient(row.optional_int32("accumulated_cache_write_tokens"), std::optional<std::int32_t>());
  s.accumulated_cost = lenient(row.optional_real("accumulated_cost"), std::optional<double>());

  ROW_TRY(s.schedule_id, row.optional_text("schedule_id"));
  // There are two different fallbacks: an unreadable column keeps the mode a new Session starts
  // with, while readable but unknown text sets Auto.
  if (auto mode = row.text("zelvo_mode")) {
    s.zelvo_mode = config::parse_zelvo_mode(*mode).value_or(config::ZelvoMode::Auto);
  }
  s.archived_at = lenient(row.optional_date_time("archived_at"), std::optional<zelvo_common::UtcDateTime>());
  s.project_id = lenient(row.optional_text("project_id"), std::optional<std::string>());
  s.parent_session_id = lenient(row.optional_text("parent_session_id"), std::optional<std::string>());

  ROW_TRY(s.system_prompt_override, row.optional_text("system_prompt_override"));
  ROW_TRY(auto extras_text, row.optional_text("system_prompt_extras_json"));
  if (extras_text) {
    auto extras = zelvo_common::read_from_text(*extras_text, zelvo_common::read_ordered_string_map);
    // A parse failure is reported as a column error naming the column, so callers handle it like
    // any other unreadable column.
    if (!extras) {
      return std::unexpected(sql::Error{sql::Error::Kind::Column, 0,
                                        fmt::format("column `system_prompt_extras_json`: {}", extras.error())});
    }
    s.system_prompt_extras = std::move(*extras);
  }
  ROW_TRY(auto container_id, row.optional_text("container_id"));
  // NULL means no container, but an empty string still creates one with an empty id.
  if (container_id) s.container = Container{std::move(*container_id)};
  return s;
}

sql::Result<StoredMessageView> stored_message_view(const sql::Row& row) {
  StoredMessageView out;
  // Positions, not names, select the columns, so a query may append further columns after these
  // five but must not reorder them.
  ROW_TRY(out.role, row.text_view(0));
  ROW_TRY(out.content_json, row.text_view(1));
  ROW_TRY(out.created_timestamp, row.int64(2));
  ROW_TRY(out.metadata_json, row.optional_text_view(3));
  ROW_TRY(out.message_id, row.optional_text_view(4));
  return out;
}

#undef ROW_TRY

sql::Result<StoredMessageRow> stored_message_row(const sql::Row& row) {
  auto view = stored_message_view(row);
  if (!view) return std::unexpected(std::move(view.error()));
  // Keeps NULL distinct from empty text: NULL stays absent, while "" becomes a present, empty
  // string.
  auto owned = [](std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(*text) : std::nullopt;
  };
  return StoredMessageRow{std::string(view->role), std::string(view->content_json), view->created_timestamp,
                          owned(view->metadata_json), owned(view->message_id)};
}

std::expected<std::optional<zelvo_provider_types::Message>, std::string> message_from_stored_row(
    StoredMessageRow row) {
  // The views point into the by-value parameter, which lives until this call returns; the id is
  // copied into the message, so nothing in it refers back to the row.
  return message_from_stored_view(StoredMessageView{row.role, row.content_json, row.created_timestamp,
                                                   row.metadata_json, row.message_id});
}

std::expected<std::optional<zelvo_provider_types::Message>, std::string> message_from_stored_view(
    const StoredMessageView& row) {
  // Checked before any JSON is parsed, so a row with role "tool" and broken content is skipped as
  // a success, not reported as an error, and is not counted as decoded.
  const auto role = conversation_role(row.role);
  if (!role) return std::nullopt;
  // Counts attempts: a row whose content then fails to parse has already been added.
  counting::add(counting::Counter::DecodedMessages);
  auto content = zelvo_provider_types::content_list_from_json(row.content_json);
  if (!content) return std::unexpected(std::move(content.error()));
  zelvo_provider_types::Message message;
  if (row.message_id) message.id = std::string(*row.message_id);
  message.role = *role;
  message.created = row.created_timestamp;
  message.content = std::move(*content);
  if (row.metadata_json) {
    auto metadata = zelvo_provider_types::message_metadata_from_json(*row.metadata_json);
    if (metadata) message.metadata = std::move(*metadata);
  }
  return message;
}

std::optional<zelvo_provider_types::Role> conversation_role(std::string_view role) {
  using zelvo_provider_types::Role;
  // The match is exact and case-sensitive, so "User" is not part of the conversation.
  if (role == "user") return Role::User;
  if (role == "assistant") return Role::Assistant;
  return std::nullopt;
}

StoreResult<std::optional<zelvo_provider_types::Message>> conversation_row_message(const sql::Row& row) {
  auto stored = stored_message_view(row);
  if (!stored) return std::unexpected(StoreError::from(std::move(stored.error())));
  return conversation_view_message(*stored);
}

StoreResult<std::optional<zelvo_provider_types::Message>> conversation_view_message(const StoredMessageView& row) {
  auto message = message_from_stored_view(row);
  // Callers must tell three outcomes apart: an error, a success holding nothing (a row to skip),
  // and a success holding a message.
  if (!message) return std::unexpected(StoreError{StoreError::Kind::Json, std::move(message.error()), {}, {}});
  return std::move(*message);
}

// Runs a single statement and opens no transaction, so a caller that needs several rows stored
// together must provide one around the calls.
sql::Result<void> insert_message_row(sql::Connection& connection, std::string_view session_id,
                                     const zelvo_provider_types::Message& message, std::int64_t created) {
  const std::string message_id =
      message.id ? *message.id : "msg_" + std::string(session_id) + "_" + zelvo_common::new_uuid_v4();
  const std::string content = zelvo_common::to_compact_json(message.content);
  const std::string metadata = zelvo_common::to_compact_json(message.metadata);
  // The same text every time, so the connection's cached statement is reused.
  auto insert = connection.prepare(
      "INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  // Parameters count from 1 and follow the column list of the INSERT, where message_id comes
  // first, not the reading order, where it comes last. The stored time is the argument, not the
  // message's own created field.
  insert->bind(1, message_id)
      .bind(2, session_id)
      .bind(3, zelvo_provider_types::mcp::role_text(message.role))
      .bind(4, content)
      .bind(5, created)
      .bind(6, metadata);
  auto r = insert->run();
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace zelvo::session
