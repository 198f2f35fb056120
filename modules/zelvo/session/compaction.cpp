/*
 * Merges compacted messages into a stored session and edits the metadata of single messages. Each
 * operation has three layers: a form that works inside a given transaction, a pool form that opens
 * an immediate transaction around it, and an awaitable form that hands the pool form to
 * write_store. Metadata travels as JSON text: it is read from metadata_json, changed as a
 * MessageMetadata and written back whole. The functions that build a MetadataChange touch no
 * storage; the change runs later, between the read and the write.
 */
#include "zelvo/session/compaction.hpp"

#include <optional>
#include <utility>

#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/try.hpp"
#include "zelvo/session/store_access.hpp"
#include "zelvo/session/message_replacement.hpp"
#include "zelvo/session/session_rows.hpp"
#include "zelvo/session/sql/connection_pool.hpp"

namespace zelvo::session {

namespace {

using zelvo_provider_types::MessageMetadata;

std::expected<MessageMetadata, std::string> metadata_from_text(std::string_view text) {
  return zelvo_common::read_from_text(text, zelvo_provider_types::read_message_metadata);
}

// Unwraps a step's result or returns its error as a store error.
#define STORE_TRY(decl, expr)                                                               \
  auto ZELVO_CONCAT(step_, __LINE__) = (expr);                                              \
  if (!ZELVO_CONCAT(step_, __LINE__))                                                       \
    return std::unexpected(StoreError::from(std::move(ZELVO_CONCAT(step_, __LINE__).error()))); \
  decl = std::move(*ZELVO_CONCAT(step_, __LINE__))

// The metadata of the first stored row of the message, as read; none when the session holds
// no such message.
StoreResult<std::optional<std::optional<std::string>>> stored_metadata(const sql::Transaction& tx,
                                                                       std::string_view session_id,
                                                                       std::string_view message_id) {
  // STORE_TRY expands to several statements and names its temporary after the line number, so it
  // needs a braced scope and a source line of its own.
  STORE_TRY(auto select, tx.prepare("SELECT metadata_json FROM messages WHERE session_id = ? AND message_id = ?"));
  select.bind(1, session_id).bind(2, message_id);
  STORE_TRY(const bool found, select.step());
  if (!found) return std::optional<std::optional<std::string>>();
  STORE_TRY(auto text, select.row().optional_text(0));
  // The outer optional says whether a row exists, the inner one whether its metadata column is
  // non-NULL.
  return std::optional<std::optional<std::string>>(std::move(text));
}

// Rewrites the metadata of a message that is already stored. The caller must have checked that
// compacted.id is set, as it is dereferenced below.
StoreResult<void> keep_with_visibility(const sql::Transaction& tx, std::string_view session_id,
                                       const zelvo_provider_types::Message& compacted,
                                       const std::optional<std::string>& stored) {
  // What cannot be read is not worth keeping: the default takes its place.
  MessageMetadata metadata;
  if (stored) {
    if (auto read = metadata_from_text(*stored)) metadata = std::move(*read);
  }
  // Only this flag comes from the compacted copy; user_visible and the operations map keep their
  // stored values.
  metadata.agent_visible = compacted.metadata.agent_visible;
  const std::string text = zelvo_common::to_compact_json(metadata);
  STORE_TRY(auto update, tx.prepare("UPDATE messages SET metadata_json = ? WHERE session_id = ? AND message_id = ?"));
  update.bind(1, text).bind(2, session_id).bind(3, *compacted.id);
  STORE_TRY([[maybe_unused]] auto changed, update.run());
  return {};
}

}  // namespace

// The returned change owns its operation, key and value and copies the value on each call, so it
// can outlive this call and be applied more than once.
MetadataChange save_operation_state(std::string operation, std::string key, nlohmann::ordered_json value) {
  return [operation = std::move(operation), key = std::move(key), value = std::move(value)](MessageMetadata& m) {
    if (!m.operations) m.operations.emplace();
    auto& entry = (*m.operations)[operation];
    // A newly created entry is null, and an older one may hold another JSON type; either is
    // replaced by an empty object before the key is set. With no operations at first, ("op",
    // "step", 3) gives {"op": {"step": 3}}.
    if (!entry.is_object()) entry = nlohmann::ordered_json::object();
    entry[key] = value;
  };
}

MetadataChange set_visibility(bool user_visible, bool agent_visible) {
  return [=](MessageMetadata& m) {
    m.user_visible = user_visible;
    m.agent_visible = agent_visible;
  };
}

namespace blocking {

namespace {
StoreResult<void> insert_stored_message(const sql::Transaction& tx, std::string_view session_id,
                                        const zelvo_provider_types::Message& message) {
  // Uses the transaction's own connection, so the new row is committed or rolled back together
  // with the other changes.
  if (auto r = insert_message_row(tx.connection(), session_id, message, message.created); !r) {
    return std::unexpected(StoreError::from(std::move(r.error())));
  }
  return {};
}
}  // namespace

// Handles the messages one by one in list order. Stored messages missing from the list are left
// alone, as nothing is deleted here.
StoreResult<void> upsert_compacted_conversation(const sql::Transaction& tx, std::string_view session_id,
                                                std::span<const zelvo_provider_types::Message> messages) {
  for (const auto& message : messages) {
    // Earlier messages of the list are already written at this point, so a caller that owns the
    // transaction must roll it back on an error to keep the merge whole.
    if (!message.id) return std::unexpected(StoreError::invalid(std::string(kCompactedMessageWithoutId)));
    auto stored = stored_metadata(tx, session_id, *message.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // *stored asks whether a row exists, and **stored is its metadata, possibly NULL. A row with
    // NULL metadata is therefore updated and not inserted a second time.
    auto written = *stored ? keep_with_visibility(tx, session_id, message, **stored)
                           : insert_stored_message(tx, session_id, message);
    if (!written) return written;
  }
  {
    // The count of changed rows is ignored, so a session id without a sessions row is no error
    // here.
    STORE_TRY(auto touch, tx.prepare("UPDATE sessions SET updated_at = datetime('now') WHERE id = ?"));
    touch.bind(1, session_id);
    STORE_TRY([[maybe_unused]] auto changed, touch.run());
  }
  return {};
}

StoreResult<void> upsert_compacted_conversation(sql::ConnectionPool& pool, std::string_view session_id,
                                                std::span<const zelvo_provider_types::Message> messages) {
  // An immediate transaction takes the write lock before the first SELECT, so no other writer can
  // change a row between its lookup and its update.
  return in_immediate_transaction(
      pool, [&](const sql::Transaction& tx) { return upsert_compacted_conversation(tx, session_id, messages); });
}

StoreResult<void> update_message_metadata(const sql::Transaction& tx, std::string_view session_id,
                                          std::string_view message_id, const MetadataChange& change) {
  MessageMetadata metadata;
  {
    // The block ends the life of the SELECT and its row before the change runs and the UPDATE is
    // prepared.
    STORE_TRY(auto select, tx.prepare("SELECT metadata_json FROM messages WHERE message_id = ? AND session_id = ?"));
    select.bind(1, message_id).bind(2, session_id);
    STORE_TRY(auto row, select.first_row());
    STORE_TRY(auto text, row.text(0));
    auto read = metadata_from_text(text);
    // Returning here leaves the stored text as it was, whereas keep_with_visibility overwrites
    // unreadable metadata with the default.
    if (!read) return std::unexpected(StoreError::json(std::move(read.error())));
    metadata = std::move(*read);
  }
  // Runs once while the write lock is held, so a change should be short and must not write to the
  // store itself. The row is rewritten even if nothing was altered.
  change(metadata);
  {
    const std::string text = zelvo_common::to_compact_json(metadata);
    STORE_TRY(auto update, tx.prepare("UPDATE messages SET metadata_json = ? WHERE message_id = ? AND session_id = ?"));
    update.bind(1, text).bind(2, message_id).bind(3, session_id);
    STORE_TRY([[maybe_unused]] auto changed, update.run());
  }
  return {};
}

StoreResult<void> update_message_metadata(sql::ConnectionPool& pool, std::string_view session_id,
                                          std::string_view message_id, const MetadataChange& change) {
  return in_immediate_transaction(
      pool, [&](const sql::Transaction& tx) { return update_message_metadata(tx, session_id, message_id, change); });
}

}  // namespace blocking

#undef STORE_TRY

// The session id is taken by value so that the coroutine frame owns it; the span does not own its
// messages.
boost::asio::awaitable<StoreResult<void>> upsert_compacted_conversation(
    SessionStore& store, std::string session_id, std::span<const zelvo_provider_types::Message> messages) {
  co_return co_await write_store(store, [&](sql::ConnectionPool& writer) {
    return blocking::upsert_compacted_conversation(writer, session_id, messages);
  });
}

boost::asio::awaitable<StoreResult<void>> update_message_metadata(SessionStore& store, std::string session_id,
                                                                  std::string message_id, MetadataChange change) {
  // Capturing by reference works because the coroutine frame, which holds the arguments, stays
  // alive until write_store has finished.
  co_return co_await write_store(store, [&](sql::ConnectionPool& writer) {
    return blocking::update_message_metadata(writer, session_id, message_id, change);
  });
}

}  // namespace zelvo::session
