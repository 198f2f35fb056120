#pragma once

// The failure of starting or calling an extension, shared by the start, every transport, the
// environment resolution and the extension manager. Each variant displays a fixed text followed
// by what it carries.

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "zelvo-mcp/connect_error.hpp"
#include "zelvo-provider-types/mcp_types.hpp"

namespace zelvo::agents::extension {

// Why the MCP client could not complete its initialise handshake: the text shown, and the
// client's own account of the failure when the handshake itself failed.
struct McpInitializeError {
  std::string message;
  std::optional<zelvo_mcp::McpConnectError> cause;
  bool operator==(const McpInitializeError&) const = default;

  static McpInitializeError from(zelvo_mcp::McpConnectError error) {
    auto message = error.display();
    return McpInitializeError{std::move(message), std::move(error)};
  }
};

// A child process that ended before the handshake finished: its error output, and the handshake
// failure (not shown, as the error output says more).
struct ProcessExit {
  // Named so because `stderr` is a macro of the C library.
  std::string stderr_output;
  std::shared_ptr<const McpInitializeError> source;

  // "process quit before initialization: stderr = <stderr_output>"
  std::string display() const;
};

class ExtensionError {
 public:
  // The variants, in this order.
  struct Client {
    zelvo_provider_types::mcp::ErrorData error;
  };
  struct ConfigError {
    std::string text;
  };
  struct SetupError {
    std::string text;
  };
  struct TaskJoinError {
    std::string failure;  // the task panicked or was cancelled
  };
  struct IoError {
    std::error_code error;
  };
  struct InitializeError {
    std::shared_ptr<const McpInitializeError> error;
  };
  struct ProcessExit {
    std::shared_ptr<const extension::ProcessExit> exit;
  };
  struct StartFailed {
    std::string text;
  };
  using Variant =
      std::variant<Client, ConfigError, SetupError, TaskJoinError, IoError, InitializeError, ProcessExit, StartFailed>;

  template <class K>
    requires std::constructible_from<Variant, K&&>
  ExtensionError(K&& kind) : v_(std::forward<K>(kind)) {}

  static ExtensionError config(std::string text) { return ExtensionError(ConfigError{std::move(text)}); }
  static ExtensionError setup(std::string text) { return ExtensionError(SetupError{std::move(text)}); }
  static ExtensionError start_failed(std::string text) { return ExtensionError(StartFailed{std::move(text)}); }
  static ExtensionError process_exit(extension::ProcessExit exit) {
    return ExtensionError(ProcessExit{std::make_shared<const extension::ProcessExit>(std::move(exit))});
  }

  const Variant& variant() const { return v_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v_);
  }
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&v_);
  }

  // "invalid config: ...", "IO error: ..." and so on; ProcessExit and StartFailed show their own text.
  std::string display() const;

 private:
  Variant v_;
};

}  // namespace zelvo::agents::extension
