/*
 * Runs the agent for one client over the process's own standard streams. Both application
 * directories are resolved first, then the server options are filled, the two descriptors are
 * duplicated and wrapped for asynchronous use, and the transport built on them goes to a new
 * server factory. A step that fails ends the coroutine with its error before the next one begins.
 */
#include "zelvo-cli/commands/acp_command.hpp"

#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include "zelvo-cli/cli/serve_setup.hpp"
#include "zelvo-jsonrpc/stream_transport.hpp"
#include "zelvo/acp/server_factory/server_factory.hpp"
#include "zelvo/config/app_dirs.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_cli {

namespace {

using boost::asio::posix::stream_descriptor;

std::expected<stream_descriptor, std::string> stream_of(const boost::asio::any_io_executor& executor, int fd,
                                                        std::string_view name) {
  // The stream closes the descriptor it holds when it is destroyed. Working on a duplicate leaves
  // descriptor 0 or 1 itself open.
  int own = ::dup(fd);
  if (own < 0) return std::unexpected("cannot use standard " + std::string(name));
  stream_descriptor stream(executor);
  boost::system::error_code ec;
  stream.assign(own, ec);
  // After a failed assign the stream does not own the duplicate, so it is closed here or it would
  // leak. On Linux, input redirected from a regular file ends here, because epoll refuses such
  // files.
  if (ec) {
    ::close(own);
    return std::unexpected("standard " + std::string(name) + " must be a pipe, socket or terminal: " + ec.message());
  }
  return stream;
}

}  // namespace

boost::asio::awaitable<CliResult> acp_command(commands::Acp acp) {
  auto& config = zelvo::config::Config::global();
  auto config_dir = zelvo::config::resolve_app_dir(zelvo::config::AppDirKind::Config);
  if (!config_dir) co_return std::unexpected(CliError(config_dir.error()));
  auto data_dir = zelvo::config::resolve_app_dir(zelvo::config::AppDirKind::Data);
  if (!data_dir) co_return std::unexpected(CliError(data_dir.error()));

  zelvo::acp::ServerOptions options;
  options.builtins = zelvo::acp::default_builtins(std::move(acp.builtins));
  options.config_dir = std::move(*config_dir);
  options.additional_agent_source_roots = configured_agent_source_roots(config);
  options.not_desktop = true;
  options.scheduler = acp.enable_scheduler;

  auto executor = co_await boost::asio::this_coro::executor;
  auto in = stream_of(executor, STDIN_FILENO, "input");
  if (!in) co_return std::unexpected(CliError(in.error()));
  auto out = stream_of(executor, STDOUT_FILENO, "output");
  if (!out) co_return std::unexpected(CliError(out.error()));
  // Both streams move into the transport, which from here on decides how long the duplicates stay
  // open.
  auto transport = zelvo_jsonrpc::make_stream_transport(std::move(*in), std::move(*out));

  auto factory = zelvo::acp::ServerFactory::create(std::move(options), std::move(*data_dir), executor);
  auto served = co_await factory->create_agent(std::move(transport));
  if (!served) co_return std::unexpected(CliError(served.error()));
  co_return CliResult{};
}

}  // namespace zelvo_cli
