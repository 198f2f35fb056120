/*
 * Runs an extension as a child process and speaks MCP over its standard streams. The malware check
 * comes first, then the command is built for host or container, then the child is started and the
 * handshake performed. The transport passes to the handshake, while a separate handle on the
 * child's error output stays behind to explain a failure. Errors from the individual stages are
 * mapped to different ExtensionError kinds.
 */
#include "zelvo/agents/extension/stdio_connection.hpp"

#include <spdlog/logger.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-jsonrpc/transport.hpp"
#include "zelvo/config/command_search.hpp"

namespace zelvo::agents::extension {

namespace {

spdlog::logger& logger() {
  static const auto log = zelvo_common::log_target("zelvo::agents::extension_manager::stdio");
  return *log;
}

// After a failed handshake the transport has been released and the child's group killed, so the
// error output ends at once; the limit only covers a pipe held open by something outside the group.
constexpr std::chrono::seconds kErrorOutputLimit{5};

}  // namespace

// The order matters to docker: its options must precede the container, and what follows the
// program belongs to the program. With container "c", A=1, program "srv" and argument "-v" the
// result is: docker exec -i -e A=1 c srv -v.
ProcessCommand docker_exec_command(const std::string& container, const std::map<std::string, std::string>& env,
                                   const std::string& program, const std::vector<std::string>& args) {
  // The -i keeps standard input open; without it the server could not receive requests.
  ProcessCommand command{.program = "docker", .args = {"exec", "-i"}};
  for (const auto& [name, value] : env) {
    command.args.push_back("-e");
    command.args.push_back(name + "=" + value);
  }
  command.args.push_back(container);
  command.args.push_back(program);
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

ProcessCommand stdio_extension_command(const std::string& cmd, const std::vector<std::string>& args,
                                       const Envs& envs, const std::optional<std::string>& container) {
  if (container) {
    logger().info("Starting stdio extension inside Docker container container={} cmd={}", *container, cmd);
    // The program is not resolved against the host's search paths, because it has to be found
    // inside the container.
    return docker_exec_command(*container, envs.map(), cmd, args);
  }
  return ProcessCommand{.program = config::resolve_command_path(cmd), .args = args, .env = envs.get_env()};
}

boost::asio::awaitable<std::expected<ConnectedClient, ExtensionError>> connect_stdio(
    ProcessCommand command, ConnectionSettings settings, McpConnect connect, ChildProcessTransportOptions options) {
  // Replaces a PATH already in the command's environment, including one set by the extension's own
  // variables.
  if (auto path = config::search_path_env(config::extension_search_paths())) command.env.insert_or_assign("PATH", std::move(*path));

  const auto& wd = settings.working_dir;
  std::error_code ec;
  // The error_code overload reports an unreadable path as false instead of throwing, so it ends in
  // the warning branch like a missing directory.
  if (!wd.empty() && std::filesystem::is_directory(wd, ec)) {
    logger().info("Setting MCP process working directory: {}", zelvo_common::debug_quoted(wd.string()));
    command.working_dir = wd;
  } else {
    logger().warn("Working directory doesn't exist or isn't a directory: {}", zelvo_common::debug_quoted(wd.string()));
    // Clears a directory the caller may have put into the command, so that settings.working_dir
    // alone decides.
    command.working_dir.reset();
  }

  auto started = co_await ChildProcessTransport::start(std::move(command), options);
  if (!started) co_return std::unexpected(ExtensionError(ExtensionError::IoError{started.error()}));
  std::unique_ptr<zelvo_jsonrpc::Transport> transport = std::move(*started);
  // Taken before the transport is moved into the handshake, since the error output is needed after
  // a failed handshake has released the transport. The cast holds because start produced this very
  // type.
  auto errors = static_cast<ChildProcessTransport&>(*transport).error_output();
  if (!errors) {
    co_await transport->close();
    co_return std::unexpected(ExtensionError::setup("failed to attach child process stderr"));
  }

  auto handshake = connect(std::move(transport), std::move(settings));
  auto connected = co_await std::move(handshake);
  if (connected) {
    // From here on the output no longer serves to explain a failed start, so it need not be
    // retained for the life of the server.
    errors->stop_keeping();
    co_return std::move(*connected);
  }

  auto text = co_await errors->text(kErrorOutputLimit);
  if (!text) {
    if (text.error().kind == ErrorOutput::Failure::Kind::Task) {
      co_return std::unexpected(ExtensionError(ExtensionError::TaskJoinError{text.error().task}));
    }
    co_return std::unexpected(ExtensionError(ExtensionError::IoError{text.error().error}));
  }
  // Carries both sides of the failure: what the child wrote and, as the source, the handshake
  // error.
  co_return std::unexpected(ExtensionError::process_exit(ProcessExit{
      .stderr_output = std::move(*text),
      .source = std::make_shared<const McpInitializeError>(std::move(connected.error()))}));
}

boost::asio::awaitable<std::expected<ConnectedClient, ExtensionError>> connect_stdio_extension(
    ConnectionSettings settings, std::string cmd, std::vector<std::string> args, Envs envs,
    std::optional<std::string> container, McpConnect connect, OsvCheckOptions osv) {
  // Checks the command line as configured, before docker exec is put around it, and is awaited to
  // the end before anything starts. A refusal therefore leaves no process behind.
  auto allowed = co_await osv_malware_check(cmd, args, std::move(osv));
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  auto command = stdio_extension_command(cmd, args, envs, container);
  ChildProcessTransportOptions options;
  auto connected = co_await connect_stdio(std::move(command), std::move(settings), std::move(connect), options);
  co_return connected;
}

}  // namespace zelvo::agents::extension
