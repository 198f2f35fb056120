/*
 * Answers one page of the session list. The request's directory and meta entries are checked one
 * by one and gathered into a set of filters; the cursor is decoded against those filters, the page
 * is read from the store, and a cursor for the next page is encoded with the same filters. The
 * filters must therefore be complete before the cursor is decoded and stay unchanged until the
 * end. The first bad input ends the request before the store is queried.
 */
#include "zelvo/acp/server/list_sessions/list_sessions.hpp"

#include <algorithm>
#include <filesystem>

#include "zelvo-common/text.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/dispatch/request_meta.hpp"
#include "zelvo/acp/server/session_info.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/session/session_list_cursor.hpp"
#include "zelvo/session/session_list_page.hpp"
#include "zelvo/session/session_type.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;
using session::SessionType;

ErrorObject refused(std::string data) { return invalid_params(Json(std::move(data))); }

ErrorObject cursor_error(const session::SessionListCursorError& error) {
  // Splits cursor failures by who caused them: bad input is reported as invalid params, any other
  // kind as an internal error.
  if (error.kind == session::SessionListCursorError::Kind::InvalidParams) return refused(error.data);
  return internal_error(Json(error.data));
}

// Works in two passes, so the form of the whole list is settled before the permitted types are
// looked at. A list with a known but not permitted type followed by the number 5 gets the "must be
// an array" message, not the "may only include" one. Repeated names are kept.
MetaResult<std::vector<SessionType>> meta_session_types(const std::optional<Json>& meta) {
  const Json* value = meta_value(meta, "types");
  std::vector<SessionType> types;
  if (value) {
    if (!value->is_array()) return std::unexpected(refused("types must be an array of session type strings"));
    for (const auto& item : *value) {
      // An item that is not a string is mapped to the end iterator, so it shares the unknown-name
      // error; get_ref would throw on it.
      auto known = item.is_string() ? std::find(session::kSessionTypeNames.begin(), session::kSessionTypeNames.end(),
                                                item.get_ref<const std::string&>())
                                    : session::kSessionTypeNames.end();
      if (known == session::kSessionTypeNames.end()) {
        return std::unexpected(refused("types must be an array of session type strings"));
      }
      types.push_back(session::session_type_from_text(*known));
    }
    for (SessionType type : types) {
      if (type != SessionType::User && type != SessionType::Scheduled && type != SessionType::Acp) {
        return std::unexpected(refused("types may only include user, scheduled, or acp"));
      }
    }
  }
  // An absent entry and an empty array both arrive here and select the three listable types.
  if (types.empty()) types = {SessionType::User, SessionType::Scheduled, SessionType::Acp};
  return types;
}

MetaResult<bool> meta_snippet_switch(const std::optional<Json>& meta) {
  const Json* zelvo = meta_value(meta, "zelvo");
  if (!zelvo) return false;
  if (!zelvo->is_object()) return std::unexpected(refused("zelvo must be an object"));
  auto flag = meta_bool(*zelvo, "includeLastMessageSnippet");
  if (!flag) return std::unexpected(refused("zelvo.includeLastMessageSnippet must be a boolean"));
  // A missing flag counts as false, just like a missing "zelvo" object; a value of the wrong type
  // was refused above.
  return flag->value_or(false);
}

}  // namespace

boost::asio::awaitable<WorkResult<zelvo_acp::ListSessionsResponse>> list_sessions_page_of(
    session::SessionStore& store, const zelvo_acp::ListSessionsRequest& request) {
  const auto& meta = request.meta;
  session::SessionListFilters filters;
  if (request.cwd) {
    std::filesystem::path cwd(*request.cwd);
    // A relative path such as "work/app" is refused instead of being resolved against the server's
    // own directory.
    if (!cwd.is_absolute()) co_return std::unexpected(refused("cwd must be an absolute path"));
    filters.working_dir = std::move(cwd);
  }
  auto query = meta_string(meta, "query");
  if (!query) co_return std::unexpected(std::move(query.error()));
  // The text is trimmed before use: "  plan " searches for "plan", and a query of blanks sets no
  // keyword at all.
  if (*query) {
    auto keyword = zelvo_common::trim_whitespace(**query);
    if (!keyword.empty()) filters.keyword = std::string(keyword);
  }
  auto types = meta_session_types(meta);
  if (!types) co_return std::unexpected(std::move(types.error()));
  filters.session_types = std::move(*types);
  auto tags = meta_tags(meta);
  if (!tags) co_return std::unexpected(std::move(tags.error()));
  filters.tags = std::move(*tags);
  auto snippets = meta_snippet_switch(meta);
  if (!snippets) co_return std::unexpected(std::move(snippets.error()));

  std::optional<std::string_view> cursor;
  if (request.cursor) cursor = *request.cursor;
  // Called without a cursor too, when the first page is wanted; what comes back is the position to
  // read from in either case.
  auto position = session::decode_session_list_cursor(cursor, filters);
  if (!position) co_return std::unexpected(cursor_error(position.error()));

  session::SessionPageRequest page_request;
  page_request.position = std::move(*position);
  page_request.limit = kSessionListPageSize;
  // The filters are copied, not moved, because encoding the next cursor needs them intact after
  // the page was read.
  page_request.tags = filters.tags;
  page_request.session_types = filters.session_types;
  page_request.working_dir = filters.working_dir;
  page_request.keyword = filters.keyword;
  // Fixed here and not open to the client: sessions without messages are left out of the list.
  page_request.only_sessions_with_messages = true;
  page_request.include_last_message_snippet = *snippets;
  auto page = co_await session::list_sessions_page(store, std::move(page_request));
  if (!page) co_return std::unexpected(internal_error(Json(page.error().message)));

  zelvo_acp::ListSessionsResponse answer;
  answer.sessions.reserve(page->sessions.size());
  for (const auto& s : page->sessions) answer.sessions.push_back(session_info_from_session(s));
  // On the last page there is no next position, and next_cursor stays unset.
  if (page->next) {
    auto next = session::encode_session_list_cursor(*page->next, filters);
    if (!next) co_return std::unexpected(cursor_error(next.error()));
    answer.next_cursor = std::move(*next);
  }
  co_return answer;
}

boost::asio::awaitable<WorkResult<zelvo_acp::ListSessionsResponse>> list_sessions_work(
    std::shared_ptr<AcpServer> agent, zelvo_acp::ListSessionsRequest request) {
  // Awaited here instead of returning the inner awaitable: the inner coroutine holds references to
  // the store and the request, and this frame keeps the server and the request alive until it
  // finishes.
  auto answer = co_await list_sessions_page_of(*agent->services().store, request);
  co_return answer;
}

}  // namespace zelvo::acp
