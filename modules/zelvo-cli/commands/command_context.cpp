/*
 * Shared steps on the way to a built session: the context is packed into the builder's
 * environment, a session id given without resume is refused, and option groups are copied into the
 * setup. The two take functions write nothing but their own fields, so callers may fill the rest
 * of the setup before or after them.
 */
#include "zelvo-cli/commands/command_context.hpp"

#include <ostream>
#include <utility>

namespace zelvo_cli {

BuilderEnvironment CommandContext::builder() const {
  return BuilderEnvironment{config, console, prompts, make_services, window_title};
}

std::optional<CliError> refuse_session_id_without_resume(const std::optional<Identifier>& identifier, bool resume,
                                                         const output::Console& console) {
  // An identifier without a session id, such as one with just a name, passes whatever the resume
  // flag says.
  if (!identifier || !identifier->session_id || resume) return std::nullopt;
  console.err << "Error: --session-id can only be used with --resume flag\n";
  console.err.flush();
  return process_exit(1);
}

void take_extension_options(SessionBuilderConfig& setup, ExtensionOptions options) {
  setup.extensions = std::move(options.extensions);
  setup.streamable_http_extensions = std::move(options.streamable_http_extensions);
  setup.builtins = std::move(options.builtins);
  setup.no_profile = options.no_profile;
}

void take_session_options(SessionBuilderConfig& setup, const SessionOptions& options) {
  setup.container = options.container;
  setup.max_tool_repetitions = options.max_tool_repetitions;
  setup.max_turns = options.max_turns;
  setup.debug = options.debug;
}

}  // namespace zelvo_cli
