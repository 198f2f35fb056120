#pragma once

// Duplicating a stored session under a new identifier and name: the row's settings and the whole
// conversation, each message with its identifier and creation time, so that a point in time taken
// from the source's conversation selects the same message in the copy. Each step is a transaction
// of its own; a copy that fails part-way leaves what it wrote.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo/session/session.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

// The copy read back with its messages. It starts as a new row does (generated identifier, times
// of the copy, no user-set name, no usage or cost, not archived, no parent) and takes the source's
// working directory, type, approval mode, extension data, schedule, recipe and its values,
// project, provider and model settings, system-prompt changes and container. A source that cannot
// be read fails before anything is written ("Session not found" for a missing one).
boost::asio::awaitable<StoreResult<Session>> copy_session(SessionStore& store, std::string source_id,
                                                          std::string new_name);

}  // namespace zelvo::session
