#pragma once

// `zelvo session list|remove|rename`: the stored sessions listed, removed after a confirmation,
// or given a new name, without starting a chat. `export`, `import` and `diagnostics` are not in
// this build yet.

#include <boost/asio/awaitable.hpp>
#include <iosfwd>
#include <memory>

#include "zelvo-cli/cli/command_records.hpp"
#include "zelvo-cli/cli_error.hpp"

namespace zelvo::session {
class SessionStore;
}
namespace platform {
class TerminalPrompts;
}

namespace zelvo_cli {

struct SessionCommandContext {
  std::shared_ptr<zelvo::session::SessionStore> store;
  std::ostream& out;  // results and listings
  std::ostream& err;  // "Error: ..." of a session pick that did not happen
  // Asked on blocking threads; without them, every prompt fails.
  std::shared_ptr<platform::TerminalPrompts> prompts;
};

// Runs one sub-command to its end. The store is held for as long as the sub-command runs.
// A listing whose output is a closed pipe stops there and succeeds.
boost::asio::awaitable<CliResult> run_session_command(SessionCommand command, SessionCommandContext context);

}  // namespace zelvo_cli
