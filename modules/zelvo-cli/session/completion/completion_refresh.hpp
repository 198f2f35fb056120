#pragma once

// Fills the session's completion data again: providers, their models and the running extensions'
// prompts.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli_error.hpp"

namespace zelvo_cli {

struct CliSession;

boost::asio::awaitable<std::expected<void, CliError>> refresh_completion_cache(CliSession& session);

}  // namespace zelvo_cli
