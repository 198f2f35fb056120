/*
 * Appends messages to stored sessions and reads sessions back, with or without their conversation.
 * The blocking functions do the work on a transaction, connection or pool; the coroutines open the
 * store and call them away from the caller's thread. Writes go through the store's writer pool.
 * Reads use the reader pool and the store's snapshots, which can answer a request without messages
 * before the database is asked.
 */
#include "zelvo/session/messages.hpp"

#include <algorithm>
#include <utility>

#include <sqlite3.h>

#include "zelvo-common/try.hpp"
#include "zelvo/session/conversation_rows.hpp"
#include "zelvo/session/store_access.hpp"
#include "zelvo/session/session_rows.hpp"
#include "zelvo/session/session_update.hpp"
#include "zelvo/session/sql/connection_pool.hpp"

namespace zelvo::session {

namespace {

// An aggregate gives one row even for a session without messages; its value is then NULL.
constexpr std::string_view kLatestTime = "SELECT MAX(created_timestamp) FROM messages WHERE session_id = ?";
constexpr std::string_view kTouchSession = "UPDATE sessions SET updated_at = datetime('now') WHERE id = ?";
// The id settles equal times, which `add_message` produces when it raises a message's time.
constexpr std::string_view kConversation =
    "SELECT role, content_json, created_timestamp, metadata_json, message_id FROM messages "
    "WHERE session_id = ? ORDER BY created_timestamp, id";

const std::string& session_row_sql() {
  static const std::string sql = "SELECT " + std::string(kSessionColumns) + " FROM sessions WHERE id = ?";
  return sql;
}

// FILTER restricts the count alone: the newest time is taken over all messages of the session,
// hidden ones included.
const std::string& counts_sql() {
  static const std::string sql = "SELECT COUNT(*) FILTER (WHERE " + user_visible_condition("metadata_json") +
                                 "), MAX(" + timestamp_seconds_expr("created_timestamp") +
                                 ") FROM messages WHERE session_id = ?";
  return sql;
}

StoreError from_sql(sql::Error e) { return StoreError::from(std::move(e)); }

// A message row refers to nothing but its session, so a broken reference means the session does
// not exist; the text stays SQLite's.
StoreError insert_failure(sql::Error e) {
  auto error = from_sql(std::move(e));
  // This is an extended result code, so other constraint failures, such as a duplicate key, keep
  // the kind they had.
  if (error.database->code == SQLITE_CONSTRAINT_FOREIGNKEY) error.kind = StoreError::Kind::NotFound;
  return error;
}

// Fills the conversation, its visible count and the newest time.
StoreResult<void> read_conversation(sql::Connection& c, Session& session) {
  auto stmt = c.prepare(kConversation);
  if (!stmt) return std::unexpected(from_sql(std::move(stmt.error())));
  stmt->bind(1, session.id);
  ZELVO_TRY(auto decoded, read_conversation_rows(*stmt));
  // The tally is taken from the decoded messages, without a second query, and before they are
  // moved into the session. The session is changed only once everything has been decoded.
  ConversationTally tally;
  for (const auto& message : decoded.messages) tally.add(message.metadata.user_visible, message.created);
  session.conversation = std::move(decoded.messages);
  session.message_count = tally.visible;
  session.last_message_at = tally.newest;
  return {};
}

// The cheaper counterpart of `read_conversation`: SQLite computes the count and the newest time,
// and no message content is decoded.
StoreResult<void> read_counts(sql::Connection& c, Session& session) {
  auto stmt = c.prepare(counts_sql());
  if (!stmt) return std::unexpected(from_sql(std::move(stmt.error())));
  stmt->bind(1, session.id);
  auto row = stmt->first_row();
  if (!row) return std::unexpected(from_sql(std::move(row.error())));
  auto count = row->int64(0);
  if (!count) return std::unexpected(from_sql(std::move(count.error())));
  auto newest = row->optional_int64(1);
  if (!newest) return std::unexpected(from_sql(std::move(newest.error())));
  session.message_count = static_cast<std::uint64_t>(*count);
  // The outer level is the read's result, the inner one the nullable column; a session without
  // messages gets no time.
  session.last_message_at = *newest ? stored_timestamp_to_datetime(**newest) : std::nullopt;
  return {};
}

}  // namespace

namespace blocking {

// Reads the newest time, inserts the row and then touches the session. All three belong in one
// transaction that already holds the write lock, as the pool form's does; otherwise another writer
// could add a newer message between the read and the insert.
StoreResult<void> add_message(const sql::Transaction& tx, std::string_view session_id,
                              const zelvo_provider_types::Message& message) {
  std::int64_t created = message.created;
  {
    auto latest = tx.prepare(kLatestTime);
    if (!latest) return std::unexpected(from_sql(std::move(latest.error())));
    latest->bind(1, session_id);
    auto row = latest->first_row();
    if (!row) return std::unexpected(from_sql(std::move(row.error())));
    auto newest = row->optional_int64(0);
    if (!newest) return std::unexpected(from_sql(std::move(newest.error())));
    // Keeps the new message last in the conversation even if its clock was behind: with 200 stored
    // as newest, a message of 150 is stored as 200, while one of 250 keeps its time. The caller's
    // message is not changed.
    if (*newest) created = std::max(created, **newest);
  }

  // Done before the touch because a missing session shows up here, through the foreign key; an
  // UPDATE that matches no row is not an error.
  if (auto r = insert_message_row(tx.connection(), session_id, message, created); !r) {
    return std::unexpected(insert_failure(std::move(r.error())));
  }
  {
    auto touch = tx.prepare(kTouchSession);
    if (!touch) return std::unexpected(from_sql(std::move(touch.error())));
    touch->bind(1, session_id);
    if (auto r = touch->run(); !r) return std::unexpected(from_sql(std::move(r.error())));
  }
  return {};
}

StoreResult<void> add_message(sql::ConnectionPool& pool, std::string_view session_id,
                              const zelvo_provider_types::Message& message) {
  return in_immediate_transaction(pool, [&](const sql::Transaction& tx) { return add_message(tx, session_id, message); });
}

// The statement must take the session id as its first parameter and select the columns
// `session_from_row` reads. If `rowid` is not null, it must also select a column named
// session_rowid.
StoreResult<Session> read_session_row(sql::Connection& connection, std::string_view sql, std::string_view session_id,
                                      std::int64_t* rowid) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return std::unexpected(from_sql(std::move(stmt.error())));
  stmt->bind(1, session_id);
  auto more = stmt->step();
  if (!more) return std::unexpected(from_sql(std::move(more.error())));
  if (!*more) return std::unexpected(StoreError::not_found());
  auto decoded = session_from_row(stmt->row());
  if (!decoded) return std::unexpected(from_sql(std::move(decoded.error())));
  if (rowid != nullptr) {
    auto read = stmt->row().int64("session_rowid");
    if (!read) return std::unexpected(from_sql(std::move(read.error())));
    *rowid = *read;
  }
  return std::move(*decoded);
}

// The count and the newest time are filled on both paths; only `include_messages` fills the
// conversation too. Everything runs on the one connection acquired here.
StoreResult<Session> get_session(sql::ConnectionPool& pool, std::string_view session_id, bool include_messages) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(from_sql(std::move(connection.error())));
  ZELVO_TRY(auto session, read_session_row(**connection, session_row_sql(), session_id, nullptr));
  auto filled = include_messages ? read_conversation(**connection, session) : read_counts(**connection, session);
  if (!filled) return std::unexpected(std::move(filled.error()));
  return session;
}

