#pragma once

// Which stored session a command means: the `Identifier` options (a session id, a name, or the
// path of a legacy session file) and `--resume` turned into one session id.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "zelvo-cli/cli/command_records.hpp"
#include "zelvo-cli/cli_error.hpp"
#include "zelvo/config/zelvo_mode.hpp"

namespace zelvo::session {
class SessionStore;
}

namespace zelvo_cli {

// The default name of a session made for a command that names none.
inline constexpr std::string_view kCliSessionName = "CLI Session";

// For the commands that start an agent session; the first rule that applies decides:
// - no_session: none, without touching the store;
// - resume without an identifier: the newest user session ("No session found to resume");
// - resume with a session id: that id, unchecked;
// - resume with a name: the newest user or scheduled session whose name or id is exactly that
//   text ("No session found with name '<name>'");
// - resume with a path: the stem of its file name ("Could not extract session ID from path: "
//   and the quoted path); with nothing set: "Invalid identifier";
// - a session id without resume: "Cannot use --session-id without --resume";
// - otherwise a new user session in the current directory, named by the identifier's name
//   (then also stored trimmed as a name the user gave) or "CLI Session", with `mode`.
// Store failures come back unchanged.
boost::asio::awaitable<std::expected<std::optional<std::string>, CliError>> resolve_session_identifier(
    zelvo::session::SessionStore& store, std::optional<Identifier> identifier, bool resume, bool no_session,
    zelvo::config::ZelvoMode mode);

// For the commands that act on one existing session: the session id as given, else the search
// by name as above, else the path's stem; "No identifier provided" when nothing is set. Creates
// nothing.
boost::asio::awaitable<std::expected<std::string, CliError>> lookup_session_id(zelvo::session::SessionStore& store,
                                                                               Identifier identifier);

// The id a legacy session file names: the stem of the path's last component (the name up to its
// last dot, unless that dot starts the name). None when the path has no file name (empty, a
// root, "." or "..") or the stem is not UTF-8.
std::optional<std::string> session_id_from_path(const std::filesystem::path& path);

}  // namespace zelvo_cli
