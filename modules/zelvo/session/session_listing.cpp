/*
 * Translates a listing query into one SQL statement with its bound values, runs it on a pooled
 * connection and decodes the rows into full records or summaries. A query with neither limit nor
 * position is sorted in memory after reading; otherwise the statement sorts. Without a limit,
 * message counts are part of the statement; with one, they are read afterwards for the page alone,
 * inside the same transaction. The awaitable functions obtain the pool and run the blocking
 * versions on the database threads, and the narrower ones at the end only fill in a query and
 * delegate.
 */
#include "zelvo/session/session_listing.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "zelvo-common/text.hpp"
#include "zelvo-common/try.hpp"
#include "zelvo/session/database_threads.hpp"
#include "zelvo/session/session_rows.hpp"
#include "zelvo/session/session_type.hpp"
#include "zelvo/session/sql/connection_pool.hpp"

namespace zelvo::session {

namespace {

// The prefix has to match the alias s that each statement in build_listing gives to the sessions
// table.
constexpr std::string_view kSessionColumns =
    "s.id, s.working_dir, s.name, s.description, s.user_set_name, s.session_type, s.created_at, s.updated_at, "
    "s.extension_data, s.total_tokens, s.input_tokens, s.output_tokens, s.cache_read_tokens, s.cache_write_tokens, "
    "s.accumulated_total_tokens, s.accumulated_input_tokens, s.accumulated_output_tokens, "
    "s.accumulated_cache_read_tokens, s.accumulated_cache_write_tokens, s.accumulated_cost, s.schedule_id, "
    "s.recipe_json, s.user_recipe_values_json, s.provider_name, s.model_config_json, s.zelvo_mode, s.archived_at, "
    "s.project_id, s.parent_session_id, s.system_prompt_override, s.system_prompt_extras_json, s.container_id";
// The ranked step of a paged statement reads updated_at, and its ordering reads id, from these
// columns, so both must stay in the list.
constexpr std::string_view kSummaryColumns =
    "s.id, s.updated_at, s.working_dir, s.name, s.description, s.session_type";

using BoundValue = std::variant<std::string, std::int64_t>;

// The marks in text are plain question marks, which SQLite numbers from left to right. values must
// hold one entry per mark in that same order.
struct ListingStatement {
  std::string text;
  std::vector<BoundValue> values;
};

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// A count of 3 gives "?, ?, ?" and 0 gives an empty string.
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// Only the search words are bound; the statement text depends on nothing but their number.
std::string keyword_search_condition(std::size_t term_count) {
  // instr looks for the literal word, so % and _ have no special meaning, and it returns 0 when
  // nothing is found. Only the message text is lower-cased in SQL; the bound words must already be
  // lower-case, as keyword_search_terms delivers them.
  std::vector<std::string> tests(term_count, "instr(LOWER(json_extract(value, '$.text')), ?) > 0");
  // The parentheses around the word tests matter because AND binds tighter than OR: without them,
  // the second and later words would also match items that are not of type text.
  return fmt::format(
      "s.id IN (SELECT mq.session_id FROM messages mq WHERE {} AND EXISTS (SELECT 1 FROM json_each(mq.content_json) "
      "WHERE json_extract(value, '$.type') = 'text' AND ({})))",
      user_visible_condition("mq.metadata_json"), join(tests, " OR "));
}

// Every matching session, from the first: ordered once read rather than by the statement.
bool is_whole_listing(const SessionListQuery& query) { return !query.limit && !query.position; }

// Each condition is added together with its values, and the order of the blocks is the order of
// the marks in the finished text: types, directory, tags, search words, then position, then limit.
// A new filter with a bound value belongs before the position block, since all conditions end up
// in the inner WHERE, ahead of the position test and the LIMIT.
ListingStatement build_listing(const SessionListQuery& query, ListedColumns columns) {
  const bool summary = columns == ListedColumns::Summaries;
  ListingStatement out;
  std::vector<std::string> conditions;
  if (query.session_types) {
    // Not through the type index: a listing reads every matching row, and the listed types are
    // nearly always most of the sessions, so one pass over the table beats an index walk with a
    // row lookup for each entry (the unary plus keeps the index out).
    conditions.push_back(fmt::format("+s.session_type IN ({})", placeholders(query.session_types->size())));
    for (auto type : *query.session_types) out.values.emplace_back(std::string(serialize_session_type(type)));
  }
  if (query.working_dir) {
    conditions.emplace_back("s.working_dir = ?");
    out.values.emplace_back(zelvo_common::to_valid_utf8(query.working_dir->native()));
  }
  // One subquery per tag, later joined by AND, is what makes a session need all of them. Two tags
  // add two conditions and four values.
  for (const auto& [key, value] : query.tags) {
    conditions.emplace_back("s.id IN (SELECT session_id FROM session_tags WHERE key = ? AND value = ?)");
    out.values.emplace_back(key);
    out.values.emplace_back(value);
  }
  // A keyword that yields no words adds no condition, so it filters nothing out rather than
  // everything.
  const auto terms = keyword_search_terms(query.keyword);
  if (!terms.empty()) {
    conditions.push_back(keyword_search_condition(terms.size()));
    for (const auto& term : terms) out.values.emplace_back(term);
  }
  if (query.only_sessions_with_messages) {
    // Any message satisfies this, including one that is not visible to the user, so a session kept
    // here can still show a message count of 0.
    conditions.emplace_back("EXISTS (SELECT 1 FROM messages me WHERE me.session_id = s.id)");
  }
  std::string position;
  if (query.position) {
    // This test must mirror the ordering of the page, descending by time and then by id. For a
    // position at second 100 with id "m", a row at 99 passes whatever its id, a row at 100 with id
    // "k" passes, and rows at 100 with id "m" or "z" are left out. The second is bound twice
    // because it has two marks.
    position = " WHERE (sort_timestamp < ? OR (sort_timestamp = ? AND id < ?))";
    const std::int64_t seconds = query.position->sort_at.seconds.time_since_epoch().count();
    out.values.emplace_back(seconds);
    out.values.emplace_back(seconds);
    out.values.emplace_back(query.position->session_id);
  }
  // Bound last because LIMIT is the final mark in the text.
  if (query.limit) out.values.emplace_back(*query.limit);

  // Each session's newest message through the (session_id, created_timestamp) index: one seek
  // per session, whatever the sessions' lengths. Stored times only grow within a session, so the
  // largest stored value is the newest message whichever unit it was written in.
  const std::string count =
      query.limit || !query.count_messages
          ? "0"
          : fmt::format("(SELECT COUNT(*) FROM messages m WHERE m.session_id = s.id AND {})",
                        user_visible_condition("m.metadata_json"));
  // MAX over no rows is NULL, so a session without messages has no newest time here. The fallback
  // to updated_at comes later: in the ranked step of a paged statement, or in read_sessions for a
  // whole listing.
  const std::string_view newest = "(SELECT MAX(m.created_timestamp) FROM messages m WHERE m.session_id = s.id)";
  const std::string where = conditions.empty() ? "" : " WHERE " + join(conditions, " AND ");
  if (is_whole_listing(query)) {
    // Nothing to skip nor to cut: the rows, with the newest time as stored, are sorted once read.
    out.text = fmt::format("SELECT {}, {} AS message_count, {} AS last_message_timestamp FROM sessions s{}",
                           summary ? kSummaryColumns : kSessionColumns, count, newest, where);
    return out;
  }
  // The listed rows are materialized so that the seek runs once per session: the expressions
  // over its result below would otherwise each repeat it. A summary carries its few columns
  // through; a page of records is joined back to its rows.
  const std::string last = timestamp_seconds_expr("last_raw");
  // For full records only the id, needed for the join back, and updated_at, needed for the sort
  // time, travel through the materialized rows.
  const std::string_view listed_columns = summary ? kSummaryColumns : std::string_view("s.id, s.updated_at");
  // The listed step applies the filters and finds the raw newest time; ranked turns that into
  // whole seconds and derives sort_timestamp, taking updated_at when there is no message. Position
  // and limit can only be applied after that, because they work on the derived value.
  std::string text = fmt::format(
      "WITH listed AS MATERIALIZED (SELECT {}, {} AS message_count, {} AS last_raw FROM sessions s{}), ranked AS "
      "(SELECT *, {} AS last_message_timestamp, COALESCE({}, unixepoch(updated_at)) AS sort_timestamp FROM listed) ",
      listed_columns, count, newest, where, last, last);
  const std::string page = fmt::format("SELECT * FROM ranked{} ORDER BY sort_timestamp DESC, id DESC{}", position,
                                       query.limit ? " LIMIT ?" : "");
  if (summary) {
    text += page;
  } else {
    // The ordering is repeated outside because SQL does not promise that a join keeps the order of
    // its subquery.
    text += fmt::format(
        "SELECT {}, page.message_count, page.last_message_timestamp, page.sort_timestamp FROM ({}) page "
        "JOIN sessions s ON s.id = page.id ORDER BY page.sort_timestamp DESC, s.id DESC",
        kSessionColumns, page);
  }
  out.text = std::move(text);
  return out;
}

// Binding starts at 1, as SQLite numbers its parameters, and follows the list order; the visit
// selects the text or integer overload of bind. A failed prepare is returned unchanged.
sql::Result<sql::Statement> prepare_bound(sql::Connection& connection, const ListingStatement& listing) {
  auto stmt = connection.prepare(listing.text);
  if (!stmt) return stmt;
  int index = 1;
  for (const auto& value : listing.values) {
    std::visit([&](const auto& v) { stmt->bind(index++, v); }, value);
  }
  return stmt;
}

// The listed rows as sessions, newest first. Rows after a position come sorted by the
// statement; a whole listing is sorted here, on the second each session sorts by (its newest
// message's, else its updated_at's), ties going to the larger id.
template <class Record, class Decode>
StoreResult<std::vector<Record>> read_sessions(sql::Statement& stmt, const SessionListQuery& query, Decode decode) {
  const bool whole = is_whole_listing(query);
  std::vector<Record> sessions;
  // Filled only for a whole listing, where sort_seconds[i] belongs to sessions[i]. Both vectors
  // must grow in the same pass of the loop, or the sort below would pair sessions with the wrong
  // times.
  std::vector<std::int64_t> sort_seconds;
  sessions.reserve(64);
  for (;;) {
    auto more = stmt.step();
    // A failed step, like a row that cannot be decoded, discards the rows read so far: the caller
    // gets a complete list or an error.
    if (!more) return std::unexpected(StoreError::from(std::move(more.error())));
    if (!*more) break;
    const auto row = stmt.row();
    auto session = decode(row);
    if (!session) return std::unexpected(StoreError::from(std::move(session.error())));
    if (whole) {
      // The outer test covers a column that could not be read, the inner one a NULL; either way
      // updated_at decides. The whole-listing statement returns the time as stored, hence the
      // conversion to seconds before comparing.
      auto newest = row.optional_int64("last_message_timestamp");
      sort_seconds.push_back(newest && *newest ? stored_timestamp_seconds(**newest)
                                               : session->updated_at.seconds.time_since_epoch().count());
    }
    sessions.push_back(std::move(*session));
  }
  if (!whole) return sessions;

  // Indexes are sorted instead of records, so the two vectors stay aligned and each record is
  // moved only once at the end. Seconds 5, 9, 5 with ids "a", "b", "c" give the order 1, 2, 0: "b"
  // is newest, then "c" wins the tie over "a".
  std::vector<std::size_t> order(sessions.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    // The operands are swapped to sort downwards, which has to agree with the DESC ordering of the
    // paged statement.
    if (sort_seconds[a] != sort_seconds[b]) return sort_seconds[b] < sort_seconds[a];
    return sessions[b].id < sessions[a].id;
  });
  std::vector<Record> sorted;
  sorted.reserve(sessions.size());
  for (const auto i : order) sorted.push_back(std::move(sessions[i]));
  return sorted;
}

// Sets the user-visible message count of every listed session, a chunk of sessions per statement.
template <class Record>
StoreResult<void> count_messages(sql::Connection& connection, std::vector<Record>& sessions) {
  // Counts are collected by id first and assigned in a second pass, because the grouped rows need
  // not arrive in the order of the sessions.
  std::unordered_map<std::string, std::int64_t> counts;
  counts.reserve(sessions.size());
  for (std::size_t first = 0; first < sessions.size(); first += kMessageCountChunkSize) {
    // The last chunk may be shorter: 2000 sessions are counted in statements of 900, 900 and 200
    // ids. The number of marks follows the size, so each chunk prepares its own statement.
    const std::size_t size = std::min(kMessageCountChunkSize, sessions.size() - first);
    // With FILTER instead of a WHERE test, a session that has only hidden messages still yields a
    // row, with count 0.
    auto stmt = connection.prepare(fmt::format(
        "SELECT m.session_id, COUNT(m.id) FILTER (WHERE {}) as message_count FROM messages m "
        "WHERE m.session_id IN ({}) GROUP BY m.session_id",
        user_visible_condition("m.metadata_json"), placeholders(size)));
    if (!stmt) return std::unexpected(StoreError::from(std::move(stmt.error())));
    // Numbering from 1 relies on user_visible_condition, which precedes the id list in the text,
    // containing no mark of its own.
    for (std::size_t i = 0; i < size; ++i) stmt->bind(static_cast<int>(i + 1), sessions[first + i].id);
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(StoreError::from(std::move(more.error())));
      if (!*more) break;
      const auto row = stmt->row();
      auto id = row.text(0);
      if (!id) return std::unexpected(StoreError::from(std::move(id.error())));
      auto count = row.int64(1);
      if (!count) return std::unexpected(StoreError::from(std::move(count.error())));
      counts.insert_or_assign(std::move(*id), *count);
    }
  }
  for (auto& session : sessions) {
    // A session without messages produces no group and is therefore missing from the map; it gets
    // 0.
    auto found = counts.find(session.id);
    session.message_count = found == counts.end() ? 0 : static_cast<std::uint64_t>(found->second);
  }
  return {};
}

}  // namespace

