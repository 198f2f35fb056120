#pragma once

// Replacing the whole stored conversation of a session: its message rows are deleted and the
// given messages written in their place, in order, in one immediate transaction. Readers see
// the old conversation or the new one, never a mixture, and a failure leaves the old one. The
// session row itself (updated_at included) is not touched.

#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

namespace sql {
class Transaction;
}  // namespace sql

namespace blocking {

// A message without an id is stored with "msg_<session id>_<random UUID>"; the caller's
// messages are not changed. The session id is not checked here: a non-empty conversation for a
// session that does not exist fails on the foreign key.
StoreResult<void> replace_messages(sql::ConnectionPool& pool, std::string_view session_id,
                                   std::span<const zelvo_provider_types::Message> messages);
// The same inside the caller's immediate transaction.
StoreResult<void> replace_messages(const sql::Transaction& tx, std::string_view session_id,
                                   std::span<const zelvo_provider_types::Message> messages);

}  // namespace blocking

// Borrows `messages` until the returned awaitable completes.
boost::asio::awaitable<StoreResult<void>> store_replace_messages(SessionPool pool, std::string session_id,
                                                                 std::span<const zelvo_provider_types::Message> messages);

}  // namespace zelvo::session
