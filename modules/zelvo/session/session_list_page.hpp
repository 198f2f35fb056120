#pragma once

// One page of the session listing: at most `limit` sessions in listing order, the position the
// next page starts from (only when more sessions follow), and on request each session's
// last-message snippet. The caller passes `next` back as `position`, with the same filters, for
// the following page.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo/session/session.hpp"
#include "zelvo/session/session_listing.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

struct SessionPageRequest {
  std::optional<SessionListPosition> position;
  std::uint64_t limit = 0;
  std::vector<SessionTag> tags;
  std::optional<std::vector<SessionType>> session_types;
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::string> keyword;
  bool only_sessions_with_messages = false;
  bool include_last_message_snippet = false;
};

struct SessionPage {
  std::vector<Session> sessions;
  std::optional<SessionListPosition> next;
};

// The position right after a listed session: its id and its sort time (the newest message's
// time, or updated_at when it has none).
SessionListPosition position_after(const Session& session);

// A zero limit or an empty type list gives an empty page without touching the database. Whether
// more sessions follow is learned from one extra row; nothing is counted.
boost::asio::awaitable<StoreResult<SessionPage>> list_sessions_page(SessionStore& store, SessionPageRequest request);

}  // namespace zelvo::session
