/*
 * Brings up the agent's HTTP server and stays in it until it ends. Options and directories come
 * first, then the factory, the secret and the allowed origins; the shared state is started before
 * the router is built, and the listening socket is opened last. Command-line values win over
 * configured ones for the certificate and key paths. Errors end the command, except a failed start
 * of the shared state, which is logged as a warning.
 */
#include "zelvo-cli/commands/serve_command.hpp"

#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "zelvo-cli/cli/serve_setup.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/acp/mcp_app_proxy/mcp_app_routes.hpp"
#include "zelvo/acp/server_factory/server_factory.hpp"
#include "zelvo/acp/transport/acp_router.hpp"
#include "zelvo/acp/transport/http_server.hpp"
#include "zelvo/config/app_dirs.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_cli {

namespace {

std::shared_ptr<spdlog::logger> cli_log() { return zelvo_common::log_target("zelvo_cli::commands::serve"); }

// The view points into the process environment rather than a copy, so it must be used before that
// variable is changed. A variable set to empty text still gives a value, unlike one that is unset.
std::optional<std::string_view> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string_view(value);
}

// Any failed read becomes none, so callers cannot tell an absent setting from one that could not
// be read as text.
std::optional<std::string> text_setting(const zelvo::config::Config& config, std::string_view name) {
  auto value = config.get_param<std::string>(name);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

boost::asio::awaitable<CliResult> serve_command(commands::Serve serve) {
  auto& config = zelvo::config::Config::global();
  auto executor = co_await boost::asio::this_coro::executor;
  auto log = cli_log();

  zelvo::acp::ServerOptions options;
  options.builtins = zelvo::acp::default_builtins(std::move(serve.builtins));
  options.additional_agent_source_roots = configured_agent_source_roots(config);
  auto config_dir = zelvo::config::resolve_app_dir(zelvo::config::AppDirKind::Config);
  if (!config_dir) co_return std::unexpected(CliError(config_dir.error()));
  options.config_dir = std::move(*config_dir);
  options.not_desktop = serve.platform != ServePlatform::Desktop;
  options.scheduler = serve.enable_scheduler;
  auto data_dir = zelvo::config::resolve_app_dir(zelvo::config::AppDirKind::Data);
  if (!data_dir) co_return std::unexpected(CliError(data_dir.error()));
  auto factory = zelvo::acp::ServerFactory::create(std::move(options), std::move(*data_dir), executor);

  auto secret = configured_secret(environment_variable("ZELVO_SERVER__SECRET_KEY"));
  // Checked ahead of the shared state and the socket, so a refused start neither launches the
  // scheduler nor opens a port.
  if (auto refusal = refuse_missing_secret(secret.has_value(), serve.dangerously_unauthenticated)) {
    co_return std::unexpected(CliError(std::move(*refusal)));
  }
  if (!secret) {
    log->warn(
        "ZELVO_SERVER__SECRET_KEY is not set and --dangerously-unauthenticated was passed; the ACP endpoint will "
        "accept unauthenticated connections");
  }
  auto origins = zelvo::acp::parse_allowed_origins(serve.allowed_origins);
  if (!origins) co_return std::unexpected(CliError(std::move(origins.error())));
  // The router needs this flag beside the token, because access_token is filled in both cases and
  // does not show whether it was configured or generated.
  const bool secret_configured = secret.has_value();
  std::string access_token = secret ? std::move(*secret) : generate_access_token();

  // Asked for now so that scheduled jobs can run before the first client connects. A failure does
  // not stop the server.
  auto shared = co_await factory->shared_state();
  if (!shared) {
    log->warn("Scheduler failed to start; scheduled jobs will not run until a client connects: {}", shared.error());
  }
  // Replaces the result with an empty one, so this coroutine does not hold on to the state for as
  // long as the server runs.
  shared = {};

  auto routes = zelvo::acp::build_acp_router(executor, factory, access_token, secret_configured, std::move(*origins),
                                             zelvo::acp::mcp_app_handlers);
  // The local inference engine is not part of this build: its chat-completions route is left out.
  log->warn("local inference is not available in this build; /v1/chat/completions is not served");

  auto cert_path = serve.tls_cert_path ? serve.tls_cert_path : text_setting(config, "ZELVO_TLS_CERT_PATH");
  auto key_path = serve.tls_key_path ? serve.tls_key_path : text_setting(config, "ZELVO_TLS_KEY_PATH");
  auto tls_setting = config.get_param<bool>("ZELVO_TLS");
  // A failed read becomes none, which keeps "not set" apart from an explicit false when tls_chosen
  // weighs the setting.
  std::optional<bool> tls_value = tls_setting ? std::optional<bool>(*tls_setting) : std::nullopt;
  auto address = listen_address(serve.host, serve.port);
  if (!address) co_return std::unexpected(CliError(std::move(address.error())));
  if (tls_chosen(serve.tls, tls_value, cert_path, key_path)) {
    co_return std::unexpected(CliError("TLS for the ACP endpoint is not available in this build"));
  }
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: ::1 is shown
  // as [::1].
  std::string shown = address->address().is_v6() ? "[" + address->address().to_string() + "]" : address->address().to_string();
  log->info("Starting ACP server on http://{}:{}", shown, address->port());

  boost::asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(address->protocol(), ec);
  // Address reuse must be set before bind to have an effect; it lets a restarted server take a
  // port whose old connections are still winding down. Each step runs only if ec is still clear,
  // so the first error is the one reported.
  if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*address, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(CliError(ec.message()));
  auto served = co_await zelvo::acp::run_http_server(std::move(acceptor), std::move(routes.router).into_handler());
  if (!served) co_return std::unexpected(CliError(std::move(served.error())));
  co_return CliResult{};
}

}  // namespace zelvo_cli
