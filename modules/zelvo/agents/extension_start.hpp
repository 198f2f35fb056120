#pragma once

// The start of one extension of a session: its configuration resolved (secrets merged, references
// substituted), then, by its type, a child process over standard streams (on the host or in the
// session's container), a built-in server, an in-process platform extension, or a remote server
// over streamable HTTP. The outcome is a started extension, a declined platform start, or the
// error that stopped it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "zelvo/agents/extension/start_records.hpp"
#include "zelvo/agents/extension_manager.hpp"

namespace zelvo::agents {

// What a transport hands the MCP client for a start of `manager`: the profile's name and
// details, the time-out (effective_timeout of `configured`), the working directory, the
// manager's action-required service and the start's cell.
extension::ConnectionSettings build_connection_settings(const ExtensionManager& manager, const ClientProfile& profile,
                                                        extension::StartCell start_cell,
                                                        std::optional<std::uint64_t> configured_timeout,
                                                        std::filesystem::path working_dir);

// Runs one start to its outcome. The configuration store is the manager's, else the process-wide
// one.
boost::asio::awaitable<extension::StartOutcome> start_extension(ExtensionStartRequest request);

// start_extension as a manager's starter.
ExtensionStarter default_extension_starter();

}  // namespace zelvo::agents
