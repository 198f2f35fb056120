#pragma once

// The session picker of the `session` sub-commands that act on one session the user did not
// name: the user and scheduled sessions offered in the terminal, one to choose.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "zelvo-cli/cli_error.hpp"

namespace zelvo::session {
class SessionStore;
}
namespace platform {
class TerminalPrompts;
}

namespace zelvo_cli {

inline constexpr std::string_view kSessionPickerTitle = "Select a session";
inline constexpr std::string_view kCancelValue = "cancel";

// A single choice titled "Select a session": one item per user or scheduled session (value and
// label its session-picker label, no hint), in the order of those labels, then "Cancel". The
// prompt runs on a blocking thread and `prompts` must stay alive until the result is given.
// The chosen session's id; "No sessions found" (no prompt shown), "No session selected"
// (Cancel), "Invalid selection" (a value that names no session), the prompt's error, or the
// store's.
boost::asio::awaitable<std::expected<std::string, CliError>> prompt_session_selection(
    zelvo::session::SessionStore& store, platform::TerminalPrompts& prompts);

}  // namespace zelvo_cli
