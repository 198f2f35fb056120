/*
 * These tests check how a client's MCP servers are merged into a stored session, and which servers
 * pass the filter for an agent. The refresh tests seed a session in a temporary store, call
 * refresh_client_mcp_servers, and look at the record handed back, the record read from the store
 * afterwards, or both; checking both would reveal a change made only in memory. Extension lists
 * are compared as short strings, order included. The filter test needs no session and also checks
 * the log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "served_agent.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_io.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/client_mcp_servers.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/session/enabled_extensions.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo::acp {
namespace {

using acp_testing::Json;
using acp_testing::Served;
using acp_testing::SharedServices;
using boost::asio::awaitable;
using config::ExtensionConfig;
using zelvo_testing::run_io;
namespace pt = zelvo_provider_types;

// The same pair as Seed's defaults; cases that expect the configured pair to be stored compare
// against these two names.
constexpr std::string_view kDefaults = "ZELVO_PROVIDER: alpha\nZELVO_MODEL: model-a\n";

ExtensionConfig stdio_extension(std::string name, std::string cmd) {
  ExtensionConfig::Stdio stdio;
  stdio.name = std::move(name);
  stdio.cmd = std::move(cmd);
  return stdio;
}
ExtensionConfig http_extension(std::string name, std::string uri) {
  ExtensionConfig::StreamableHttp http;
  http.name = std::move(name);
  http.uri = std::move(uri);
  return http;
}
zelvo_acp::McpServer http_server(std::string name, std::string url) {
  return zelvo_acp::McpServerHttp{std::move(name), std::move(url), {}, {}};
}
zelvo_acp::McpServer stdio_server(std::string name, std::string command) {
  return zelvo_acp::McpServerStdio{std::move(name), std::move(command), {}, {}, {}};
}
zelvo_acp::McpServer sse_server(std::string name) {
  return zelvo_acp::McpServerSse{std::move(name), "http://127.0.0.1:9/sse", {}, {}};
}

// "kind:name@target" for each enabled extension, in stored order.
std::vector<std::string> listed(const session::Session& session) {
  // Only the two kinds used here have a target. Another kind would be listed with nothing after
  // the "@", so it still shows up in a comparison and is not silently lost.
  std::vector<std::string> out;
  for (const auto& extension : session::enabled_extensions_of(session)) {
    std::string target;
    if (const auto* http = std::get_if<ExtensionConfig::StreamableHttp>(&extension.variant())) target = http->uri;
    if (const auto* stdio = std::get_if<ExtensionConfig::Stdio>(&extension.variant())) target = stdio->cmd;
    out.push_back(std::string(extension.type_tag()) + ":" + extension.name() + "@" + target);
  }
  return out;
}

// By default a seed has both a provider and a model, so the step that fills in a missing one has
// nothing to do. Tests of that step set one or both to nullopt.
struct Seed {
  std::vector<ExtensionConfig> extensions;
  std::optional<std::string> provider = "alpha";
  std::optional<std::string> model = "model-a";
};

// A stored session in `dir` with the given extension list, provider and model; read back with its
// conversation, as a load reads it.
awaitable<session::Session> seeded(SharedServices& shared, std::filesystem::path dir, Seed seed) {
  auto created = co_await shared.new_session(dir);
  // The extension list is written into a copy of the session's existing data, so other entries in
  // it survive the update.
  auto data = created.extension_data;
  session::EnabledExtensionsState state{std::move(seed.extensions)};
  EXPECT_TRUE(state.to_extension_data(data).has_value());
  auto update = session::new_session_update(shared.services->store, created.id);
  update = session::session_update_extension_data(std::move(update), std::move(data));
  // A nullopt writes nothing and leaves the field as new_session made it; it does not clear a
  // value.
  if (seed.provider) update = session::session_update_provider_name(std::move(update), *seed.provider);
  if (seed.model) update = session::session_update_model_config(std::move(update), pt::bare_model_config(*seed.model));
  auto applied = co_await session::apply_session_update(std::move(update));
  EXPECT_TRUE(applied.has_value());
  // The record is read back instead of reusing `created`, which still describes the session before
  // the update.
  auto stored = co_await session::get_session(*shared.services->store, created.id, true);
  EXPECT_TRUE(stored.has_value());
  // An empty session is returned after a failed read, because the coroutine must return something
  // once the expectation has recorded the failure.
  co_return stored ? *stored : session::Session{};
}

// Reads without the conversation, which is enough for checking the directory, provider, model and
// extensions.
awaitable<session::Session> stored(SharedServices& shared, const std::string& id) {
  auto read = co_await session::get_session(*shared.services->store, id, false);
  EXPECT_TRUE(read.has_value());
  co_return read ? *read : session::Session{};
}

TEST(RefreshClientMcpServers, NothingToChangeGivesTheStoredRecordBack) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    SharedServices shared(ex, dir.path() / "data");
    Served served(ex, shared.services);
    const std::vector<zelvo_acp::McpServer> none;
    // Neither entry is due to go: one is a stdio command, the other names "localhost" and not a
    // numeric loopback address.
    Seed seed{{stdio_extension("dev", "dev-cmd"),
                                                             http_extension("named", "http://localhost:3/mcp")}};
    auto session = co_await seeded(shared, dir.path(), seed);
    auto refreshed = co_await refresh_client_mcp_servers(served.agent, session, dir.path().string(), none);
    // EXPECT is used instead of ASSERT because ASSERT leaves with a plain `return`, which a
    // coroutine does not allow. A failed expectation therefore runs on, and the result is read
    // only inside the check that it holds a value.
    EXPECT_TRUE(refreshed.has_value());
    if (refreshed) {
      // The whole record is compared, not only its extensions, so any other compared field that
      // the refresh touched would fail here.
      EXPECT_EQ(*refreshed, session);
    }
    auto after = co_await stored(shared, session.id);
    EXPECT_EQ(listed(after), (std::vector<std::string>{"stdio:dev@dev-cmd", "streamable_http:named@http://localhost:3/mcp"}));
    // Closing has to be awaited, so it is done inside the coroutine while the shared services are
    // still alive.
    co_await served.close();
  });
}

TEST(RefreshClientMcpServers, LoopbackServersOfEarlierConnectionsGiveWayToTheClientsCurrentOnes) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    SharedServices shared(ex, dir.path() / "data");
    Served served(ex, shared.services);
    const std::vector<zelvo_acp::McpServer> none;
    // Three entries have numeric loopback addresses and must go: "browser" and "old" in 127.x.x.x,
    // and "gone" at the IPv6 address ::1. The stdio entry, the "localhost" one and the remote one
    // must stay.
    Seed seed{{http_extension("browser", "http://127.0.0.1:1/mcp"), stdio_extension("dev", "dev-cmd"),
                http_extension("gone", "http://[::1]:5/mcp"), http_extension("old", "http://127.9.9.9:7/mcp"),
                http_extension("named", "http://localhost:3/mcp"), http_extension("remote", "https://tools.example/mcp")}};
    auto session = co_await seeded(shared, dir.path(), seed);
    // "browser" returns with a new port, 2 in place of 1. "tool" is listed twice to show that the
    // later entry wins.
    std::vector<zelvo_acp::McpServer> servers = {http_server("browser", "http://127.0.0.1:2/mcp"),
                                                 stdio_server("tool", "/bin/first"),
                                                 stdio_server("tool", "/bin/second")};
    auto refreshed = co_await refresh_client_mcp_servers(served.agent, session, dir.path().string(), servers);
    EXPECT_TRUE(refreshed.has_value());
    // Kept entries come first in their stored order, then the client's servers: six stored minus
    // three loopback ones leaves three, plus "browser" and the second "tool" makes five.
    const std::vector<std::string> expected = {"stdio:dev@dev-cmd", "streamable_http:named@http://localhost:3/mcp",
                                               "streamable_http:remote@https://tools.example/mcp",
                                               "streamable_http:browser@http://127.0.0.1:2/mcp", "stdio:tool@/bin/second"};
    if (refreshed) {
      EXPECT_EQ(listed(*refreshed), expected);
    }
    auto after = co_await stored(shared, session.id);
    EXPECT_EQ(listed(after), expected);
    co_await served.close();
  });
}

TEST(RefreshClientMcpServers, AClientServerReplacesAStoredEntryOfItsNameButNotOfItsKeyAlone) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    SharedServices shared(ex, dir.path() / "data");
    Served served(ex, shared.services);
    const std::vector<zelvo_acp::McpServer> none;
    Seed seed{{stdio_extension("dev-tool", "old"),
                                                             stdio_extension("other", "o")}};
    auto session = co_await seeded(shared, dir.path(), seed);
    // The name matches exactly although the kind differs, so the stdio entry is replaced by an
    // HTTP one. The new entry goes to the end, behind "other", and does not take the old position.
    std::vector<zelvo_acp::McpServer> same_name = {http_server("dev-tool", "https://tools.example/mcp")};
    auto replaced = co_await refresh_client_mcp_servers(served.agent, session, dir.path().string(), same_name);
    EXPECT_TRUE(replaced.has_value());
    if (replaced) {
      EXPECT_EQ(listed(*replaced),
                (std::vector<std::string>{"stdio:other@o", "streamable_http:dev-tool@https://tools.example/mcp"}));
    }

    // `session` still carries the list from before the first refresh, so the second one needs a
    // fresh record, read with its conversation as a load would read it.
    auto again = co_await session::get_session(*shared.services->store, session.id, true);
    // "Dev-Tool" differs from the stored "dev-tool" in case, so it does not replace it by name,
    // yet both give the same key. The selection would then hold that key twice and is refused as
    // an internal error.
    std::vector<zelvo_acp::McpServer> same_key = {stdio_server("Dev-Tool", "/bin/t")};
    auto refused = co_await refresh_client_mcp_servers(served.agent, *again, dir.path().string(), same_key);
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error().code, -32603);
      EXPECT_EQ(refused.error().data,
                Json("Failed to refresh the client's MCP servers: extension 'Dev-Tool' appears twice in the selection"));
    }
    co_await served.close();
  });
}

TEST(RefreshClientMcpServers, AnSseServerIsRefusedBeforeAnythingIsWritten) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    SharedServices shared(ex, dir.path() / "data");
    Served served(ex, shared.services);
    const std::vector<zelvo_acp::McpServer> none;
    Seed seed{{http_extension("browser", "http://127.0.0.1:1/mcp")}};
    auto session = co_await seeded(shared, dir.path(), seed);
    // A different, existing directory is passed along with the bad server, so the call has two
    // changes it could have stored before refusing.
    std::filesystem::create_directories(dir.path() / "elsewhere");
    std::vector<zelvo_acp::McpServer> servers = {sse_server("events")};
    auto refused = co_await refresh_client_mcp_servers(served.agent, session, (dir.path() / "elsewhere").string(),
                                                       servers);
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      // An unsupported transport is the client's mistake, so the code is invalid params (-32602)
      // and not the internal error used for a failed refresh.
      EXPECT_EQ(refused.error().code, -32602);
      EXPECT_EQ(refused.error().data, Json("SSE is unsupported, migrate to streamable_http"));
    }
    auto after = co_await stored(shared, session.id);
    // Both possible writes are ruled out: the directory is still the first one, and the loopback
    // entry, which an accepted refresh would have dropped, is still listed.
    EXPECT_EQ(after.working_dir, dir.path());
    EXPECT_EQ(listed(after), (std::vector<std::string>{"streamable_http:browser@http://127.0.0.1:1/mcp"}));
    co_await served.close();
  });
}

TEST(RefreshClientMcpServers, ANewWorkingDirectoryIsStoredAndTheRecordReadAgain) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    SharedServices shared(ex, dir.path() / "data");
    Served served(ex, shared.services);
    const std::vector<zelvo_acp::McpServer> none;
    Seed seed{};
    auto session = co_await seeded(shared, dir.path(), seed);
    const auto moved = dir.path() / "moved";
    // The directory is created first, so the test covers a move to an existing path.
    std::filesystem::create_directories(moved);
    auto refreshed = co_await refresh_client_mcp_servers(served.agent, session, moved.string(), none);
    EXPECT_TRUE(refreshed.has_value());
    if (refreshed) {
      // The returned record must already show the new directory; `session`, passed in with the old
      // one, would not.
      EXPECT_EQ(refreshed->working_dir, moved);
    }
    auto after = co_await stored(shared, session.id);
    EXPECT_EQ(after.working_dir, moved);
    co_await served.close();
  });
}

// One row of the table: a configuration, the session as stored, and the outcome. The error text
// doubles as the switch between the failing and the succeeding checks.
struct DefaultsCase {
  std::string label;
  std::string_view yaml;
  Seed seed;
  std::optional<std::string> error;  // the internal error's data; none: the defaults are stored
};

// The case comes by pointer, so it must outlive the coroutine; the table that holds it lives for
// the whole test.
awaitable<void> defaults_case(boost::asio::any_io_executor ex, std::filesystem::path dir, const DefaultsCase* c) {
  SharedServices shared(ex, dir / "data");
  // The configuration is written before the agent is served and before the refresh that looks the
  // defaults up.
  shared.sandbox.write_config(c->yaml);
  Served served(ex, shared.services);
  const std::vector<zelvo_acp::McpServer> none;
  auto session = co_await seeded(shared, dir, c->seed);
  auto refreshed = co_await refresh_client_mcp_servers(served.agent, session, dir.string(), none);
  auto after = co_await stored(shared, session.id);
  if (c->error) {
    EXPECT_FALSE(refreshed.has_value());
    if (!refreshed) {
      EXPECT_EQ(refreshed.error().code, -32603);
      EXPECT_EQ(refreshed.error().data, Json(*c->error));
    }
    // A failed lookup must leave the stored provider alone: "beta" stays "beta", and a session
    // without one still has none.
    EXPECT_EQ(after.provider_name, c->seed.provider);
  } else {
    EXPECT_TRUE(refreshed.has_value());
    EXPECT_EQ(after.provider_name, "alpha");
    // The settings are tested before the name is read, since a case may start without any.
    EXPECT_TRUE(after.model_config && after.model_config->model_name == "model-a");
    if (refreshed) {
      EXPECT_EQ(refreshed->provider_name, "alpha");
    }
  }
  co_await served.close();
}

TEST(RefreshClientMcpServersDefaults, ASessionWithoutProviderOrModelTakesTheConfiguredPair) {
  // Provider and model are taken as a pair. "beta" without a model becomes alpha with model-a, not
  // beta with model-a. In the same way a stored "model-b" without a provider does not make up for
  // a missing default model, so the last case fails on ZELVO_MODEL.
  const std::vector<DefaultsCase> cases = {
      {"provider without model settings: both replaced", kDefaults, Seed{{}, "beta", std::nullopt}, std::nullopt},
      {"neither", kDefaults, Seed{{}, std::nullopt, std::nullopt}, std::nullopt},
      {"no default provider", "ZELVO_MODEL: model-a\n", Seed{{}, "beta", std::nullopt},
       "Failed to resolve provider: Configuration value not found: ZELVO_PROVIDER"},
      {"no default model", "ZELVO_PROVIDER: alpha\n", Seed{{}, std::nullopt, "model-b"},
       "Failed to resolve model: Configuration value not found: ZELVO_MODEL"},
  };
  for (const auto& c : cases) {
    // The label is added to a failure's output, as the expectations sit in a shared function and
    // their own lines do not tell the cases apart.
    SCOPED_TRACE(c.label);
    // Each case gets its own directory, so no stored session or configuration carries over from
    // the one before.
    zelvo_testing::TempDir dir;
    run_io([&](boost::asio::any_io_executor ex) { return defaults_case(ex, dir.path(), &c); });
  }
}

TEST(FilterMcpServersForAgent, KeepsStdioAlwaysHttpWithTheCapabilityAndSseNever) {
  // The capture must exist before the first filter call, and its level must be debug, or the skip
  // messages would be missed.
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::acp::provider"), spdlog::level::debug);
  const std::vector<zelvo_acp::McpServer> mixed = {stdio_server("local", "/bin/l"), http_server("web", "http://h/mcp"),
                                                   sse_server("events")};
  std::vector<bool> with_http;
  std::vector<bool> without_http;
  for (const auto& server : mixed) with_http.push_back(filter_mcp_servers_for_agent(true, server));
  // This is checked between the two passes: with the capability present only the SSE server is
  // skipped, so exactly one line exists so far.
  EXPECT_EQ(log.at("debug"), std::vector<std::string>{"skipping SSE server, unsupported name=events"});
  for (const auto& server : mixed) without_http.push_back(filter_mcp_servers_for_agent(false, server));
  EXPECT_EQ(with_http, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(without_http, (std::vector<bool>{true, false, false}));
  // The capture is not emptied between passes. The first line is left from the pass with HTTP, and
  // the other two come from the pass without it, in the order of the servers.
  EXPECT_EQ(log.at("debug"), (std::vector<std::string>{"skipping SSE server, unsupported name=events",
                                                       "skipping HTTP server, agent lacks capability name=web",
                                                       "skipping SSE server, unsupported name=events"}));
}

}  // namespace
}  // namespace zelvo::acp
