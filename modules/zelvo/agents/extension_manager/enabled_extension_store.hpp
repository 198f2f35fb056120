#pragma once

// The extension manager's two changes of a session's stored enabled set. Each is one
// read-modify-write of the session's extension_data in one immediate transaction of the session
// store, so that concurrent changes of one session are applied one after the other and none is
// lost. Every failure becomes a SetupError carrying the failure's own message ("Session not
// found: <id>", the JSON reader's or the database's text, or the change rule's).

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo/agents/extension/extension_error.hpp"
#include "zelvo/config/extension_config.hpp"

namespace zelvo::session {
class SessionStore;
}

namespace zelvo::agents {

using ExtensionResult = std::expected<void, extension::ExtensionError>;

// Adds the configuration to the session's set, or puts it in place of the entry with its key.
boost::asio::awaitable<ExtensionResult> persist_enabled_extension(session::SessionStore& store,
                                                                  std::string session_id,
                                                                  config::ExtensionConfig extension);
// The same in the process-wide session store.
boost::asio::awaitable<ExtensionResult> persist_enabled_extension(std::string session_id,
                                                                  config::ExtensionConfig extension);

// Removes every entry with this (already normalised) key; a key that is not there is no error.
boost::asio::awaitable<ExtensionResult> remove_enabled_extension(session::SessionStore& store, std::string session_id,
                                                                 std::string key);
boost::asio::awaitable<ExtensionResult> remove_enabled_extension(std::string session_id, std::string key);

}  // namespace zelvo::agents
