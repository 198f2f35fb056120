/*
 * Rewrites stored conversations: replacing all messages, cutting off the tail from a point in
 * time, or patching the metadata of one recent tool request. The awaitable functions at the end
 * pass their arguments to a blocking counterpart through write_store. Replacement is delegated to
 * replace_messages, while truncation and the patch run their own SQL here. The patch reads
 * content_json, merges into the matching request through merge_json_object and writes the whole
 * content list back to that row.
 */
#include "zelvo/session/conversation_rewrite.hpp"

#include <utility>
#include <variant>

#include "zelvo-common/try.hpp"
#include "zelvo-provider-types/message_json.hpp"
#include "zelvo/session/store_access.hpp"
#include "zelvo/session/message_replacement.hpp"
#include "zelvo/session/sql/connection_pool.hpp"

namespace zelvo::session {

namespace {

using zelvo_provider_types::MessageContent;
using zelvo_provider_types::ToolRequest;

// The tool request item with this id, or null.
ToolRequest* find_tool_request(std::vector<MessageContent>& items, std::string_view id) {
  // The first match wins. The pointer refers into the vector, so a change made through it shows up
  // when the list is serialised, and it must not be used after the vector grows or is destroyed.
  for (auto& item : items) {
    auto* request = std::get_if<ToolRequest>(&item);
    if (request != nullptr && request->id == id) return request;
  }
  return nullptr;
}

}  // namespace

// The merge is shallow: a patched key replaces the old value whole. {"a":1,"b":{"x":1}} with the
// patch {"b":{"y":2}} gives {"a":1,"b":{"y":2}}. A null in the patch is stored as null and does
// not remove the key.
nlohmann::ordered_json merge_json_object(std::optional<nlohmann::ordered_json> current,
                                         const nlohmann::ordered_json& patch) {
  // A current value that is not an object has no keys to keep.
  nlohmann::ordered_json merged =
      current && current->is_object() ? std::move(*current) : nlohmann::ordered_json::object();
  // A patch that is not an object adds nothing, yet the result is still an object, possibly an
  // empty one.
  if (patch.is_object()) {
    for (const auto& [key, value] : patch.items()) merged[key] = value;
  }
  return merged;
}

namespace blocking {

// A single DELETE is atomic by itself, so no explicit transaction is opened. Finding nothing to
// delete counts as success.
StoreResult<void> truncate_conversation(sql::ConnectionPool& pool, std::string_view session_id, std::int64_t created) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(StoreError::from(std::move(connection.error())));
  // The bound is inclusive: with messages at 100, 200 and 300, a created value of 200 removes the
  // last two. Messages that share the boundary time go together.
  auto remove = (*connection)->prepare("DELETE FROM messages WHERE session_id = ? AND created_timestamp >= ?");
  if (!remove) return std::unexpected(StoreError::from(std::move(remove.error())));
  remove->bind(1, session_id).bind(2, created);
  if (auto r = remove->run(); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  return {};
}

StoreResult<void> update_recent_message_content(const sql::Transaction& tx, std::string_view session_id,
                                                std::string_view tool_request_id, const nlohmann::ordered_json& patch) {
  // Filled inside the block and used after it, so the SELECT is finished before the same table is
  // updated.
  std::optional<std::pair<std::int64_t, std::string>> rewrite;  // row id and its new content
  {
    // Goes from the highest row id down, so the newest message holding the request is the one
    // patched. A request further back than the limit is not found.
    auto recent = tx.prepare("SELECT id, content_json FROM messages WHERE session_id = ? ORDER BY id DESC LIMIT ?");
    if (!recent) return std::unexpected(StoreError::from(std::move(recent.error())));
    recent->bind(1, session_id).bind(2, static_cast<std::int64_t>(RECENT_MESSAGE_SCAN_LIMIT));
    while (!rewrite) {
      auto more = recent->step();
      if (!more) return std::unexpected(StoreError::from(std::move(more.error())));
      if (!*more) break;
      const auto row = recent->row();
      auto id = row.int64(0);
      if (!id) return std::unexpected(StoreError::from(std::move(id.error())));
      auto text = row.text(1);
      if (!text) return std::unexpected(StoreError::from(std::move(text.error())));
      auto items = zelvo_provider_types::content_list_from_json(*text);
      // Content that cannot be read ends the search with an error, even if an older row holds the
      // request.
      if (!items) return std::unexpected(StoreError::json(std::move(items.error())));
      ToolRequest* request = find_tool_request(*items, tool_request_id);
      if (request == nullptr) continue;
      // The old metadata is moved out and the merged object put in its place, inside the parsed
      // list.
      request->meta = merge_json_object(std::move(request->meta), patch);
      // Serialises the full list, so the message's other items are written back along with the
      // patched one. Setting rewrite also ends the loop.
      rewrite.emplace(*id, zelvo_common::to_compact_json(*items));
    }
  }
  // When no scanned message holds the request, nothing is written and the call still succeeds.
  if (rewrite) {
    auto update = tx.prepare("UPDATE messages SET content_json = ? WHERE id = ?");
    if (!update) return std::unexpected(StoreError::from(std::move(update.error())));
    update->bind(1, rewrite->second).bind(2, rewrite->first);
    if (auto r = update->run(); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  }
  return {};
}

StoreResult<void> update_recent_message_content(sql::ConnectionPool& pool, std::string_view session_id,
                                                std::string_view tool_request_id, const nlohmann::ordered_json& patch) {
  // The search and the update share one immediate transaction, so the content cannot change
  // between being read and being written back.
  return in_immediate_transaction(pool, [&](const sql::Transaction& tx) {
    return update_recent_message_content(tx, session_id, tool_request_id, patch);
  });
}

}  // namespace blocking

// The conversation is only borrowed, so the caller must keep it alive until the awaitable
// completes; the session id is owned by the coroutine.
boost::asio::awaitable<StoreResult<void>> replace_conversation(SessionStore& store, std::string session_id,
                                                               const Conversation& conversation) {
  co_return co_await write_store(store, [&](sql::ConnectionPool& writer) {
    return blocking::replace_messages(writer, session_id, conversation);
  });
}

boost::asio::awaitable<StoreResult<void>> truncate_conversation(SessionStore& store, std::string session_id,
                                                                std::int64_t created) {
  co_return co_await write_store(store, [&](sql::ConnectionPool& writer) {
    return blocking::truncate_conversation(writer, session_id, created);
  });
}

// Takes the ids and the patch by value, so the caller's own copies may go away while the write is
// pending.
boost::asio::awaitable<StoreResult<void>> update_recent_message_content(SessionStore& store, std::string session_id,
                                                                        std::string tool_request_id,
                                                                        nlohmann::ordered_json patch) {
  co_return co_await write_store(store, [&](sql::ConnectionPool& writer) {
    return blocking::update_recent_message_content(writer, session_id, tool_request_id, patch);
  });
}

}  // namespace zelvo::session
