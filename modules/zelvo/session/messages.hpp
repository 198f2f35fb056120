#pragma once

// Appending messages to a session's conversation and reading a session. An append chooses a
// creation time no earlier than the newest stored message of the session, under the write lock,
// so the stored order of a conversation is also its order by time, whatever the tasks or
// processes appending. A session is read with its whole conversation or with only the count of
// its user-visible messages and the time of its newest one.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/date_time.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

// What a naming task announces after storing a generated name.
struct SessionNameUpdate {
  std::string session_id;
  // As passed in, untrimmed.
  std::string name;
  std::uint64_t message_count = 0;
  zelvo_common::UtcDateTime updated_at;
  bool user_set_name = false;
  bool operator==(const SessionNameUpdate&) const = default;
};

namespace blocking {

// One immediate transaction: the newest stored time of the session, the insert, the session's
// updated_at. A message without id is stored as "msg_<session id>_<random UUID>"; the caller's
// message is not changed. A session id without row is refused by the messages' foreign key.
StoreResult<void> add_message(sql::ConnectionPool& pool, std::string_view session_id,
                              const zelvo_provider_types::Message& message);
// The same inside the caller's immediate transaction, whose write lock keeps the newest time
// valid until the insert.
StoreResult<void> add_message(const sql::Transaction& tx, std::string_view session_id,
                              const zelvo_provider_types::Message& message);

// The `sessions` row that `sql` (one parameter, bound to the id) selects, decoded; "Session not
// found" when there is none. `rowid`, when given, receives the row's `session_rowid` column.
StoreResult<Session> read_session_row(sql::Connection& connection, std::string_view sql, std::string_view session_id,
                                      std::int64_t* rowid);

// "Session not found" when no row has the id. With messages: the conversation in stored order,
// rows of another role left out, content that does not read failing the whole read. Without:
// the count and the newest time computed by the database, no message loaded.
StoreResult<Session> get_session(sql::ConnectionPool& pool, std::string_view session_id, bool include_messages);

// A generated name stored (trimmed; a blank name changes nothing), then the session read again.
StoreResult<SessionNameUpdate> set_generated_session_name(sql::ConnectionPool& pool, std::string_view session_id,
                                                          std::string name);

}  // namespace blocking

boost::asio::awaitable<StoreResult<void>> add_message(SessionStore& store, std::string session_id,
                                                      zelvo_provider_types::Message message);
// Served from the sessions the store keeps while they are what the database holds (a copy of the
// kept conversation with messages; without, when the kept rows tell the counts).
boost::asio::awaitable<StoreResult<Session>> get_session(SessionStore& store, std::string session_id,
                                                         bool include_messages);
// The session with its conversation as `get_session` reads it, shared rather than copied: the
// cheap way to read a session again and again, as every step of a turn does.
boost::asio::awaitable<StoreResult<SessionSnapshot>> get_session_snapshot(SessionStore& store, std::string session_id);
boost::asio::awaitable<StoreResult<SessionNameUpdate>> set_generated_session_name(std::shared_ptr<SessionStore> store,
                                                                                  std::string session_id,
                                                                                  std::string name);

}  // namespace zelvo::session
