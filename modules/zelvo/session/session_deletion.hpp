#pragma once

// Deleting a session: its row, its messages and its tags go; its usage ledger rows stay with
// the session reference cleared, so usage statistics keep what it spent. All in one immediate
// transaction. Only the database is touched: callers stop the session's running work first.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo/session/session_store.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

namespace blocking {

// Fails with "Session not found" (changing nothing) when no session has the identifier.
StoreResult<void> delete_session(sql::ConnectionPool& pool, std::string_view session_id);

}  // namespace blocking

boost::asio::awaitable<StoreResult<void>> delete_session(SessionStore& store, std::string session_id);

}  // namespace zelvo::session
