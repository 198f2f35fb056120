/*
 * Tests how a tool call switches an extension on or off for a single session. The tool's answer
 * carries the requested change as a `zelvo_extension_mutation` entry in its metadata;
 * `apply_tool_result_mutation` takes that entry out and has the manager act on it, which alters
 * the session's stored set and its registered instances. The fixture gives the tool and the
 * manager the same session store and the same sandboxed configuration, with fake clients behind
 * the starter. `call` stops at the tool's answer, `dispatched` carries an answer through the
 * mutation step, and `stored` and `registered` read the two effects separately, because they can
 * differ for a while.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/async_run.hpp"
#include "testing/mcp/tool_results.hpp"
#include "testing/core/fake_extension_client.hpp"
#include "testing/core/provider_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo/agents/extension_manager.hpp"
#include "zelvo/agents/platform_extensions/extension_manager_extension.hpp"
#include "zelvo/agents/platform_extensions/platform_extension_registry.hpp"
#include "zelvo/agents/tool_execution.hpp"
#include "zelvo/config/extensions_section.hpp"
#include "zelvo/session/enabled_extensions.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::agents {
namespace {

using config::ExtensionConfig;
using test_support::FakeClient;
using zelvo_testing::run_async;
using zelvo_testing::only_text;
using Json = nlohmann::ordered_json;

// The first entry's key and name differ in case (`github` and `GitHub`), so a test can tell which
// of the two a result carries. The search test relies on the order of the entries, on `github` and
// `memory` being disabled, and on `shell` being enabled.
constexpr auto kConfig = R"(extensions:
  github:
    enabled: false
    type: stdio
    name: GitHub
    description: Issues and pull requests
    cmd: gh-server
    args: []
  memory:
    enabled: false
    type: builtin
    name: memory
    display_name: Memory
  shell:
    enabled: true
    type: stdio
    name: shell
    cmd: sh-server
    args: []
  broken:
    enabled: true
    type: stdio
    name: broken
    cmd: x
    args: []
)";


class ExtensionManagerToolTest : public ::testing::Test {
 protected:
  ExtensionManagerToolTest() {
    install_platform_extensions();
    sandbox.write_config(kConfig);
    ExtensionManager::Options options;
    // Starting succeeds with a fake client for every configuration except the one named `broken`,
    // whose fixed error text a later test expects back word for word.
    options.starter = starter_from_client_factory(
        [](const ExtensionConfig& c)
            -> boost::asio::awaitable<std::expected<std::shared_ptr<zelvo_mcp::ExtensionClient>, std::string>> {
          if (c.name() == "broken") co_return std::unexpected("failed to initialize MCP client: gone");
          co_return std::make_shared<FakeClient>(std::vector<std::string>{"status"});
        });
    // The store already exists here, since its member initializer runs before the constructor
    // body. The tool below gets the same pointer, so a session created through it is visible to
    // both.
    options.store = store;
    options.config = &sandbox.config();
    manager = std::make_shared<ExtensionManager>(std::move(options));
    tool = std::make_shared<ExtensionManagerExtension>(
        ExtensionManagerExtension::Options{store, &sandbox.config(), {"computercontroller"}});
  }

  // Sessions differ only in type and id; the directory and the name are the same for all, so tests
  // must tell them apart by the returned id.
  std::string new_session(session::SessionType type = session::SessionType::User) {
    auto created = run_async(session::create_session(*store, "/work/p", "s", type, config::ZelvoMode::Auto));
    EXPECT_TRUE(created);
    return created->id;
  }
  // Runs the tool alone, so a mutation is still in the returned metadata. A refusal by the tool is
  // an ordinary result with `is_error` set; a failed outcome is a test failure, and the empty
  // result returned then spares the caller a bad dereference.
  mcp::CallToolResult call(const std::string& session_id, std::string name, std::optional<Json> arguments) {
    zelvo_mcp::ToolCallContext context;
    context.session_id = session_id;
    auto result = run_async(tool->call_tool(context, std::move(name), std::move(arguments), {}));
    EXPECT_TRUE(result);
    return result ? *result : mcp::CallToolResult{};
  }
  // The call as the lease runs it: through the mutation wrapper.
  zelvo_mcp::CallToolOutcome dispatched(const std::string& session_id, mcp::CallToolResult result,
                                        bool to_extension_manager = true) {
    // The wrapper takes a pending call, not a finished result, so the result is put into a
    // coroutine that returns it at once. It travels as a by-value parameter, which lives in the
    // coroutine frame; a reference to the local would tie it to this function's scope.
    auto call = [](mcp::CallToolResult r) -> boost::asio::awaitable<zelvo_mcp::CallToolOutcome> { co_return r; };
    return run_async(apply_tool_result_mutation(call(std::move(result)), to_extension_manager, manager, session_id));
  }
  // Reads the session back from the store, so it shows what was persisted. It gives names as they
  // were configured, such as `GitHub`.
  std::vector<std::string> stored(const std::string& id) {
    auto s = run_async(session::get_session(*store, id, false));
    std::vector<std::string> out;
    for (const auto& c : session::enabled_extensions_of(*s)) out.push_back(c.name());
    return out;
  }
  // Lists the instances the manager currently holds for the session, by key, so the extension
  // stored as `GitHub` shows up here as `github`.
  std::vector<std::string> registered(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& i : run_async(manager->session_instances(id))) out.push_back(i->key());
    return out;
  }

  // The manager and the tool hold pointers into this sandbox. Members are destroyed in reverse
  // order, so declaring it first keeps the configuration alive until both shared pointers are
  // gone. In the same way `dir` must come before `store`, which is built from its path.
  zelvo::test_support::SettingsSandbox sandbox;
  zelvo_testing::TempDir dir;
  std::shared_ptr<session::SessionStore> store = std::make_shared<session::SessionStore>(dir.path());
  std::shared_ptr<ExtensionManager> manager;
  std::shared_ptr<ExtensionManagerExtension> tool;
};

TEST_F(ExtensionManagerToolTest, ToolListOffersManagingOnlyToSessionsThatMayUseIt) {
  const auto user = new_session();
  const auto sub = new_session(session::SessionType::SubAgent);
  const auto names = [&](const std::string& id) {
    std::vector<std::string> out;
    const auto listed = run_async(tool->list_tools(id, std::nullopt, {}));
    for (const auto& t : listed->tools) out.push_back(t.name);
    return out;
  };
  EXPECT_EQ(names(user), (std::vector<std::string>{"search_available_extensions", "manage_extensions",
                                                   "list_resources", "read_resource"}));
  EXPECT_EQ(names(sub), (std::vector<std::string>{"search_available_extensions", "list_resources", "read_resource"}));
  // A session that cannot be found gets the shorter list, the same as a subagent: managing is
  // offered only where the session is known to allow it.
  EXPECT_EQ(names("unknown"), names(sub));

  const auto tools = run_async(tool->list_tools(user, std::nullopt, {}))->tools;
  std::vector<std::size_t> lengths;
  for (const auto& t : tools) lengths.push_back(t.description->size());  // bytes of UTF-8
  // The byte counts pin the wording of the four descriptions, in list order, without repeating it.
  // Whoever rewords a description has to update its number here.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{390, 207, 358, 371}));
  EXPECT_EQ(tools[1].annotations, (mcp::ToolAnnotations{"Enable or disable an extension", false, false, false, false}));
  // Searching takes no arguments, yet the schema still spells out an empty `required` and empty
  // `properties`. `ordered_json` compares key order as well, so `required` standing before
  // `properties` is part of the check.
  EXPECT_EQ(tools[0].input_schema, (Json{{"type", "object"}, {"required", Json::array()}, {"properties", Json::object()}}));
  // Two plain strings in braces become a JSON array. An object would result only if each element
  // were itself a pair starting with a string, as in the line above.
  EXPECT_EQ(tools[1].input_schema.at("required"), (Json{"action", "extension_name"}));
  EXPECT_EQ(tools[1].input_schema.at("$defs").at("ManageExtensionAction").at("enum"), (Json{"enable", "disable"}));
  EXPECT_EQ(tool->get_info()->server_info.name, "Extension Manager");
}

// One call and the answer expected for it. Null `arguments` mean that the call passes none, and an
// empty `mutation` means that the result must carry no metadata at all. `name` ends up in the
// test's name, so it has to be unique and alphanumeric.
struct ManageCase {
  const char* name;
  Json arguments;
  std::string text;
  bool is_error;
  std::optional<Json> mutation;
};

class ManageExtensionsCases : public ExtensionManagerToolTest, public ::testing::WithParamInterface<ManageCase> {};

TEST_P(ManageExtensionsCases, AnswerAndMutation) {
  const auto& c = GetParam();
  const auto id = new_session();
  // A null value would otherwise arrive as arguments that are present but null, which is a
  // different input from leaving them out.
  auto result = call(id, "manage_extensions", c.arguments.is_null() ? std::nullopt : std::optional<Json>(c.arguments));
  EXPECT_EQ(only_text(result), c.text);
  EXPECT_EQ(result.is_error, c.is_error);
  if (c.mutation)
    EXPECT_EQ(result.meta, (Json{{"zelvo_extension_mutation", *c.mutation}}));
  else
    EXPECT_FALSE(result.meta.has_value());
}

// The start of an error text shows how far a call got: unreadable arguments fail to deserialize,
// while a readable but refused request is a failed operation. The map form `{"enable": null}`
// counts as the plain word `enable`. Lookup ignores case and spaces, so `git hub` finds `GitHub`,
// but the answer and the mutation repeat the caller's spelling. An underscore is not ignored,
// which is why `extension_manager` is not taken for the manager itself.
INSTANTIATE_TEST_SUITE_P(
    ExtensionManagerTool, ManageExtensionsCases,
    ::testing::Values(
        ManageCase{"NoArguments", nullptr, "Missing required parameter: arguments", true, std::nullopt},
        ManageCase{"UnknownAction", Json{{"action", "toggle"}, {"extension_name", "x"}},
                   "Failed to deserialize parameters: unknown variant `toggle`, expected `enable` or `disable`", true,
                   std::nullopt},
        ManageCase{"MissingName", Json{{"action", "enable"}},
                   "Failed to deserialize parameters: missing field `extension_name`", true, std::nullopt},
        ManageCase{"EnableConfiguredButDisabled", Json{{"action", "enable"}, {"extension_name", "GitHub"}},
                   "The extension 'GitHub' has been installed successfully", false,
                   Json{{"action", "enable"}, {"name", "GitHub"}}},
        ManageCase{"EnableByKeyInMapForm", Json{{"action", {{"enable", nullptr}}}, {"extension_name", "git hub"}},
                   "The extension 'git hub' has been installed successfully", false,
                   Json{{"action", "enable"}, {"name", "git hub"}}},
        ManageCase{"EnableUnknown", Json{{"action", "enable"}, {"extension_name", "ghost"}},
                   "Extension operation failed: Extension 'ghost' not found. Please check the extension name and try "
                   "again.",
                   true, std::nullopt},
        ManageCase{"DisableSelf", Json{{"action", "disable"}, {"extension_name", "Extension Manager"}},
                   "Extension operation failed: The Extension Manager cannot disable itself. Ask the user to disable "
                   "it from Pelloran settings instead.",
                   true, std::nullopt},
        ManageCase{"DisableUnderscoreIsNotSelf", Json{{"action", "disable"}, {"extension_name", "extension_manager"}},
                   "The extension 'extension_manager' has been disabled successfully", false,
                   Json{{"action", "disable"}, {"name", "extension_manager"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExtensionManagerToolTest, SubAgentsCannotManageExtensions) {
  const auto sub = new_session(session::SessionType::SubAgent);
  // Leaving the tool out of a subagent's list does not stop a call by name, so the call itself has
  // to refuse too.
  auto result = call(sub, "manage_extensions", Json{{"action", "enable"}, {"extension_name", "GitHub"}});
  EXPECT_EQ(only_text(result), "Extension operation failed: Subagents cannot manage extensions");
  // The session is looked up before the extension, so the unknown name `x` plays no part. Only the
  // prefix is compared, as the rest is the lookup's own error text.
  auto missing = call("no-such-session", "manage_extensions", Json{{"action", "enable"}, {"extension_name", "x"}});
  EXPECT_TRUE(only_text(missing).starts_with("Extension operation failed: Failed to get caller session: "));
  EXPECT_EQ(only_text(call(sub, "bogus", Json::object())), "Unknown tool: bogus");
}

TEST_F(ExtensionManagerToolTest, EnablingAndDisablingThroughTheToolChangeTheSession) {
  const auto id = new_session();
  auto enabled = dispatched(id, call(id, "manage_extensions", Json{{"action", "enable"}, {"extension_name", "GitHub"}}));
  ASSERT_TRUE(enabled) << enabled.error().message;
  EXPECT_FALSE(enabled->meta.has_value());  // the mutation was its only member
  EXPECT_EQ(only_text(*enabled), "The extension 'GitHub' has been installed successfully");
  EXPECT_EQ(stored(id), (std::vector<std::string>{"GitHub"}));
  EXPECT_EQ(registered(id), (std::vector<std::string>{"github"}));
  // The configuration store still has it disabled.
  const auto entries = config::get_extension_entries(sandbox.config());
  const auto* github = config::find_extension_entry(entries, "github");
  ASSERT_NE(github, nullptr);
  EXPECT_FALSE(github->enabled);

  // `GITHUB` removes the entry stored as `GitHub`, because the spelling does not matter when a
  // disable is matched either.
  auto disabled =
      dispatched(id, call(id, "manage_extensions", Json{{"action", "disable"}, {"extension_name", "GITHUB"}}));
  ASSERT_TRUE(disabled);
  EXPECT_TRUE(stored(id).empty());
  EXPECT_EQ(registered(id), (std::vector<std::string>{"github"}));  // stays until the next rebuild
  // Taking a lease brings the instances in line with the stored set, which is now empty, so the
  // `github` instance goes. `shell` and `broken` are enabled in the configuration but do not
  // appear, as the session's own set decides.
  auto rebuilt = run_async(manager->lease_for_session_id(id));
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(rebuilt->instances.empty());
  EXPECT_TRUE(registered(id).empty());
}

TEST_F(ExtensionManagerToolTest, MutationsOnlyActForTheExtensionManagerAndAreAlwaysStripped) {
  const auto id = new_session();
  mcp::CallToolResult foreign = *text_tool_result("ok", false);
  // The second member, `trace`, shows that only the mutation entry is taken out and that other
  // metadata survives. The mutation itself is valid, so nothing but the `false` flag keeps it from
  // being applied.
  foreign.meta = Json{{"zelvo_extension_mutation", {{"action", "enable"}, {"name", "GitHub"}}}, {"trace", 7}};
  auto passed = dispatched(id, foreign, /*to_extension_manager=*/false);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->meta, (Json{{"trace", 7}}));
  EXPECT_TRUE(stored(id).empty());

  // This one does come from the extension manager, but `toggle` is not a known action. The result
  // still goes through as a success, without the entry, and metadata left empty by that is dropped
  // altogether.
  mcp::CallToolResult unreadable = *text_tool_result("ok", false);
  unreadable.meta = Json{{"zelvo_extension_mutation", {{"action", "toggle"}}}};
  auto dropped = dispatched(id, unreadable);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->meta.has_value());

  // A readable mutation that cannot be applied turns the successful `ok` result into an error, so
  // the caller is not told of a change that did not happen.
  auto unknown = dispatched(id, with_extension_mutation(ExtensionMutation{ExtensionMutation::Action::Enable, "ghost"},
                                                        *text_tool_result("ok", false)));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, -32603);
  EXPECT_EQ(unknown.error().message, "invalid config: Extension 'ghost' not found");
  EXPECT_FALSE(unknown.error().data.has_value());
  EXPECT_TRUE(stored(id).empty());

  // A failed call has no metadata to act on, so its error must come through unchanged. This local
  // `call` hides the fixture's helper of the same name for the rest of the test.
  auto call = []() -> boost::asio::awaitable<zelvo_mcp::CallToolOutcome> {
    co_return std::unexpected(zelvo_mcp::make_error(-32000, "server said no"));
  };
  auto error = run_async(apply_tool_result_mutation(call(), true, manager, id));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message, "server said no");
}

