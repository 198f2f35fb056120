#pragma once

// The failure of starting or calling an extension, and of the extension manager's operations.
// Each kind shows a fixed text before what it carries; the outermost caller decides what to show.

#include <cstdint>
#include <string>
#include <string_view>

namespace zelvo::agents {

struct ExtensionError {
  enum class Kind : std::uint8_t {
    Client,           // "failed a client call to an MCP server: " + the client's error
    ConfigError,      // "invalid config: " + text
    SetupError,       // "error during extension setup: " + text
    TaskJoinError,    // "join error occurred during task execution: " + the task's failure
    IoError,          // "IO error: " + the system's error
    InitializeError,  // "failed to initialize MCP client: " + the error
    ProcessExit,      // "process quit before initialization: stderr = " + the child's error output
    StartFailed,      // the text alone
  };
  Kind kind = Kind::StartFailed;
  // What the kind carries, as text.
  std::string message;

  static ExtensionError config(std::string text) { return {Kind::ConfigError, std::move(text)}; }
  static ExtensionError setup(std::string text) { return {Kind::SetupError, std::move(text)}; }

  std::string display() const;
  bool operator==(const ExtensionError&) const = default;
};

}  // namespace zelvo::agents
