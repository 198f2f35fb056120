#pragma once

// session/list: one page of at most 50 stored sessions, newest first, filtered by the request's
// working directory and the keys of its `_meta`, with a cursor bound to those filters.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "zelvo/acp/server/dispatch/session_work.hpp"

namespace zelvo::session {
class SessionStore;
}

namespace zelvo::acp {

inline constexpr std::uint64_t kSessionListPageSize = 50;

boost::asio::awaitable<WorkResult<zelvo_acp::ListSessionsResponse>> list_sessions_work(
    std::shared_ptr<AcpServer> agent, zelvo_acp::ListSessionsRequest request);

// The same over a store, for the agent's store and for tests.
boost::asio::awaitable<WorkResult<zelvo_acp::ListSessionsResponse>> list_sessions_page_of(
    session::SessionStore& store, const zelvo_acp::ListSessionsRequest& request);

}  // namespace zelvo::acp
