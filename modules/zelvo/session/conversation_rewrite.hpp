#pragma once

// Changes of a stored conversation other than appending: replacing it whole, cutting it back
// from a point in time, and merging keys into the `_meta` of one recent tool request (where the
// agent keeps the short titles and chain summaries of tool calls). None of them touches the
// session row.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo/session/session.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

// How many of a session's newest message rows a tool request is looked for in.
inline constexpr std::size_t RECENT_MESSAGE_SCAN_LIMIT = 100;

// The current object (or an empty one) with every key of `patch` set to a copy of its value: an
// existing key keeps its place, a new one goes to the end. A patch that is not an object adds
// nothing.
nlohmann::ordered_json merge_json_object(std::optional<nlohmann::ordered_json> current,
                                         const nlohmann::ordered_json& patch);

namespace blocking {

// Deletes the session's messages created at or after `created` (in the unit the messages were
// stored in), as one statement outside any explicit transaction. Deleting nothing succeeds.
StoreResult<void> truncate_conversation(sql::ConnectionPool& pool, std::string_view session_id, std::int64_t created);

// In one immediate transaction: among the session's newest message rows (newest first), the first
// whose content holds a tool request with this id gets that item's `_meta` merged with `patch`,
// and the row's content is written back. A row whose content does not read, met before a match,
// fails the call and changes nothing. Finding nothing succeeds.
StoreResult<void> update_recent_message_content(sql::ConnectionPool& pool, std::string_view session_id,
                                                std::string_view tool_request_id, const nlohmann::ordered_json& patch);
// The same inside the caller's immediate transaction.
StoreResult<void> update_recent_message_content(const sql::Transaction& tx, std::string_view session_id,
                                                std::string_view tool_request_id, const nlohmann::ordered_json& patch);

}  // namespace blocking

// The whole message list of the session becomes `conversation`, in one transaction. Borrows
// `conversation` until the returned awaitable completes.
boost::asio::awaitable<StoreResult<void>> replace_conversation(SessionStore& store, std::string session_id,
                                                               const Conversation& conversation);

boost::asio::awaitable<StoreResult<void>> truncate_conversation(SessionStore& store, std::string session_id,
                                                                std::int64_t created);

boost::asio::awaitable<StoreResult<void>> update_recent_message_content(SessionStore& store, std::string session_id,
                                                                        std::string tool_request_id,
                                                                        nlohmann::ordered_json patch);

}  // namespace zelvo::session
