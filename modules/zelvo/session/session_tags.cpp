/*
 * Upserts a session's tags through the store's writer. The awaitable entry point hands the list to
 * the blocking function, which takes a connection, opens one immediate transaction, writes the
 * tags one by one and commits.
 */
#include "zelvo/session/session_tags.hpp"

#include "zelvo/session/store_access.hpp"
#include "zelvo/session/sql/connection_pool.hpp"

namespace zelvo::session {

namespace blocking {

StoreResult<void> save_session_tags(sql::ConnectionPool& pool, std::string_view session_id, const SessionTagList& tags) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(StoreError::from(std::move(connection.error())));
  auto tx = sql::Transaction::begin_immediate(**connection);
  if (!tx) return std::unexpected(StoreError::from(std::move(tx.error())));
  // A key repeated in the list is not an error: [("a", "1"), ("a", "2")] inserts "1", then the
  // conflict clause overwrites it, leaving "2".
  for (const auto& [key, value] : tags) {
    auto stmt = tx->prepare(
        "INSERT INTO session_tags (session_id, key, value) VALUES (?, ?, ?) "
        "ON CONFLICT(session_id, key) DO UPDATE SET value = excluded.value");
    if (!stmt) return std::unexpected(StoreError::from(std::move(stmt.error())));
    stmt->bind(1, session_id);
    stmt->bind(2, std::string_view(key));
    stmt->bind(3, std::string_view(value));
    // Returning before the commit rolls the whole list back.
    if (auto r = stmt->run(); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  return {};
}

}  // namespace blocking

boost::asio::awaitable<StoreResult<void>> store_save_session_tags(SessionStore& store, std::string session_id,
                                                                  SessionTagList tags) {
  // Returns before write_store is reached, so no transaction is started for nothing.
  if (tags.empty()) co_return StoreResult<void>{};
  // The id and the tags were taken by value and live in this coroutine's frame, so the reference
  // captures hold until the write has finished.
  co_return co_await write_store(
      store, [&](sql::ConnectionPool& writer) { return blocking::save_session_tags(writer, session_id, tags); });
}

}  // namespace zelvo::session
