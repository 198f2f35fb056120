#pragma once

// One entry of a session's system-prompt extras (the texts added to its system prompt under
// their keys), set without touching the others.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

class SessionStore;

// Sets `key` to `value` in one immediate transaction: an existing key keeps its place, a new one
// goes last. A session without extras gets them; "Session not found: <id>" when there is no row.
boost::asio::awaitable<StoreResult<void>> store_set_system_prompt_extra(SessionStore& store, std::string session_id,
                                                                       std::string key, std::string value);

}  // namespace zelvo::session
