#pragma once

// Starting a stdio extension: the command for the host or for a session's Docker container, and
// the start of that command as a child process with the MCP handshake over its standard streams.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo/agents/extension/child_process_transport.hpp"
#include "zelvo/agents/extension/envs.hpp"
#include "zelvo/agents/extension/malware_check.hpp"
#include "zelvo/agents/extension/mcp_connect.hpp"

namespace zelvo::agents::extension {

// "docker" "exec" "-i", then "-e" "NAME=value" for every pair of `env` (given to the program
// inside the container, not to docker), the container, the program as written and its
// arguments.
ProcessCommand docker_exec_command(const std::string& container, const std::map<std::string, std::string>& env,
                                   const std::string& program, const std::vector<std::string>& args);

// The command of a stdio extension: inside `container` through docker_exec_command (logged), or
// on the host as resolve_command_path(cmd) with `args` and `envs` added to the environment.
ProcessCommand stdio_extension_command(const std::string& cmd, const std::vector<std::string>& args,
                                       const Envs& envs, const std::optional<std::string>& container);

// Starts `command` with the extension search paths in front of its PATH (left as inherited when
// they cannot be joined) and in settings.working_dir when that is an existing directory (else the
// agent program's own, with a warning), then performs `connect` over its standard streams.
// Failures: IoError when the process cannot be started; after a failed handshake, ProcessExit
// with the error output the child left (IoError when reading it failed, TaskJoinError when the
// reading task failed). After a successful handshake the error output is only logged. No time
// limit applies to the start or the handshake.
boost::asio::awaitable<std::expected<ConnectedClient, ExtensionError>> connect_stdio(
    ProcessCommand command, ConnectionSettings settings, McpConnect connect,
    ChildProcessTransportOptions options = {});

// A stdio extension from its resolved configuration: the package malware check of its command
// line (a refusal is the start's error), then stdio_extension_command, then connect_stdio with
// `connect`.
boost::asio::awaitable<std::expected<ConnectedClient, ExtensionError>> connect_stdio_extension(
    ConnectionSettings settings, std::string cmd, std::vector<std::string> args, Envs envs,
    std::optional<std::string> container, McpConnect connect, OsvCheckOptions osv);

}  // namespace zelvo::agents::extension
