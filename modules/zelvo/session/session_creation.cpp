#include "zelvo/session/session_creation.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "zelvo-common/text.hpp"
#include "zelvo-common/try.hpp"
#include "zelvo/session/store_access.hpp"
#include "zelvo/session/session_rows.hpp"
#include "zelvo/session/session_type.hpp"
#include "zelvo/session/sql/connection_pool.hpp"

namespace zelvo::session {

namespace {

// The next number of the date is the largest number among identifiers that begin with the
// prefix and one more character (LIKE's "_" matches any), read from the tenth character on with
// SQLite's integer conversion, plus one. The range on id (from the prefix up to the prefix with
// its last digit raised by one) holds exactly the identifiers that begin with the prefix and lets
// the primary key find them without scanning every session.
constexpr std::string_view kInsertSession =
    "INSERT INTO sessions (id, name, user_set_name, session_type, working_dir, extension_data, zelvo_mode) "
    "VALUES (?1 || '_' || (COALESCE((SELECT MAX(CAST(SUBSTR(id, 10) AS INTEGER)) FROM sessions "
    "WHERE id >= ?2 AND id < SUBSTR(?2, 1, 7) || CHAR(UNICODE(SUBSTR(?2, 8)) + 1) AND id LIKE ?2 || '_%'), 0) + 1), "
    "?3, FALSE, ?4, ?5, '{}', ?6) "
    "RETURNING id, working_dir, name, description, user_set_name, session_type, created_at, updated_at, "
    "extension_data, total_tokens, input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, "
    "accumulated_total_tokens, accumulated_input_tokens, accumulated_output_tokens, accumulated_cache_read_tokens, "
    "accumulated_cache_write_tokens, accumulated_cost, schedule_id, recipe_json, user_recipe_values_json, "
    "provider_name, model_config_json, zelvo_mode, archived_at, project_id, parent_session_id, "
    "system_prompt_override, system_prompt_extras_json, container_id";

}  // namespace

std::string session_id_prefix(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const year_month_day date{floor<days>(sys_seconds(seconds(unix_seconds)))};
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

namespace blocking {

StoreResult<Session> create_session(sql::ConnectionPool& pool, const std::filesystem::path& working_dir,
                                    std::string_view name, SessionType session_type, config::ZelvoMode zelvo_mode,
                                    UnixClock clock) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(StoreError::from(std::move(connection.error())));
  auto tx = sql::Transaction::begin_immediate(**connection);
  if (!tx) return std::unexpected(StoreError::from(std::move(tx.error())));
  const std::string prefix = session_id_prefix(clock());
  // Paths are bytes here; what is not UTF-8 is stored as U+FFFD.
  const std::string dir = zelvo_common::to_valid_utf8(working_dir.string());

  Session session;
  {
    auto insert = tx->prepare(kInsertSession);
    if (!insert) return std::unexpected(StoreError::from(std::move(insert.error())));
    insert->bind(1, prefix)
        .bind(2, prefix)
        .bind(3, name)
        .bind(4, serialize_session_type(session_type))
        .bind(5, dir)
        .bind(6, config::serialize_zelvo_mode(zelvo_mode));
    auto row = insert->first_row();
    if (!row) return std::unexpected(StoreError::from(std::move(row.error())));
    auto decoded = session_from_row(*row);
    if (!decoded) return std::unexpected(StoreError::from(std::move(decoded.error())));
    session = std::move(*decoded);
    // RETURNING rows are produced before the insert completes; finish the statement.
    if (auto done = insert->run(); !done) return std::unexpected(StoreError::from(std::move(done.error())));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  return session;
}

}  // namespace blocking

boost::asio::awaitable<StoreResult<Session>> store_create_session(SessionPool pool, std::filesystem::path working_dir,
                                                                  std::string name, SessionType session_type,
                                                                  config::ZelvoMode zelvo_mode) {
  co_return co_await on_database_threads(
      [&] { return blocking::create_session(*pool, working_dir, name, session_type, zelvo_mode); });
}

boost::asio::awaitable<StoreResult<Session>> create_session(SessionStore& store, std::filesystem::path working_dir,
                                                            std::string name, SessionType session_type,
                                                            config::ZelvoMode zelvo_mode) {
  co_return co_await write_store(store, [&](sql::ConnectionPool& writer) {
    return blocking::create_session(writer, working_dir, name, session_type, zelvo_mode);
  });
}

}  // namespace zelvo::session
