/*
 * Turns a resolved configuration into a connected client object, in stages that stop at the first
 * usable connection. Configuration checks come before any connection attempt; then
 * proactive_sign_in tries stored credentials and either connects, ends the start or leaves the way
 * open. In the last case an unauthenticated attempt follows, and a refusal there can supply the
 * challenge for one sign-in. The successful stage fills an Established, whose client and
 * authorisation move together into StreamableHttpExtensionClient, which needs both for later
 * reconnections.
 */
#include "zelvo/agents/extension/streamable_http_start.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo/agents/extension/extension_http_client.hpp"
#include "zelvo/agents/extension/start_settings.hpp"
#include "zelvo/agents/extension/streamable_http_connection.hpp"
#include "zelvo/agents/extension/streamable_http_extension_client.hpp"

namespace zelvo::agents::extension {

namespace {

constexpr std::string_view kLogTarget = "zelvo::agents::extension_manager::streamable_http";
// Must stay in lower case, because it is searched for in a lowered copy of the challenge.
constexpr std::string_view kInsufficientScope = "insufficient_scope";

using Connected = std::expected<McpClientPtr, ExtensionError>;

// The client that the start ends with, and the authorisation its connection used.
struct Established {
  McpClientPtr client;
  // Null when the connection was made without a sign-in.
  ServerAuthorization authorization;
};

// What the sign-in with stored credentials led to: a connection, a reason to go on without
// them, or the start's failure.
struct ProactiveOutcome {
  // At most one of the two fields is set. Both empty tells the caller to go on with an
  // unauthenticated attempt.
  std::optional<Established> established;
  std::optional<ExtensionError> failure;
};

boost::asio::awaitable<ProactiveOutcome> proactive_sign_in(McpSignIn& sign_in, McpCredentialStore& store,
                                                           const HttpConnectionSettings& http, spdlog::logger& log) {
  // No request has been made yet, so there is no challenge to pass on.
  auto authorization = co_await sign_in.authorize(std::nullopt, http.uri, http.name, http.oauth_client);
  if (!authorization) {
    log.warn("[OAuth:{}] Proactive refresh failed: {}, falling back to unauthenticated attempt", http.name,
             authorization.error().display());
    co_return ProactiveOutcome{};
  }
  auto connected =
      co_await connect_streamable_http_authorized(*authorization, http.uri, http.headers, http.connection_settings);
  if (connected) co_return ProactiveOutcome{Established{std::move(*connected), std::move(*authorization)}, {}};

  const auto& error = connected.error();
  // A failure that is not about authorisation, such as the HTTP client's ConfigError, ends the
  // start and leaves the stored credentials alone.
  if (!error.is<ExtensionError::InitializeError>() || !is_auth_required(error)) {
    co_return ProactiveOutcome{std::nullopt, std::move(connected.error())};
  }
  auto challenge = auth_challenge(error);
  // The comparison ignores case: a challenge with error="Insufficient_Scope" matches as well.
  if (challenge && zelvo_common::ascii_lower(*challenge).find(kInsufficientScope) != std::string::npos) {
    // Signing in again would give the same scopes; the stored credentials stay.
    co_return ProactiveOutcome{std::nullopt, std::move(connected.error())};
  }
  // Reached only when the token itself was refused. A failed clearing is logged and does not stop
  // the fallback.
  auto cleared = co_await store.clear();
  if (!cleared) log.warn("[OAuth:{}] error clearing rejected credentials: {}", http.name, cleared.error().display());
  log.warn("[OAuth:{}] Refreshed token was rejected, falling back to browser auth", http.name);
  co_return ProactiveOutcome{};
}

}  // namespace

boost::asio::awaitable<std::expected<ConnectedClient, ExtensionError>> connect_streamable_http_extension(
    config::ExtensionConfig::StreamableHttp resolved, ConnectionSettings settings) {
  auto connected = co_await connect_streamable_http_extension(std::move(resolved), std::move(settings),
                                                              default_mcp_sign_in());
  co_return connected;
}

boost::asio::awaitable<std::expected<ConnectedClient, ExtensionError>> connect_streamable_http_extension(
    config::ExtensionConfig::StreamableHttp resolved, ConnectionSettings settings, std::shared_ptr<McpSignIn> sign_in) {
  // Has to come first, as the credential store below is obtained from `sign_in`.
  if (!sign_in) sign_in = default_mcp_sign_in();
  auto oauth = oauth_client_settings(resolved.client_id, resolved.client_secret_key, resolved.scopes, resolved.envs);
  if (!oauth) co_return std::unexpected(std::move(oauth.error()));

  // The fields are copied from `resolved`, which is still read below; `http` then serves all
  // stages and finally moves into the client object.
  HttpConnectionSettings http{
      .uri = resolved.uri,
      .name = resolved.name,
      .connection_settings = std::move(settings),
      .oauth_client = std::move(*oauth),
      .headers = resolved.headers,
  };
  auto store = sign_in->credential_store(http.name);
  if (resolved.socket) {
    co_return std::unexpected(ExtensionError::config("Unix domain socket transport is not supported on this platform"));
  }
  // Built before the credentials are loaded, so unusable headers or a bad address fail the start
  // without a sign-in. Only the unauthenticated attempt uses this client; the authorised
  // connections build their own.
  auto http_client = build_extension_http_client(http.headers, http.uri);
  if (!http_client) co_return std::unexpected(std::move(http_client.error()));

  auto log = zelvo_common::log_target(kLogTarget);
  std::optional<Established> established;

  auto stored = co_await store->load();
  // A store that cannot be read counts as holding nothing.
  if (stored && *stored) {
    auto proactive = co_await proactive_sign_in(*sign_in, *store, http, *log);
    // Without a failure, `established` may still be empty, which leads into the unauthenticated
    // attempt below.
    if (proactive.failure) co_return std::unexpected(std::move(*proactive.failure));
    established = std::move(proactive.established);
  }

  if (!established) {
    auto unauthenticated =
        co_await connect_streamable_http(*http_client, http.uri, nullptr, http.connection_settings);
    if (unauthenticated) {
      established = Established{std::move(*unauthenticated), nullptr};
    } else if (!is_auth_required(unauthenticated)) {
      // Signing in would not help against such a failure, so it ends the start at once.
      co_return std::unexpected(initialize_error(std::move(unauthenticated.error())));
    } else {
      auto challenge = auth_challenge(unauthenticated.error());
      auto authorization = co_await sign_in->authorize(std::move(challenge), http.uri, http.name, http.oauth_client);
      if (!authorization) {
        log->warn("[OAuth:{}] Browser authorization flow failed: {}", http.name, authorization.error().debug());
        // The caller gets the server's original refusal, not the sign-in's error, which appears
        // only in the log. `unauthenticated` must therefore stay intact until here.
        co_return std::unexpected(initialize_error(std::move(unauthenticated.error())));
      }
      auto connected = co_await connect_streamable_http_authorized(*authorization, http.uri, http.headers,
                                                                   http.connection_settings);
      // There is no further round: a refusal of the newly obtained authorisation is the result of
      // the start.
      if (!connected) co_return std::unexpected(std::move(connected.error()));
      established = Established{std::move(*connected), std::move(*authorization)};
    }
  }

  // The client object works on the executor this coroutine runs on, so that executor must keep
  // running after the start for notifications to be forwarded.
  auto executor = co_await boost::asio::this_coro::executor;
  // The same `sign_in` goes along, so later step-up sign-ins use what the start used. `http` is
  // moved here and must not be read afterwards.
  auto client = co_await StreamableHttpExtensionClient::create(executor, std::move(established->client), std::move(http),
                                                               std::move(established->authorization),
                                                               std::move(sign_in));
  co_return ConnectedClient(std::move(client));
}

}  // namespace zelvo::agents::extension
