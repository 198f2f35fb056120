#pragma once

// What a command body works with besides its parsed options: the configuration, the terminal's
// streams, the prompts, standard input, the session store and how agent services are made.

#include <iosfwd>
#include <memory>
#include <optional>

#include "zelvo-cli/cli/command_records.hpp"
#include "zelvo-cli/session/builder/session_builder.hpp"
#include "zelvo-cli/session/output/console.hpp"

namespace platform {
class TerminalPrompts;
}
namespace zelvo::config {
class Config;
}
namespace zelvo::session {
class SessionStore;
}

namespace zelvo_cli {

struct CommandContext {
  zelvo::config::Config& config;
  output::Console console;
  std::shared_ptr<platform::TerminalPrompts> prompts;
  std::istream& input;
  std::shared_ptr<zelvo::session::SessionStore> store;
  // None: the agent services are built over `store` with the configuration's defaults.
  ServicesFactory make_services;
  // Standard output is a terminal: the banner sets the window title.
  bool window_title = false;

  BuilderEnvironment builder() const;
};

// The rule of `session` and `run`: a session id only with --resume. Otherwise the error line is
// printed and the failure that ends the process is given back.
std::optional<CliError> refuse_session_id_without_resume(const std::optional<Identifier>& identifier, bool resume,
                                                         const output::Console& console);

// The option groups that `session` and `run` hand to session building unchanged.
void take_extension_options(SessionBuilderConfig& setup, ExtensionOptions options);
void take_session_options(SessionBuilderConfig& setup, const SessionOptions& options);

}  // namespace zelvo_cli
