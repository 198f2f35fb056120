/*
 * Reads one page by asking the listing for one row more than wanted. If that row arrives, the page
 * is cut back to size and the position of its last kept session is handed out for the next call.
 * Snippets, when requested, are then fetched in one call for the sessions left on the page and
 * matched by id.
 */
#include "zelvo/session/session_list_page.hpp"

#include <limits>
#include <span>
#include <utility>

#include "zelvo-common/try.hpp"
#include "zelvo/session/last_message_snippet.hpp"

namespace zelvo::session {

SessionListPosition position_after(const Session& session) {
  return SessionListPosition{session.id, session.last_message_at.value_or(session.updated_at)};
}

boost::asio::awaitable<StoreResult<SessionPage>> list_sessions_page(SessionStore& store, SessionPageRequest request) {
  SessionPage page;
  if (request.limit == 0 || (request.session_types && request.session_types->empty())) co_return page;

  // A limit beyond the 64-bit signed range lists everything, as no page can be larger.
  constexpr auto kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Stopping one below the signed maximum keeps limit + 1 from overflowing the 64-bit query limit.
  const std::uint64_t limit = std::min(request.limit, kMaxLimit - 1);
  SessionListQuery query;
  query.limit = static_cast<std::int64_t>(limit + 1);
  query.tags = std::move(request.tags);
  query.session_types = std::move(request.session_types);
  query.working_dir = std::move(request.working_dir);
  query.keyword = std::move(request.keyword);
  query.only_sessions_with_messages = request.only_sessions_with_messages;
  query.position = std::move(request.position);
  ZELVO_CO_TRY(auto listed, co_await store_list_sessions(store, std::move(query)));
  page.sessions = std::move(listed);
  if (page.sessions.size() > limit) {
    // The position is that of the last kept row, not of the extra one. With limit 2 and rows A, B,
    // C, next points after B, so C opens the following page. Limit is at least 1 here, so the
    // index cannot wrap.
    page.next = position_after(page.sessions[limit - 1]);
    page.sessions.resize(limit);
  }
  if (!request.include_last_message_snippet) co_return page;

  ZELVO_CO_TRY(auto pool, co_await session_store(store));
  if (page.sessions.empty()) co_return page;
  std::vector<std::string> ids;
  ids.reserve(page.sessions.size());
  for (const auto& session : page.sessions) ids.push_back(session.id);
  // The span only views ids, which must therefore outlive the awaited fetch.
  const std::span<const std::string> page_ids(ids);
  ZELVO_CO_TRY(auto snippets, co_await fetch_last_message_snippets(pool, page_ids));
  for (auto& session : page.sessions) {
    auto found = snippets.find(session.id);
    if (found != snippets.end()) session.last_message_snippet = std::move(found->second);
  }
  co_return page;
}

}  // namespace zelvo::session
