#pragma once

// `/new` in the chat loop: a fresh stored session with the current one's settings (working
// directory, type, approval mode, provider and model, recipe, prompt changes, container, enabled
// extensions), the current one closed in the agent (its end hooks, its per-session services),
// the loop pointed at the new one with an empty conversation and its extensions started again.
// The old session stays in the store as it was and can be resumed later.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/session/cli_session.hpp"
#include "zelvo-cli/session/output/console.hpp"

namespace zelvo_cli {

// Refreshes the line editor's completion data for the session the loop is now on.
using CompletionRefresh = std::function<boost::asio::awaitable<CliResult>(CliSession&)>;

// Until the switch, every failure leaves the loop on the old session: a store failure while the
// copy is made is printed ("Failed to start a new session: ...") and ends in success; the
// provider's refusal (one that keeps its own conversation) is printed and changes nothing.
// Errors come back only when the old session's provider cannot be had, when the old session
// cannot be read a second time (before the switch), and when the new session cannot be read or
// its extensions cannot be loaded (after it). A failed mode change, a failed extension start and
// a failed completion refresh are printed and the switch goes on. Without `refresh_completions`
// the completion data is left alone.
boost::asio::awaitable<CliResult> start_new_session(CliSession& session, const output::Console& console,
                                                    CompletionRefresh refresh_completions = {});

}  // namespace zelvo_cli
