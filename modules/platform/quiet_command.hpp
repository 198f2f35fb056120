#pragma once

// Commands run for their effect alone: the standard streams go to /dev/null, and the caller
// waits for the end on its own thread. For notifying outside programs and opening addresses.

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// Runs `program` (looked up in PATH) with `args` and waits for it; its exit code, or the
// system's error when it could not be started. Blocks.
std::expected<int, std::error_code> run_quiet_command(const std::string& program, const std::vector<std::string>& args);

// The shell line `command` run by /bin/sh. Blocks.
std::expected<int, std::error_code> run_quiet_shell_line(const std::string& command);

// Opens the address with the desktop's default handler (xdg-open); the error text when that
// could not be started or reported a failure. Blocks until the handler returns.
std::expected<void, std::string> open_in_browser(const std::string& url);

}  // namespace platform
