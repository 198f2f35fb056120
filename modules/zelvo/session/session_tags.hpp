#pragma once

// Writing a session's name/value tags: all of them in one immediate transaction, so that either
// every tag of the list is stored or none is. A key the session already has gets the new value.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo/session/session_store.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

using SessionTagList = std::vector<std::pair<std::string, std::string>>;

namespace blocking {

StoreResult<void> save_session_tags(sql::ConnectionPool& pool, std::string_view session_id, const SessionTagList& tags);

}  // namespace blocking

// Writes the tags in list order. An empty list writes nothing.
boost::asio::awaitable<StoreResult<void>> store_save_session_tags(SessionStore& store, std::string session_id,
                                                                  SessionTagList tags);

}  // namespace zelvo::session
