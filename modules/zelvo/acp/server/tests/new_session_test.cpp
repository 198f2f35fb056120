/*
 * Exercises how a new ACP session gets its extensions, provider, model, name, project and tags,
 * from single conversion functions up to the full "session/new" call. The first group of tests
 * calls the composition and parsing functions directly with a throwaway configuration and checks
 * the resulting list or error. The later tests build a World, which has its own data directory and
 * a provider that can be looked up but not started, then put a Served agent on top of its
 * services. Configuration has to be written before the agent is asked to configure a session, and
 * each of these coroutines closes the agent as its last step. Results are read back from the
 * session store, not only from the returned value.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "served_agent.hpp"
#include "zelvo-common/log.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_io.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/acp/server/new_session/extension_set.hpp"
#include "zelvo/acp/server/new_session/new_session_setup.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/session/enabled_extensions.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_listing.hpp"

namespace zelvo::acp {
namespace {

using acp_testing::EmptyPlatformRegistry;
using acp_testing::Json;
using acp_testing::Served;
using acp_testing::SharedServices;
using boost::asio::awaitable;
using config::ExtensionConfig;
using zelvo_testing::run_io;

// Flattens the stored state into "type:name" strings in stored order, so one vector comparison
// checks kind, name and position together, for example "stdio:tool". If the state is absent it
// records a test failure and returns an empty vector, so a case that expects an empty set still
// fails when nothing was written.
std::vector<std::string> names_of(const session::ExtensionData& data) {
  std::vector<std::string> names;
  auto state = session::EnabledExtensionsState::from_extension_data(data);
  EXPECT_TRUE(state.has_value());
  if (state) {
    for (const auto& extension : state->extensions) names.push_back(std::string(extension.type_tag()) + ":" + extension.name());
  }
  return names;
}

// The conversion test compares against this command, argument and TOKEN_FILE entry literally, so
// changing them here means changing them there.
zelvo_acp::McpServer stdio_server(std::string name) {
  return zelvo_acp::McpServerStdio{std::move(name), "/usr/bin/tool", {"--serve"}, {{"TOKEN_FILE", "/tmp/t", {}}}, {}};
}
zelvo_acp::McpServer http_server(std::string name) {
  return zelvo_acp::McpServerHttp{std::move(name), "http://127.0.0.1:9/mcp", {{"X-Key", "k", {}}}, {}};
}

// Sets only the name and command, which is enough for the recipe cases because they compare just
// type and name. The return converts the Stdio alternative into the ExtensionConfig wrapper.
ExtensionConfig stdio_extension(std::string name, std::string cmd) {
  ExtensionConfig::Stdio stdio;
  stdio.name = std::move(name);
  stdio.cmd = std::move(cmd);
  return stdio;
}

// Two entries are on and two are off. "developer" shares its name with a built-in default, which
// makes the replacement visible, "memory" turns a default off, and "idle" must not show up in any
// expected list.
constexpr std::string_view kConfiguredExtensions = R"(extensions:
  memory:
    enabled: false
    type: builtin
    name: memory
  developer:
    enabled: true
    type: stdio
    name: developer
    cmd: my-developer
    args: []
  helper:
    enabled: true
    type: stdio
    name: helper
    cmd: helper
    args: []
  idle:
    enabled: false
    type: stdio
    name: idle
    cmd: idle
    args: []
)";

// One row of the composition table. A row expects either a list or an error: when expected_error
// is not null, expected is left empty and is not looked at.
struct CompositionCase {
  std::string label;
  // The first list holds the defaults, which the configuration may disable or replace. The second
  // holds explicitly requested built-ins, which a disabled entry does not remove.
  BuiltinSelection builtins;
  // Empty means that no configuration is written for the case.
  std::string_view yaml;
  std::vector<zelvo_acp::McpServer> servers;
  Json client_list;  // null: the client gave none
  // nullopt means there is no recipe. A recipe with extensions takes precedence over the client's
  // list.
  std::optional<std::vector<ExtensionConfig>> recipe;
  std::vector<std::string> expected;
  Json expected_error;  // the error's data when the composition fails
};

// The rows pin down the precedence of the sources. A recipe's extensions win over the client's
// list, the configured entries and the client's servers, but the default built-ins stay in front
// of them. Without a recipe, the client's list replaces everything else, including requested
// built-ins. With neither, the order is built-ins, then enabled configured entries, then the
// client's servers.
TEST(NewSessionExtensionSet, ComposesTheSetFromItsSources) {
  // Whether a built-in name becomes a platform or a builtin extension depends on the registry, and
  // the expected labels below all say "builtin".
  EmptyPlatformRegistry no_platform_extensions;
  // Builds a server record without a "type" key. Such a record is read as a child process, while
  // the HTTP and SSE records further down state their type.
  const auto child = [](std::string name, std::string command, Json env = Json::array()) {
    return Json{{"name", std::move(name)}, {"command", std::move(command)}, {"args", Json::array()}, {"env", std::move(env)}};
  };
  // "alpha" appears first as a built-in and last as a child process. The later record wins both
  // content and position, so the three records become "stdio:beta", "stdio:alpha".
  const Json duplicate_list = Json::array({
      {{"type", "builtin"}, {"name", "alpha"}},
      {{"type", "mcp"}, {"server", child("beta", "b")}},
      {{"type", "mcp"}, {"server", child("alpha", "a2")}},
  });
  const Json inline_env = Json::array(
      {{{"type", "mcp"}, {"server", child("leaky", "l", Json::array({{{"name", "API_TOKEN"}, {"value", "secret"}}}))}}});
  // Names the secret in envKeys and leaves env empty, the counterpart to the list above that
  // carries the value inline and is refused.
  const Json key_only =
      Json::array({{{"type", "mcp"}, {"server", child("sealed", "s")}, {"envKeys", Json::array({"API_TOKEN"})}}});
  const Json sse_record = Json::array({{{"type", "mcp"},
                                        {"server",
                                         {{"type", "sse"},
                                          {"name", "events"},
                                          {"url", "http://127.0.0.1:9/sse"},
                                          {"headers", Json::array()}}}}});
  // Scopes belong to OAuth, which is accepted only for streamable HTTP servers, so placing them
  // beside a command has to fail.
  const Json oauth_on_child =
      Json::array({{{"type", "mcp"}, {"server", child("local", "l")}, {"scopes", Json::array({"read"})}}});
  const Json http_record = Json::array({{{"type", "builtin"}, {"name", "memory"}, {"timeout", 5u}},
                                        {{"type", "mcp"},
                                         {"server",
                                          {{"type", "http"},
                                           {"name", "browser"},
                                           {"url", "http://127.0.0.1:9/mcp"},
                                           {"headers", Json::array()}}}}});
  const std::vector<CompositionCase> cases = {
      {"defaults without configuration", {{"developer"}, {}}, "", {}, nullptr, std::nullopt, {"builtin:developer"}, nullptr},
      {"a default the configuration disables is left out and a configured one replaces a default at the end",
       {{"memory", "developer", "todo_list"}, {}}, kConfiguredExtensions, {}, nullptr, std::nullopt,
       {"builtin:todo_list", "stdio:developer", "stdio:helper"}, nullptr},
      {"requested built-ins are added whatever the configuration says", {{}, {"memory", "memory"}},
       kConfiguredExtensions, {}, nullptr, std::nullopt, {"builtin:memory", "stdio:developer", "stdio:helper"}, nullptr},
      {"the client's servers come last, stdio and streamable http", {{"developer"}, {}}, "",
       {stdio_server("tool"), http_server("browser")}, nullptr, std::nullopt,
       {"builtin:developer", "stdio:tool", "streamable_http:browser"}, nullptr},
      {"a recipe's extensions replace configured ones and the client's servers", {{"developer"}, {}},
       kConfiguredExtensions, {http_server("browser")}, duplicate_list,
       std::vector<ExtensionConfig>{stdio_extension("recipe-tool", "r")},
       {"builtin:developer", "stdio:recipe-tool"}, nullptr},
      {"the client's list alone, a repeated name at its last place", {{"developer"}, {"memory"}},
       kConfiguredExtensions, {http_server("browser")}, duplicate_list, std::nullopt,
       {"stdio:beta", "stdio:alpha"}, nullptr},
      {"an empty client list gives an empty set", {{"developer"}, {}}, "", {}, Json::array(), std::nullopt, {},
       nullptr},
      {"client records with secret keys pass", {{}, {}}, "", {}, key_only, std::nullopt, {"stdio:sealed"}, nullptr},
      {"inline environment values are refused", {{"developer"}, {}}, "", {}, inline_env, std::nullopt, {},
       "extension env values must be passed via envKeys referencing stored secrets, not inline env"},
      {"a recipe with extensions leaves the client's records unconverted", {{}, {}}, "", {}, inline_env,
       std::vector<ExtensionConfig>{stdio_extension("recipe-tool", "r")}, {"stdio:recipe-tool"}, nullptr},
      {"client records of every kind", {{"developer"}, {}}, "", {}, http_record, std::nullopt,
       {"builtin:memory", "streamable_http:browser"}, nullptr},
      {"an SSE record in the client's list is refused", {{}, {}}, "", {}, sse_record, std::nullopt, {},
       "SSE is unsupported, migrate to streamable_http"},
      {"OAuth settings beside a child process are refused", {{}, {}}, "", {}, oauth_on_child, std::nullopt, {},
       "OAuth client fields are only supported for streamable_http MCP extensions"},
      {"an SSE server refuses the whole set", {{"developer"}, {}}, "",
       {stdio_server("tool"), zelvo_acp::McpServerSse{"events", "http://127.0.0.1:9/sse", {}, {}}}, nullptr,
       std::nullopt, {}, "SSE is unsupported, migrate to streamable_http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new sandbox per row keeps one row's configuration from being seen by the next.
    test_support::SettingsSandbox sandbox;
    if (!c.yaml.empty()) sandbox.write_config(c.yaml);
    // meta stays empty when the client gave no list, which differs from an empty array: the first
    // falls back to the other sources, the second asks for no extensions.
    std::optional<Json> meta;
    if (!c.client_list.is_null()) meta = Json{{"enabledExtensions", c.client_list}};
    // Reading must succeed even in the rows that expect an error. Inline env values, SSE and
    // misplaced OAuth fields are refused only when the records are converted during composition,
    // which is why a recipe can bypass an otherwise refused list.
    auto records = enabled_extensions_from_meta(meta);
    ASSERT_TRUE(records.has_value()) << records.error().data->dump();
    session::ExtensionData data;
    // An unrelated entry that has to survive, since composition may change only its own part of
    // the extension data.
    data["other.v0"] = Json{{"kept", true}};
    auto composed = init_session_extensions(c.builtins, sandbox.config(), data, c.servers, *records, c.recipe);
    if (!c.expected_error.is_null()) {
      ASSERT_FALSE(composed.has_value());
      // -32602 is the JSON-RPC code for invalid params.
      EXPECT_EQ(composed.error().code, -32602);
      EXPECT_EQ(composed.error().data, c.expected_error);
      // Skips the checks below, which dereference a result that a failing row does not have.
      continue;
    }
    ASSERT_TRUE(composed.has_value()) << composed.error().data->dump();
    EXPECT_EQ(names_of(*composed), c.expected);
    EXPECT_EQ(composed->at("other.v0"), (Json{{"kept", true}}));
  }
}

TEST(NewSessionExtensionSet, ConvertsTheClientsServersWithTheirSettings) {
  // The timeout travels in the server's metadata and must arrive as the extension's own timeout of
  // 30.
  zelvo_acp::McpServerHttp http{"browser", "http://127.0.0.1:9/mcp", {{"X-Key", "k", {}}}, Json{{"timeout", 30}}};
  auto converted = client_mcp_servers_to_extensions({stdio_server("tool"), http});
  ASSERT_TRUE(converted.has_value());
  ASSERT_EQ(converted->size(), 2u);
  // The order of the servers is kept, so index 0 is the child process. std::get throws if the
  // conversion chose another alternative, which also fails the test.
  const auto& stdio = std::get<ExtensionConfig::Stdio>((*converted)[0].variant());
  EXPECT_EQ(stdio.cmd, "/usr/bin/tool");
  EXPECT_EQ(stdio.args, std::vector<std::string>{"--serve"});
  // The list of name and value entries becomes a map.
  EXPECT_EQ(stdio.envs, (config::TextMap{{"TOKEN_FILE", "/tmp/t"}}));
  const auto& remote = std::get<ExtensionConfig::StreamableHttp>((*converted)[1].variant());
  EXPECT_EQ(remote.uri, "http://127.0.0.1:9/mcp");
  EXPECT_EQ(remote.headers, (config::TextMap{{"X-Key", "k"}}));
  EXPECT_EQ(remote.timeout, 30u);
}

// One bad element refuses the whole list: the fourth case starts with a valid record and still
// fails. The messages are compared in full, so rewording one in the reader breaks this test.
TEST(NewSessionExtensionSet, RefusesAnEnabledListThatDoesNotRead) {
  struct Case {
    Json list;
    std::string error;
  };
  // Records may also be written as arrays, tag first and fields by position. In the fourth case
  // ["builtin"] has nothing after its tag, which gives "length 0" against the 6 elements expected.
  const std::vector<Case> cases = {
      {Json("developer"), R"(enabledExtensions: invalid type: string "developer", expected a sequence)"},
      {Json::array({Json{{"type", "nonsense"}, {"name", "x"}}}),
       "enabledExtensions: unknown variant `nonsense`, expected one of `builtin`, `platform`, `mcp`"},
      // The agent's own configuration form is not a client record.
      {Json::array({Json{{"type", "stdio"}, {"name", "x"}, {"cmd", "x"}, {"args", Json::array()}}}),
       "enabledExtensions: unknown variant `stdio`, expected one of `builtin`, `platform`, `mcp`"},
      {Json::array({Json{{"type", "builtin"}, {"name", "a"}}, Json::array({"builtin"})}),
       "enabledExtensions: invalid length 0, expected struct variant ZelvoExtension::Builtin with 6 elements"},
      {Json::array({Json{{"type", "mcp"}, {"envKeys", Json::array()}}}), "enabledExtensions: missing field `server`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list.dump());
    auto records = enabled_extensions_from_meta(Json{{"enabledExtensions", c.list}});
    ASSERT_FALSE(records.has_value());
    EXPECT_EQ(records.error().code, -32602);
    EXPECT_EQ(records.error().data, Json(c.error));
  }
  // An explicit null counts as no list: the read succeeds and the optional inside it is empty.
  auto absent = enabled_extensions_from_meta(Json{{"enabledExtensions", nullptr}});
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  auto read = enabled_extensions_from_meta(
      Json{{"enabledExtensions", Json::array({Json::array({"platform", "todo"}), Json{{"type", "builtin"}, {"name", "b"}}})}});
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value());
  // The first dereference unwraps the result, the second the optional list.
  EXPECT_EQ(**read, (std::vector<ClientExtensionRecord>{config::ZelvoExtension::Platform{.name = "todo"},
                                                        config::ZelvoExtension::Builtin{.name = "b"}}));
}

TEST(NewSessionExtensionSet, BuiltinsArePlatformExtensionsWhenTheRegistryKnowsThem) {
  config::PlatformExtensionRegistry registry;
  registry.add({"todo", "todo", "To-do", "Keeps a to-do list"});
  auto platform = builtin_extension_config("todo", registry);
  ASSERT_TRUE(platform.is<ExtensionConfig::Platform>());
  const auto& p = std::get<ExtensionConfig::Platform>(platform.variant());
  EXPECT_EQ(p.display_name, "To-do");
  EXPECT_EQ(p.description, "Keeps a to-do list");
  EXPECT_EQ(p.bundled, true);
  EXPECT_TRUE(p.available_tools.empty());
  // The registry does not know "memory", so it falls back to the builtin form, with its own name
  // as the display name and no timeout.
  auto builtin = builtin_extension_config("memory", registry);
  ASSERT_TRUE(builtin.is<ExtensionConfig::Builtin>());
  const auto& b = std::get<ExtensionConfig::Builtin>(builtin.variant());
  EXPECT_EQ(b.display_name, "memory");
  EXPECT_EQ(b.bundled, true);
  EXPECT_FALSE(b.timeout.has_value());
}

TEST(NewSessionExtensionSet, ConfiguredFlagByNameThenByKey) {
  test_support::SettingsSandbox sandbox;
  sandbox.write_config(R"(extensions:
  mytool:
    enabled: false
    type: stdio
    name: Other Name
    cmd: t
    args: []
  exact:
    enabled: true
    type: stdio
    name: My Tool
    cmd: t
    args: []
)");
  // The entry "exact" carries this very name and is enabled. Had the key been tried first,
  // "mytool" could have answered false, so true shows that names are looked at before keys.
  EXPECT_EQ(configured_extension_enabled(sandbox.config(), "My Tool"), true);
  // No entry is named "my tool"; the entry under its key "mytool" answers.
  EXPECT_EQ(configured_extension_enabled(sandbox.config(), "my tool"), false);
  // nullopt keeps "not configured" apart from "configured but off". An empty optional does not
  // compare equal to false.
  EXPECT_EQ(configured_extension_enabled(sandbox.config(), "unknown"), std::nullopt);
}

// Lets the tests resolve a provider by name without running a real one. Anything that goes on to
// create the provider gets this error.
providers::ProviderCreation cannot_start() { co_return std::unexpected(std::string("cannot start the provider")); }

// Shared services whose registry knows the provider "alpha".
struct World {
  // Must stay declared before shared: members are initialised in declaration order and the
  // constructor takes dir.path() for the services. Destruction runs in reverse, so World releases
  // its hold on the services before the directory goes.
  zelvo_testing::TempDir dir;
  std::shared_ptr<SharedServices> shared;
  std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>();

  // Replaces the services' provider manager with one that uses this registry along with the same
  // store and sandbox configuration, so "alpha" is known and a configuration written later through
  // the sandbox is the one consulted. Build the Served agent only after this has run.
  explicit World(const boost::asio::any_io_executor& ex)
      : shared(std::make_shared<SharedServices>(ex, dir.path() / "data")) {
    providers::ProviderRegistryEntry alpha;
    alpha.metadata.name = "alpha";
    alpha.constructor = [](auto&&...) { return cannot_start(); };
    registry->insert_entry(std::move(alpha));
    shared->services->provider_manager =
        std::make_shared<agents::ProviderManager>(shared->services->store, shared->sandbox.config(), registry);
  }
  session::SessionStore& store() { return *shared->services->store; }

  // A failed listing returns 0, but the expectation has already marked the test as failed, so it
  // cannot pass for an empty store.
  awaitable<std::size_t> session_count() {
    session::SessionListQuery every;
    auto listed = co_await session::store_list_sessions(store(), every);
    EXPECT_TRUE(listed.has_value());
    co_return listed ? listed->size() : 0;
  }
};

// Names both provider and model. The failure table drops one of the two at a time to reach each
// "not found" message.
constexpr std::string_view kConfiguredProvider = "ZELVO_PROVIDER: alpha\nZELVO_MODEL: model-a\n";

TEST(ConfigureNewSession, StoresProviderModelExtensionsProjectTitleAndTags) {
  EmptyPlatformRegistry no_platform_extensions;
  // The body is a coroutine, and gtest's ASSERT macros leave with a plain return, which a
  // coroutine does not allow. Hence EXPECT followed by an if before each dereference, which also
  // means a failed check still reaches close() at the end.
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    w.shared->sandbox.write_config(kConfiguredProvider);
    Served served(ex, w.shared->services);
    auto created = co_await w.shared->new_session(w.dir.path());
    std::string id = created.id;

    zelvo_acp::NewSessionRequest request;
    request.cwd = w.dir.path().string();
    request.mcp_servers = {http_server("browser")};
    // Only the provider is given explicitly. The model still comes from the configuration, so
    // "model-a" is expected below.
    request.meta = Json{{"provider", "alpha"}};
    NewSessionSettings settings;
    settings.project_id = "project-7";
    settings.title = "Release notes";
    settings.tags = {{"team", "core"}, {"kind", "notes"}};
    zelvo_jsonrpc::ConnectionContext no_connection;
    auto configured = co_await configure_new_session(served.agent, no_connection, created, request, settings);
    EXPECT_TRUE(configured.has_value()) << (configured ? "" : configured.error().data->dump());

    // Reads the row back from the store, so the checks cover what was saved and not just what the
    // call reported.
    auto stored = co_await session::get_session(w.store(), id, false);
    EXPECT_TRUE(stored.has_value());
    if (stored) {
      EXPECT_EQ(stored->provider_name, "alpha");
      EXPECT_TRUE(stored->model_config.has_value());
      if (stored->model_config) {
        EXPECT_EQ(stored->model_config->model_name, "model-a");
      }
      EXPECT_EQ(names_of(stored->extension_data), std::vector<std::string>{"streamable_http:browser"});
      EXPECT_EQ(stored->project_id, "project-7");
      EXPECT_EQ(stored->name, "Release notes");
      // A title given at creation counts as chosen by the user. The next test checks that the
      // default "New Chat" leaves this flag off.
      EXPECT_TRUE(stored->user_set_name);
    }
    session::SessionListQuery tagged;
    // The tags are checked through the listing filter: the session has to be found when both are
    // asked for.
    tagged.tags = {{"team", "core"}, {"kind", "notes"}};
    auto listed = co_await session::store_list_sessions(w.store(), tagged);
    EXPECT_TRUE(listed && listed->size() == 1u);
    co_await served.close();
  });
}

// The counterpart to the test above: with no metadata and empty settings, the provider comes from
// the configuration and the optional fields keep their defaults.
TEST(ConfigureNewSession, WithoutMetaTheConfiguredProviderAndNoNameOrProject) {
  EmptyPlatformRegistry no_platform_extensions;
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    w.shared->sandbox.write_config(kConfiguredProvider);
    Served served(ex, w.shared->services);
    auto created = co_await w.shared->new_session(w.dir.path());
    zelvo_acp::NewSessionRequest request;
    request.cwd = w.dir.path().string();
    NewSessionSettings settings;
    zelvo_jsonrpc::ConnectionContext no_connection;
    auto configured = co_await configure_new_session(served.agent, no_connection, created, request, settings);
    EXPECT_TRUE(configured.has_value());
    auto stored = co_await session::get_session(w.store(), created.id, false);
    EXPECT_TRUE(stored.has_value());
    if (stored) {
      EXPECT_EQ(stored->provider_name, "alpha");
      EXPECT_EQ(stored->name, "New Chat");
      EXPECT_FALSE(stored->user_set_name);
      EXPECT_FALSE(stored->project_id.has_value());
      // The fixture's server has no built-ins: an empty list, but a written one.
      EXPECT_TRUE(names_of(stored->extension_data).empty());
      EXPECT_TRUE(stored->extension_data.contains("enabled_extensions.v0"));
    }
    co_await served.close();
  });
}

// One request that has to fail, with the exact code and data of the answer.
struct FailureCase {
  std::string label;
  std::string_view yaml;
  Json params;  // cwd and, when missing, mcpServers are added
  int code;
  Json data;
};

// The case comes in as a pointer argument. Coroutine parameters are copied into the coroutine's
// frame, so the pointer survives suspension, but the row it points to has to outlive the
// coroutine.
awaitable<void> answer_failure_case(boost::asio::any_io_executor ex, const FailureCase* failure);

TEST(NewSessionWork, FailuresAfterTheRowWasCreatedDeleteItAgain) {
  // The codes separate who has to act: -32602 where the request itself is wrong, -32603, the
  // JSON-RPC internal error, where the configuration lacks a provider or model.
  const std::vector<FailureCase> cases = {
      {"unknown explicit provider", kConfiguredProvider, Json{{"_meta", {{"provider", "x"}}}}, -32602,
       "Unknown provider: x"},
      {"no provider configured", "ZELVO_MODEL: model-a\n", Json::object(), -32603,
       "Failed to resolve provider and model: Configuration value not found: ZELVO_PROVIDER"},
      {"no model configured", "ZELVO_PROVIDER: alpha\n", Json::object(), -32603,
       "Failed to resolve provider and model: Configuration value not found: ZELVO_MODEL"},
      {"provider not text", kConfiguredProvider, Json{{"_meta", {{"provider", 3}}}}, -32602,
       "provider must be a string"},
      {"an SSE server", kConfiguredProvider,
       Json{{"mcpServers", Json::array({{{"type", "sse"}, {"name", "events"}, {"url", "http://127.0.0.1:9/sse"},
                                        {"headers", Json::array()}}})}},
       -32602, "SSE is unsupported, migrate to streamable_http"},
      {"inline env in the client's list", kConfiguredProvider,
       Json{{"_meta",
             {{"enabledExtensions",
               Json::array({{{"type", "mcp"},
                             {"server",
                              {{"name", "l"},
                               {"command", "l"},
                               {"args", Json::array()},
                               {"env", Json::array({{{"name", "K"}, {"value", "v"}}})}}}}})}}}},
       -32602, "extension env values must be passed via envKeys referencing stored secrets, not inline env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // std::bind stores copies of its arguments, so passing the address makes the coroutine use the
    // table's row itself. Each row gets its own run and its own World.
    run_io(std::bind(answer_failure_case, std::placeholders::_1, &c));
  }
}

awaitable<void> answer_failure_case(boost::asio::any_io_executor ex, const FailureCase* failure) {
  const FailureCase& c = *failure;
  World w(ex);
  w.shared->sandbox.write_config(c.yaml);
  Served served(ex, w.shared->services);
  co_await served.initialize();
  // A copy, because the table is const and the working directory is known only once World has made
  // its directory.
  Json params = c.params;
  params["cwd"] = w.dir.path().string();
  // Fills in the list only when the row has none, so that the SSE row keeps its server.
  if (!params.contains("mcpServers")) params["mcpServers"] = Json::array();
  Json answer = co_await served.call(1, "session/new", params);
  EXPECT_EQ(answer["error"]["code"], c.code) << answer.dump();
  EXPECT_EQ(answer["error"]["data"], c.data) << answer.dump();
  std::size_t left = co_await w.session_count();
  // World starts with a data directory of its own, so a session counted here could only have been
  // left by the failed call.
  EXPECT_EQ(left, 0u);
  co_await served.close();
}

// Goes through the whole path over the wire. Unlike the tests above it installs no empty platform
// registry, and the expected answer lists the shipped extensions as loaded.
TEST(NewSessionWork, AConfiguredSessionIsAnsweredAndItsSetupFollowsTheAnswer) {
  run_io([](boost::asio::any_io_executor ex) -> awaitable<void> {
    World w(ex);
    w.shared->sandbox.write_config(kConfiguredProvider);
    Served served(ex, w.shared->services);
    co_await served.initialize();
    // Both captures must exist before the call, or early warnings would be missed. The restore
    // reports under the server target and the later setup under the dispatch target. Each is
    // expected to hold exactly one warning, so neither may pick up the other's.
    zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::acp::server"));
    zelvo_testing::LogCapture dispatch_log(*zelvo_common::log_target("zelvo::acp::server::dispatch"));
    Json params{{"cwd", w.dir.path().string()}, {"mcpServers", Json::array()}};
    Json answer = co_await served.call(1, "session/new", params);
    // Refers into answer, which therefore must stay unchanged until the end. The second reply goes
    // into a variable of its own.
    const Json& result = answer["result"];
    EXPECT_TRUE(result["sessionId"].is_string()) << answer.dump();
    EXPECT_EQ(result["modes"]["currentModeId"], "auto") << answer.dump();
    EXPECT_EQ(result["modes"]["availableModes"].size(), 4u);
    // The shipped extensions that are on by default are loaded into the new session.
    Json loaded = Json::array({{{"name", "developer"}, {"success", true}}, {{"name", "Extension Manager"}, {"success", true}}});
    EXPECT_EQ(result["_meta"], (Json{{"extensionResults", loaded}, {"workingDir", w.dir.path().string()}}));
    std::size_t left = co_await w.session_count();
    EXPECT_EQ(left, 1u);
    // The test's provider cannot start: the restore goes on without it, and the setup after the
    // answer stops at the snapshot and says so; the session stays.
    Json probe{{"methodId", "x"}};
    // Only the id is checked: any answer to this second request shows that the agent still serves
    // after the provider failed to start.
    Json next = co_await served.call(2, "authenticate", probe);
    EXPECT_EQ(next["id"], 2) << next.dump();
    // The setup runs after the answer on a task of its own: its warning may come a little later.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    // Polls for at most 400 times 5 ms, about two seconds, and stops at the first warning.
    // Awaiting the timer gives the executor back between looks, so the setup task can run. If the
    // time runs out, the count check below fails.
    for (int i = 0; i < 400 && dispatch_log.at("warning").empty(); ++i) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    auto warnings = log.at("warning");
    auto setup_warnings = dispatch_log.at("warning");
    const std::string id = result["sessionId"].is_string() ? result["sessionId"].get<std::string>() : "";
    EXPECT_EQ(warnings.size(), 1u);
    if (warnings.size() == 1u) {
      // Compares only the beginning, up to and including the session id, so the rest of the
      // message may change freely.
      EXPECT_TRUE(warnings[0].starts_with("Failed to restore provider session_id=" + id)) << warnings[0];
    }
    EXPECT_EQ(setup_warnings.size(), 1u);
    if (setup_warnings.size() == 1u) {
      EXPECT_TRUE(setup_warnings[0].starts_with("Failed to send ACP session setup notifications session_id=" + id))
          << setup_warnings[0];
    }
    co_await served.close();
  });
}

}  // namespace
}  // namespace zelvo::acp
