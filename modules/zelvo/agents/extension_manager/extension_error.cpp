/*
 * Builds the text shown for an extension failure by putting a fixed prefix, chosen by its kind,
 * before the message it carries.
 */
#include "zelvo/agents/extension_manager/extension_error.hpp"

namespace zelvo::agents {

std::string ExtensionError::display() const {
  std::string_view prefix;
  switch (kind) {
    case Kind::Client: prefix = "failed a client call to an MCP server: "; break;
    case Kind::ConfigError: prefix = "invalid config: "; break;
    case Kind::SetupError: prefix = "error during extension setup: "; break;
    case Kind::TaskJoinError: prefix = "join error occurred during task execution: "; break;
    case Kind::IoError: prefix = "IO error: "; break;
    case Kind::InitializeError: prefix = "failed to initialize MCP client: "; break;
    case Kind::ProcessExit: prefix = "process quit before initialization: stderr = "; break;
    // The prefix stays empty here, so the message "no such file" is shown exactly as it is.
    case Kind::StartFailed: break;
  }
  return std::string(prefix) + message;
}

}  // namespace zelvo::agents