// "Foo BAR" becomes "foo" and "bar". An absent keyword gives no words.
std::vector<std::string> keyword_search_terms(std::optional<std::string_view> keyword) {
  std::vector<std::string> terms;
  if (!keyword) return terms;
  for (auto piece : zelvo_common::split_whitespace(*keyword)) terms.push_back(zelvo_common::to_lower(piece));
  return terms;
}

std::string session_listing_statement(const SessionListQuery& query, ListedColumns columns) {
  return build_listing(query, columns).text;
}

namespace {

template <class Record, class Decode>
StoreResult<std::vector<Record>> list_rows(sql::ConnectionPool& pool, const SessionListQuery& query,
                                           ListedColumns columns, Decode decode) {
  // Answered before a statement is built or a connection taken, since a present but empty type
  // list matches nothing.
  if (query.session_types && query.session_types->empty()) return std::vector<Record>{};
  const auto listing = build_listing(query, columns);
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(StoreError::from(std::move(connection.error())));

  // Here the counts are subqueries of the single statement, which sees one state of the database
  // by itself, so no transaction is opened.
  if (!query.limit) {
    auto stmt = prepare_bound(**connection, listing);
    if (!stmt) return std::unexpected(StoreError::from(std::move(stmt.error())));
    return read_sessions<Record>(*stmt, query, decode);
  }

  // The page and its counts from one snapshot; dropping the transaction rolls it back.
  auto tx = sql::Transaction::begin_deferred(**connection);
  if (!tx) return std::unexpected(StoreError::from(std::move(tx.error())));
  StoreResult<std::vector<Record>> sessions;
  {
    // A deferred transaction takes its snapshot at the first read, which is this statement. The
    // enclosing block destroys the statement before the counts and the commit run on the same
    // connection.
    auto stmt = prepare_bound(tx->connection(), listing);
    if (!stmt) return std::unexpected(StoreError::from(std::move(stmt.error())));
    sessions = read_sessions<Record>(*stmt, query, decode);
  }
  if (!sessions) return sessions;
  // A limited statement selects a constant 0 as message_count; the real numbers replace it here,
  // after the page is known, so sessions off the page cost nothing.
  if (query.count_messages) {
    if (auto counted = count_messages(tx->connection(), *sessions); !counted) {
      return std::unexpected(std::move(counted.error()));
    }
  }
  if (auto r = tx->commit(); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  return sessions;
}

}  // namespace

namespace blocking {

// The column set and the row decoder must be chosen as a pair, here and in the summary version
// below: a decoder can only read columns that its statement selects.
StoreResult<std::vector<Session>> list_sessions(sql::ConnectionPool& pool, const SessionListQuery& query) {
  return list_rows<Session>(pool, query, ListedColumns::Records, session_from_row);
}

StoreResult<std::vector<SessionSummary>> list_session_summaries(sql::ConnectionPool& pool,
                                                                const SessionListQuery& query) {
  return list_rows<SessionSummary>(pool, query, ListedColumns::Summaries, session_summary_from_row);
}

}  // namespace blocking

boost::asio::awaitable<StoreResult<std::vector<Session>>> store_list_sessions(SessionStore& store,
                                                                              SessionListQuery query) {
  if (query.session_types && query.session_types->empty()) co_return std::vector<Session>{};
  ZELVO_CO_TRY(auto pool, co_await session_store(store));
  // The lambda borrows pool and query from this coroutine's frame. That works because the frame
  // stays alive while the coroutine is suspended on the awaited call; taking query by value puts
  // it in the frame as well.
  auto listed = co_await on_database_threads([&] { return blocking::list_sessions(*pool, query); });
  co_return std::move(listed);
}

boost::asio::awaitable<StoreResult<std::vector<SessionSummary>>> store_list_session_summaries(SessionStore& store,
                                                                                             SessionListQuery query) {
  if (query.session_types && query.session_types->empty()) co_return std::vector<SessionSummary>{};
  ZELVO_CO_TRY(auto pool, co_await session_store(store));
  auto listed = co_await on_database_threads([&] { return blocking::list_session_summaries(*pool, query); });
  co_return std::move(listed);
}

boost::asio::awaitable<StoreResult<std::vector<Session>>> list_sessions(SessionStore& store) {
  std::vector<SessionType> types = {SessionType::User, SessionType::Scheduled};
  auto listed = co_await list_sessions_by_type(store, std::move(types));
  co_return std::move(listed);
}

// Setting neither limit nor position makes this a whole listing: counted within the statement and
// sorted in memory.
boost::asio::awaitable<StoreResult<std::vector<Session>>> list_sessions_by_type(SessionStore& store,
                                                                                std::vector<SessionType> types) {
  SessionListQuery query;
  query.session_types = std::move(types);
  auto listed = co_await store_list_sessions(store, std::move(query));
  co_return std::move(listed);
}

// The limit makes the statement itself sort and stop after one row, so the first entry is the
// newest. Switching the counts off skips the extra count statement, whose result would not be
// used.
boost::asio::awaitable<StoreResult<std::optional<std::string>>> newest_session_id(SessionStore& store,
                                                                                  std::vector<SessionType> types) {
  SessionListQuery query;
  query.session_types = std::move(types);
  query.limit = 1;
  query.count_messages = false;
  ZELVO_CO_TRY(auto listed, co_await store_list_session_summaries(store, std::move(query)));
  if (listed.empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(listed.front().id));
}

boost::asio::awaitable<StoreResult<std::vector<SessionSummary>>> list_session_summaries(
    SessionStore& store, std::vector<SessionType> types) {
  SessionListQuery query;
  query.session_types = std::move(types);
  // Without a limit, the count would be a subquery for each session; switched off, the statement
  // selects 0 in its place.
  query.count_messages = false;
  auto listed = co_await store_list_session_summaries(store, std::move(query));
  co_return std::move(listed);
}

}  // namespace zelvo::session