TEST_F(ExtensionManagerToolTest, EnablingAnExtensionThatFailsToStartReportsTheStartsText) {
  const auto id = new_session();
  // Goes to the manager directly, without the tool, to see the raw error. The starter's text comes
  // back with no prefix, unlike the session error below, and the failed start must leave nothing
  // in the stored set.
  auto failed =
      run_async(manager->update_extension_state(id, ExtensionMutation{ExtensionMutation::Action::Enable, "broken"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "failed to initialize MCP client: gone");
  EXPECT_TRUE(stored(id).empty());

  auto unknown_session =
      run_async(manager->update_extension_state("nope", ExtensionMutation{ExtensionMutation::Action::Disable, "x"}));
  ASSERT_FALSE(unknown_session);
  EXPECT_EQ(unknown_session.error().display(), "error during extension setup: Session not found: nope");
}

TEST_F(ExtensionManagerToolTest, SearchListsDisabledConfiguredExtensionsAndTheSessionsOwn) {
  const auto id = new_session();
  auto empty = call(id, "search_available_extensions", std::nullopt);
  // The configured ones in configuration order (platform extensions other tests registered may follow).
  EXPECT_TRUE(only_text(empty).starts_with(
      "Extensions available to enable:\n- GitHub - Issues and pull requests\n- memory - Memory\n"))
      << only_text(empty);
  EXPECT_TRUE(only_text(empty).ends_with("\n\nNo extensions that can be disabled.\n")) << only_text(empty);
  // `shell` is in neither list: the configuration already enables it, so it is not offered for
  // enabling, and this session has not stored it, so there is nothing to disable.
  EXPECT_EQ(only_text(empty).find("shell"), std::string::npos);
  // Writes to the stored set without starting anything, which shows that the disable list comes
  // from the session's data and not from running instances.
  ASSERT_TRUE(run_async(persist_enabled_extension(*store, id, ExtensionConfig::Stdio{.name = "Shell Tools", .cmd = "s"})));
  auto with_one = call(id, "search_available_extensions", std::nullopt);
  // The disable list prints keys, so `Shell Tools` appears in lower case without its space,
  // whereas the enable list above prints `GitHub` as configured.
  EXPECT_TRUE(only_text(with_one).ends_with("\n\n\nExtensions available to disable:\n- shelltools\n")) << only_text(with_one);
}

}  // namespace
}  // namespace zelvo::agents
