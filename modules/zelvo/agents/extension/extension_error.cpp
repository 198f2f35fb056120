/*
 * Turns each kind of extension failure into its display text by visiting the variant. The text of
 * a child's early exit comes from the exit record's own display, to which the visitor forwards.
 */
#include "zelvo/agents/extension/extension_error.hpp"

#include "zelvo-mcp/extension_client.hpp"

namespace zelvo::agents::extension {

std::string ProcessExit::display() const { return "process quit before initialization: stderr = " + stderr_output; }

std::string ExtensionError::display() const {
  struct Display {
    std::string operator()(const Client& e) const {
      return "failed a client call to an MCP server: " + zelvo_mcp::error_display(e.error);
    }
    std::string operator()(const ConfigError& e) const { return "invalid config: " + e.text; }
    std::string operator()(const SetupError& e) const { return "error during extension setup: " + e.text; }
    std::string operator()(const TaskJoinError& e) const {
      return "join error occurred during task execution: " + e.failure;
    }
    std::string operator()(const IoError& e) const { return "IO error: " + e.error.message(); }
    std::string operator()(const InitializeError& e) const {
      // A null pointer leaves just the prefix, with nothing after it.
      return "failed to initialize MCP client: " + (e.error ? e.error->message : std::string());
    }
    std::string operator()(const ProcessExit& e) const { return e.exit ? e.exit->display() : std::string(); }
    std::string operator()(const StartFailed& e) const { return e.text; }
  };
  // The visitor needs a call operator for each alternative, so one added to the variant does not
  // compile until it has its text here.
  return std::visit(Display{}, v_);
}

}  // namespace zelvo::agents::extension
