#pragma once

// Changes of messages already stored, found by message id within one session: merging a
// compacted conversation into the stored one, and reading, changing and writing back the
// metadata of one message. Both run in one immediate transaction, so each read-change-write is
// atomic against every other writer, appends included.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/message_metadata.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

inline constexpr std::string_view kCompactedMessageWithoutId = "compacted conversation message has no id";

// A change of one message's metadata.
using MetadataChange = std::function<void(zelvo_provider_types::MessageMetadata&)>;

// Sets `key` of the operation's state entry (the operations map and the entry are created when
// absent); the entry's other keys stay.
MetadataChange save_operation_state(std::string operation, std::string key, nlohmann::ordered_json value);
// Writes both flags.
MetadataChange set_visibility(bool user_visible, bool agent_visible);

// Each blocking operation also comes in a form that runs inside the caller's immediate
// transaction and leaves the commit to it.
namespace blocking {

// Every message must carry an id. A message the session does not hold yet is inserted as it is
// (its created time unchanged); of a stored one only agentVisible changes, taken from the
// compacted copy, while its content, role, time and other metadata stay (unreadable stored
// metadata becomes the default first). The session's updated_at moves once, also for an empty
// list.
StoreResult<void> upsert_compacted_conversation(sql::ConnectionPool& pool, std::string_view session_id,
                                                std::span<const zelvo_provider_types::Message> messages);
StoreResult<void> upsert_compacted_conversation(const sql::Transaction& tx, std::string_view session_id,
                                                std::span<const zelvo_provider_types::Message> messages);

// A message that is not stored fails with the SQL layer's row-not-found error, a NULL metadata
// with its column error, unreadable metadata with the JSON reader's error; none of them changes
// anything. The session row is not touched.
StoreResult<void> update_message_metadata(sql::ConnectionPool& pool, std::string_view session_id,
                                          std::string_view message_id, const MetadataChange& change);
StoreResult<void> update_message_metadata(const sql::Transaction& tx, std::string_view session_id,
                                          std::string_view message_id, const MetadataChange& change);

}  // namespace blocking

// Borrows `messages` until the returned awaitable completes.
boost::asio::awaitable<StoreResult<void>> upsert_compacted_conversation(
    SessionStore& store, std::string session_id, std::span<const zelvo_provider_types::Message> messages);

boost::asio::awaitable<StoreResult<void>> update_message_metadata(SessionStore& store, std::string session_id,
                                                                  std::string message_id, MetadataChange change);

}  // namespace zelvo::session
