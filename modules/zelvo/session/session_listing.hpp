#pragma once

// Listing the sessions of the database, newest activity first. A session's sort time is the time
// of its newest message in whole seconds, or its updated_at when it has no message; ties go to
// the larger id. The listing can keep only some session types, one working directory, sessions
// carrying given tags, sessions whose user-visible text contains a search word, or sessions
// with messages; it can start after a keyset position and stop after a number of rows.
//
// Every listed session carries its number of user-visible messages and the time of its newest
// message. With a row limit, the page and its counts are read in one deferred transaction, and
// messages are counted only for the sessions on the page.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/date_time.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

// A place in the listing order: the sessions after it sort earlier than `sort_at` (compared as
// whole Unix seconds, any fraction dropped), or at the same second with a smaller id.
struct SessionListPosition {
  std::string session_id;
  zelvo_common::UtcDateTime sort_at;
  bool operator==(const SessionListPosition&) const = default;
};

using SessionTag = std::pair<std::string, std::string>;

struct SessionListQuery {
  // Absent: every matching session.
  std::optional<std::int64_t> limit;
  // Every (key, value) pair must be set on the session.
  std::vector<SessionTag> tags;
  // Absent: every type; present and empty: nothing.
  std::optional<std::vector<SessionType>> session_types;
  std::optional<std::filesystem::path> working_dir;
  // Words matched against the text items of the sessions' user-visible messages; a session
  // matches when any word occurs in any such text.
  std::optional<std::string> keyword;
  bool only_sessions_with_messages = false;
  std::optional<SessionListPosition> position;
  // Off: every listed session's message count is left at 0, which spares reading every
  // message's metadata.
  bool count_messages = true;
};

// What each listed row holds: a whole session record, or its summary.
enum class ListedColumns { Records, Summaries };

// Row ids per message-count statement of a limited listing.
inline constexpr std::size_t kMessageCountChunkSize = 900;

// The search words of a keyword: split at Unicode white space, each lower-cased.
std::vector<std::string> keyword_search_terms(std::optional<std::string_view> keyword);

// The statement a query runs (its values are bound separately), for looking at its plan.
std::string session_listing_statement(const SessionListQuery& query, ListedColumns columns = ListedColumns::Records);

namespace blocking {

StoreResult<std::vector<Session>> list_sessions(sql::ConnectionPool& pool, const SessionListQuery& query);
StoreResult<std::vector<SessionSummary>> list_session_summaries(sql::ConnectionPool& pool,
                                                                const SessionListQuery& query);

}  // namespace blocking

// An empty type list gives an empty list without opening the store.
boost::asio::awaitable<StoreResult<std::vector<Session>>> store_list_sessions(SessionStore& store,
                                                                              SessionListQuery query);
// The same listing as summaries, the few columns of each row: far less to read and to hold.
boost::asio::awaitable<StoreResult<std::vector<SessionSummary>>> store_list_session_summaries(SessionStore& store,
                                                                                             SessionListQuery query);

// The user and scheduled sessions, with or without messages.
boost::asio::awaitable<StoreResult<std::vector<Session>>> list_sessions(SessionStore& store);
// The id of the newest session of the given types; none when there is none.
boost::asio::awaitable<StoreResult<std::optional<std::string>>> newest_session_id(SessionStore& store,
                                                                                  std::vector<SessionType> types);
// Summaries of the sessions of the given types, without message counts.
boost::asio::awaitable<StoreResult<std::vector<SessionSummary>>> list_session_summaries(
    SessionStore& store, std::vector<SessionType> types);
boost::asio::awaitable<StoreResult<std::vector<Session>>> list_sessions_by_type(SessionStore& store,
                                                                                std::vector<SessionType> types);

}  // namespace zelvo::session
