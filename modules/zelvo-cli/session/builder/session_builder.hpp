#pragma once

// Turning a terminal command's options into a ready agent session: provider and model, a new,
// hidden or resumed stored session, its container and working directory, its extensions, the
// stored provider settings, approval mode, recipe and prompt additions, and the background start
// of its extensions. Most failures print one error line and end the process with status 1: a
// command can do nothing useful without its session. Such a failure comes back as
// `process_exit(1)` after the line was printed.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/session/builder/session_builder_config.hpp"
#include "zelvo-cli/session/cli_session.hpp"
#include "zelvo-cli/session/output/console.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/config/zelvo_mode.hpp"

namespace platform {
class TerminalPrompts;
}
namespace zelvo::config {
class Config;
}

namespace zelvo_cli {

using ServicesFactory = std::function<boost::asio::awaitable<
    zelvo::agents::ServiceResult<std::shared_ptr<zelvo::agents::AgentServices>>>()>;

// What session building works with besides the command's options.
struct BuilderEnvironment {
  zelvo::config::Config& config;
  const output::Console& console;
  // Asks whether to go back to a resumed session's directory (interactive sessions only).
  std::shared_ptr<platform::TerminalPrompts> prompts;
  // Makes the build's agent services; none: the defaults over the process-wide session store.
  ServicesFactory make_services;
  // The banner sets the terminal window's title.
  bool window_title = false;
};

// The session, or the failure to create its provider; every other failure has been printed and
// ends the process.
boost::asio::awaitable<std::expected<CliSession, CliError>> build_session(SessionBuilderConfig setup,
                                                                         const BuilderEnvironment& environment);

// build_session, with a failure printed as "Error <error>" and the keychain advice; a failure is
// always `process_exit(1)`.
boost::asio::awaitable<std::expected<CliSession, CliError>> build_cli_session(SessionBuilderConfig setup,
                                                                             const BuilderEnvironment& environment);

// The configured approval mode; auto when it is set nowhere or names no mode.
zelvo::config::ZelvoMode configured_zelvo_mode(const zelvo::config::Config& config);

// Whether an error's text says a setting or secret is missing: it holds "is not set",
// "not configured" or "Configuration value not found".
bool is_missing_config_error(std::string_view text);

// One warning per configured extension of type "sse": "'<name>': SSE is unsupported, migrate to
// streamable_http".
std::vector<std::string> unsupported_extension_warnings(const zelvo::config::Config& config);

// The address of the troubleshooting section on keychain errors, under the documentation's host
// (the setting ZELVO_DOCS_URL).
std::string keychain_troubleshooting_url(const zelvo::config::Config& config);

}  // namespace zelvo_cli
