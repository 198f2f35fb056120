/*
 * Removes a session through a blocking function that does all the SQL on one pooled connection,
 * and an awaitable one that hands it to the store's writer. The blocking part first checks that
 * the row exists, then runs its statements in order and commits; an error on the way returns
 * before the commit.
 */
#include "zelvo/session/session_deletion.hpp"

#include <array>
#include <utility>

#include "zelvo-common/try.hpp"
#include "zelvo/session/store_access.hpp"
#include "zelvo/session/sql/connection_pool.hpp"

namespace zelvo::session {

namespace blocking {

StoreResult<void> delete_session(sql::ConnectionPool& pool, std::string_view session_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(StoreError::from(std::move(connection.error())));
  auto tx = sql::Transaction::begin_immediate(**connection);
  if (!tx) return std::unexpected(StoreError::from(std::move(tx.error())));
  {
    // EXISTS yields one row holding 0 or 1, so a missing session shows as a false value, not as a
    // missing row. The immediate transaction already holds the write lock, so no other writer can
    // remove the session between this check and the deletes.
    auto exists = tx->prepare("SELECT EXISTS (SELECT 1 FROM sessions WHERE id = ?)");
    if (!exists) return std::unexpected(StoreError::from(std::move(exists.error())));
    exists->bind(1, session_id);
    auto row = exists->first_row();
    if (!row) return std::unexpected(StoreError::from(std::move(row.error())));
    auto found = row->boolean(0);
    if (!found) return std::unexpected(StoreError::from(std::move(found.error())));
    if (!*found) return std::unexpected(StoreError::not_found());
  }
  // Everything that refers to the session first, the session row last.
  constexpr std::array<std::string_view, 4> statements = {
      "DELETE FROM messages WHERE session_id = ?",
      "UPDATE usage_ledger SET session_id = NULL WHERE session_id = ?",
      "DELETE FROM session_tags WHERE session_id = ?",
      "DELETE FROM sessions WHERE id = ?",
  };
  // Each text has exactly one parameter, the session identifier, which is why one bind serves them
  // all; a statement added to the array must keep to that.
  for (auto text : statements) {
    auto stmt = tx->prepare(text);
    if (!stmt) return std::unexpected(StoreError::from(std::move(stmt.error())));
    stmt->bind(1, session_id);
    if (auto r = stmt->run(); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  return {};
}

}  // namespace blocking

boost::asio::awaitable<StoreResult<void>> delete_session(SessionStore& store, std::string session_id) {
  // The lambda may refer to `session_id` because the parameter lives in this coroutine's frame
  // until the awaited write has finished.
  co_return co_await write_store(
      store, [&](sql::ConnectionPool& writer) { return blocking::delete_session(writer, session_id); });
}

}  // namespace zelvo::session
