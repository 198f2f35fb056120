/*
 * Swaps a session's stored messages for a given list, deleting the old rows and then inserting the
 * new ones within one transaction. The innermost form works on the caller's transaction, the pool
 * form opens an immediate one around it, and the coroutine runs the pool form on the database
 * threads.
 */
#include "zelvo/session/message_replacement.hpp"

#include <utility>

#include "zelvo/session/database_threads.hpp"
#include "zelvo/session/session_rows.hpp"
#include "zelvo/session/sql/connection_pool.hpp"

namespace zelvo::session {

namespace blocking {

// Returns at the first error without undoing anything itself; the old rows come back only if the
// transaction is rolled back.
StoreResult<void> replace_messages(const sql::Transaction& tx, std::string_view session_id,
                                   std::span<const zelvo_provider_types::Message> messages) {
  {
    auto clear = tx.prepare("DELETE FROM messages WHERE session_id = ?");
    if (!clear) return std::unexpected(StoreError::from(std::move(clear.error())));
    clear->bind(1, session_id);
    if (auto r = clear->run(); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  }
  for (const auto& message : messages) {
    // The message's own time is stored as given, whereas `add_message` raises a time older than
    // the newest stored one.
    if (auto r = insert_message_row(tx.connection(), session_id, message, message.created); !r) {
      return std::unexpected(StoreError::from(std::move(r.error())));
    }
  }
  return {};
}

StoreResult<void> replace_messages(sql::ConnectionPool& pool, std::string_view session_id,
                                   std::span<const zelvo_provider_types::Message> messages) {
  return in_immediate_transaction(pool,
                                  [&](const sql::Transaction& tx) { return replace_messages(tx, session_id, messages); });
}

}  // namespace blocking

boost::asio::awaitable<StoreResult<void>> store_replace_messages(SessionPool pool, std::string session_id,
                                                                 std::span<const zelvo_provider_types::Message> messages) {
  co_return co_await on_database_threads([&] { return blocking::replace_messages(*pool, session_id, messages); });
}

}  // namespace zelvo::session
