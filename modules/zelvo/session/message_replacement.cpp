#include "zelvo/session/message_replacement.hpp"

#include <utility>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/uuid.hpp"
#include "zelvo-provider-types/mcp_types.hpp"
#include "zelvo-provider-types/message_json.hpp"
#include "zelvo-provider-types/message_metadata.hpp"
#include "zelvo/session/database_threads.hpp"
#include "zelvo/session/sql/connection_pool.hpp"

namespace zelvo::session {

namespace blocking {

StoreResult<void> insert_message(const sql::Transaction& tx, std::string_view session_id, std::string_view message_id,
                                 const zelvo_provider_types::Message& message) {
  const std::string metadata = zelvo_common::to_compact_json(message.metadata);
  const std::string content = zelvo_common::to_compact_json(message.content);
  // The same text every time, so the connection's cached statement is reused.
  auto insert = tx.prepare(
      "INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  if (!insert) return std::unexpected(StoreError::from(std::move(insert.error())));
  insert->bind(1, message_id)
      .bind(2, session_id)
      .bind(3, zelvo_provider_types::mcp::role_text(message.role))
      .bind(4, content)
      .bind(5, message.created)
      .bind(6, metadata);
  if (auto r = insert->run(); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  return {};
}

StoreResult<void> replace_messages(sql::ConnectionPool& pool, std::string_view session_id,
                                   std::span<const zelvo_provider_types::Message> messages) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(StoreError::from(std::move(connection.error())));
  auto tx = sql::Transaction::begin_immediate(**connection);
  if (!tx) return std::unexpected(StoreError::from(std::move(tx.error())));
  {
    auto clear = tx->prepare("DELETE FROM messages WHERE session_id = ?");
    if (!clear) return std::unexpected(StoreError::from(std::move(clear.error())));
    clear->bind(1, session_id);
    if (auto r = clear->run(); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  }
  for (const auto& message : messages) {
    const std::string message_id =
        message.id ? *message.id : "msg_" + std::string(session_id) + "_" + zelvo_common::new_uuid_v4();
    if (auto r = insert_message(*tx, session_id, message_id, message); !r) return r;
  }
  if (auto r = tx->commit(); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  return {};
}

}  // namespace blocking

boost::asio::awaitable<StoreResult<void>> store_replace_messages(SessionPool pool, std::string session_id,
                                                                 std::span<const zelvo_provider_types::Message> messages) {
  co_return co_await on_database_threads([&] { return blocking::replace_messages(*pool, session_id, messages); });
}

}  // namespace zelvo::session
