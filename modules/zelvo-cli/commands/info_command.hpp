#pragma once

// The `info` command: the program's version and where it keeps its configuration, sessions and
// logs, with every configuration value (--verbose) and a one-prompt check of the configured
// provider and model (--check). Also the two small text helpers of the plain-text reports.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli/command_records.hpp"
#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/session/output/console.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo_cli {

// One report line on standard output: two spaces, the label filled with spaces up to `width`
// characters (a longer label is written whole), one space, the value, a line break. Widths count
// Unicode scalar values.
void print_aligned_line(const output::Console& console, std::string_view label, std::string_view value,
                        std::size_t width);

// The text on one line (every run of white space one space, none at either end), cut to its
// first 47 characters and "..." when it is longer than 50 characters.
std::string shorten_description(std::string_view text);

// Empty when the path exists; otherwise why it is missing and whether it could be made, from
// its nearest existing ancestor: "missing (can create)" (dimmed), or in red "missing (read-only
// parent)", "missing (cannot check)" or "missing (no writable parent)".
std::string path_status(const std::filesystem::path& path, const output::Painter& paint);

// The whole command. Fails with "provider check failed" when the check was asked for and did not
// pass (its rows are printed first).
boost::asio::awaitable<CliResult> info_command(commands::Info info, const zelvo::config::Config& config,
                                               const output::Console& console);

}  // namespace zelvo_cli