// Reads the session back after the update, so the count, the update time and the user-set flag in
// the result are the stored ones rather than assumptions about what the update did.
StoreResult<SessionNameUpdate> set_generated_session_name(sql::ConnectionPool& pool, std::string_view session_id,
                                                          std::string name) {
  // The name is passed without a move, since the result below still needs it.
  const auto update = session_update_generated_name(new_session_update(nullptr, std::string(session_id)), name);
  if (auto applied = apply_session_update(pool, update); !applied) return std::unexpected(std::move(applied.error()));
  auto session = get_session(pool, session_id, false);
  if (!session) return std::unexpected(std::move(session.error()));
  return SessionNameUpdate{std::string(session_id), std::move(name), session->message_count, session->updated_at,
                           session->user_set_name};
}

}  // namespace blocking

boost::asio::awaitable<StoreResult<void>> add_message(SessionStore& store, std::string session_id,
                                                      zelvo_provider_types::Message message) {
  // Capturing by reference works because the parameters live in the coroutine's frame, which lasts
  // until the awaited write has finished.
  co_return co_await write_store(
      store, [&](sql::ConnectionPool& writer) { return blocking::add_message(writer, session_id, message); });
}

boost::asio::awaitable<StoreResult<Session>> get_session(SessionStore& store, std::string session_id,
                                                         bool include_messages) {
  ZELVO_CO_TRY(auto open, co_await open_store(store));
  // The return type is spelled out because the branches return different types: a session or a
  // store result.
  co_return co_await on_database_threads([&]() -> StoreResult<Session> {
    if (include_messages) {
      ZELVO_TRY(auto snapshot, open->snapshots.snapshot(*open->readers, session_id));
      // Copies the session, conversation included, out of the snapshot; `get_session_snapshot`
      // hands over the snapshot itself instead.
      return *snapshot.session;
    }
    // A record the snapshots already have saves the row and count queries; without one, the
    // database is read.
    if (auto kept = open->snapshots.record(session_id)) return std::move(*kept);
    return blocking::get_session(*open->readers, session_id, false);
  });
}

boost::asio::awaitable<StoreResult<SessionSnapshot>> get_session_snapshot(SessionStore& store, std::string session_id) {
  ZELVO_CO_TRY(auto open, co_await open_store(store));
  co_return co_await on_database_threads([&] { return open->snapshots.snapshot(*open->readers, session_id); });
}

// Takes shared ownership, unlike the functions above that borrow the store: the pointer in the
// coroutine's frame keeps the store alive until the update is done, even if the caller lets go of
// it.
boost::asio::awaitable<StoreResult<SessionNameUpdate>> set_generated_session_name(std::shared_ptr<SessionStore> store,
                                                                                  std::string session_id,
                                                                                  std::string name) {
  co_return co_await write_store(*store, [&](sql::ConnectionPool& writer) {
    return blocking::set_generated_session_name(writer, session_id, std::move(name));
  });
}

}  // namespace zelvo::session
