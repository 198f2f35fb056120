#pragma once

// The MCP servers built into the agent program, by name ("memory", ...): a process-wide table
// that the command dispatch fills once at start and the builtin transport and the extension lease
// read.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace zelvo_jsonrpc {
class Transport;
}

namespace zelvo::agents::extension {

// Starts one server on its end of an in-process connection, as a task on `executor`, and returns
// at once. The server must finish when its transport reaches the end (the client's end was
// released or closed).
using BuiltinServerSpawn =
    std::function<void(boost::asio::any_io_executor executor, std::unique_ptr<zelvo_jsonrpc::Transport> transport)>;

// Adds every entry; a name already present gets the new function.
void register_builtin_extensions(std::map<std::string, BuiltinServerSpawn> table);

// The function registered under exactly `name` (case counts).
std::optional<BuiltinServerSpawn> get_builtin_extension(std::string_view name);

// Every registered name, in no particular order.
std::vector<std::string> builtin_extension_names();

}  // namespace zelvo::agents::extension
