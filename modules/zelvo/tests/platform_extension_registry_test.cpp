#include "zelvo/agents/platform_extensions/platform_extension_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testing/async_run.hpp"
#include "testing/mcp/tool_results.hpp"
#include "testing/core/provider_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/agents/platform_extensions/platform_extension_factories.hpp"
#include "zelvo/agents/platform_extensions/todo.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::agents {
namespace {

using zelvo_testing::run_async;
using zelvo_testing::only_text;
using Json = nlohmann::ordered_json;
namespace mcp = zelvo_provider_types::mcp;


// Normalising lowers the case and removes spaces, so "Extension Manager" is found as
// "extensionmanager". Underscores are kept, which is why "extension_manager" finds nothing
// although "code_execution" is a valid key.
TEST(PlatformExtensionRegistry, HoldsTheTwelveExtensionsFoundByNormalisedName) {
  const auto& registry = platform_extension_registry();
  ASSERT_EQ(registry.size(), 12U);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : registry) keys.push_back(key);
  // Pins the start of the iteration order, so a new extension whose key lands among these four
  // changes this list as well as the count above.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"analyze", "apps", "chatrecall", "code_execution"}));

  const struct {
    const char* name;
    const char* found;  // the entry's name, or nullptr
  } cases[] = {
      {"Extension Manager", "Extension Manager"},
      {"extensionmanager", "Extension Manager"},
      {"Developer", "developer"},
      {"extension_manager", nullptr},
      {"develop", nullptr},
  };
  // Partial names must fail too: "develop" isn't completed to "developer".
  for (const auto& c : cases) {
    const auto* entry = find_platform_extension(c.name);
    if (c.found == nullptr) {
      EXPECT_EQ(entry, nullptr) << c.name;
    } else {
      ASSERT_NE(entry, nullptr) << c.name;
      EXPECT_EQ(entry->name, c.found);
    }
  }
  EXPECT_TRUE(find_platform_extension("scheduler")->unlisted);
  EXPECT_TRUE(find_platform_extension("developer")->bare_tool_names);
  EXPECT_FALSE(find_platform_extension("todo")->bare_tool_names);
}

// Compares the table with both global registries: a key must be in the configuration registry and
// in the factories exactly when its entry has a constructor. A key in the first but not the second
// could be configured with nothing to create it. The installs change process-wide state, and
// nothing here undoes them.
TEST(PlatformExtensionRegistry, InstallsOnlyWhatThisBuildHas) {
  install_platform_extensions();
  install_platform_extensions();  // a second call changes nothing
  const auto& installed = config::PlatformExtensionRegistry::global();
  for (const auto& [key, entry] : platform_extension_registry()) {
    const bool built = static_cast<bool>(entry.constructor);
    EXPECT_EQ(installed.contains(key), built) << key;
    EXPECT_EQ(static_cast<bool>(PlatformExtensionFactories::global().find(key)), built) << key;
  }
  // The loop above would also pass if no entry had a constructor, so these named keys fix some
  // that must be present.
  for (const char* key : {"todo", "extensionmanager"}) EXPECT_TRUE(installed.contains(key)) << key;
  // Not built yet: never offered to the configuration, the tool lister or the model.
  for (const char* key : {"analyze", "scheduler", "summon", "apps"}) EXPECT_FALSE(installed.contains(key)) << key;

  const auto manager = installed.find("extensionmanager");
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->name, "Extension Manager");
  EXPECT_TRUE(manager->enabled_by_default);
}

// The notification goes under the platform_notification key of the result's meta, and the result's
// text stays as it was. Meta is compared as dumped JSON, so key order counts too.
TEST(PlatformExtensionRegistry, PlatformNotificationJoinsTheResultsMeta) {
  const Json expected = Json::parse(
      R"({"method":"platform_event","params":{"app_name":"clock","extension":"apps","event_type":"app_created"}})");

  auto bare = attach_platform_notification(zelvo_mcp::text_tool_result("made", false), "app_created", "clock");
  ASSERT_TRUE(bare.meta);
  EXPECT_EQ(bare.meta->dump(), Json({{"platform_notification", expected}}).dump());
  EXPECT_EQ(only_text(bare), "made");

  // With meta already present, "keep" survives and the old platform_notification value is
  // replaced.
  auto with_meta = zelvo_mcp::text_tool_result("made", false);
  with_meta.meta = Json{{"keep", 1}, {"platform_notification", "old"}};
  auto joined = attach_platform_notification(std::move(with_meta), "app_created", "clock");
  EXPECT_EQ(joined.meta->dump(), Json({{"keep", 1}, {"platform_notification", expected}}).dump());
}

class TodoExtensionTest : public ::testing::Test {
 protected:
  std::string new_session() {
    auto created = run_async(session::create_session(*store, "/work/p", "s", session::SessionType::User,
                                                     config::ZelvoMode::Auto));
    EXPECT_TRUE(created);
    return created->id;
  }
  // The session travels in the call context, not in the arguments. A failed call is reported and
  // becomes an empty result, so the helper doesn't dereference an error.
  mcp::CallToolResult call(const std::string& session_id, std::string name, std::optional<Json> arguments) {
    zelvo_mcp::ToolCallContext context;
    context.session_id = session_id;
    auto result = run_async(todo.call_tool(context, std::move(name), std::move(arguments), {}));
    EXPECT_TRUE(result);
    return result ? *result : mcp::CallToolResult{};
  }

  zelvo_testing::TempDir dir;
  std::shared_ptr<session::SessionStore> store = std::make_shared<session::SessionStore>(dir.path());
  TodoExtension todo{store};
};

TEST_F(TodoExtensionTest, OffersTodoWriteAndShowsTheStoredTextAsTurnContext) {
  // The cursor is arbitrary: the single tool is listed regardless, and no next cursor is returned.
  const auto listed = run_async(todo.list_tools("any", std::string("cursor"), {}));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->tools.size(), 1U);
  const auto& tool = listed->tools[0];
  EXPECT_EQ(tool.name, "todo_write");
  EXPECT_EQ(tool.input_schema.dump(),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"TodoWriteParams","type":"object",)"
            R"("properties":{"content":{"type":"string"}},"required":["content"]})");
  ASSERT_TRUE(tool.annotations);
  EXPECT_EQ(tool.annotations->title, "Write TODO");
  EXPECT_EQ(listed->next_cursor, std::nullopt);

  const auto info = todo.get_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->server_info.name, "todo");
  EXPECT_TRUE(info->capabilities.tools);
  EXPECT_TRUE(info->instructions->starts_with("Your todo content is automatically available in your context."));

  const auto id = new_session();
  EXPECT_EQ(run_async(todo.turn_context(id, {})), "Current tasks and notes:\n(none)\n");
  // Two spaces and a newline make 3 characters: the reply gives the length as written, even though
  // the context treats blank text as no notes.
  EXPECT_EQ(only_text(call(id, "todo_write", Json{{"content", "  \n"}})), "Updated (3 chars)");
  EXPECT_EQ(run_async(todo.turn_context(id, {})), "Current tasks and notes:\n(none)\n") << "blank notes count as none";
  EXPECT_EQ(only_text(call(id, "todo_write", Json{{"content", "- plan"}})), "Updated (6 chars)");
  EXPECT_EQ(run_async(todo.turn_context(id, {})),
            "Planning notes (for your reference; items need not be closed out):\n- plan\n");
  // An unknown session gives no context at all, unlike a known session without notes, which gives
  // the (none) text.
  EXPECT_EQ(run_async(todo.turn_context("no-such-session", {})), std::nullopt);

  // A wrong tool name comes back as a result with is_error set, so the call itself succeeds and
  // the check inside the helper still passes.
  const auto unknown = call(id, "todo_read", Json::object());
  EXPECT_EQ(only_text(unknown), "Error: Unknown tool: todo_read");
  EXPECT_EQ(unknown.is_error, true);
}

// The error for an unknown session must be the store's own text, so it is fetched from the store
// for comparison and not written out here.
TEST(PlatformExtensionRegistry, SessionProviderOfAnUnknownSessionIsTheStoresText) {
  zelvo::test_support::SettingsSandbox sandbox;
  zelvo_testing::TempDir dir;
  auto store = std::make_shared<session::SessionStore>(dir.path());
  auto providers = std::make_shared<ProviderManager>(store, sandbox.config(),
                                                     std::make_shared<providers::ProviderRegistry>());
  PlatformExtensionHandles handles{.provider_manager = providers, .session_store = store, .extension_manager = {}};
  auto unknown = run_async(resolve_session_provider(handles, "nowhere"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), run_async(session::get_session(*store, "nowhere", false)).error().display());

  // The session is still unknown, yet the error is now about the manager, so a missing manager is
  // reported ahead of a missing session.
  handles.provider_manager = nullptr;
  EXPECT_EQ(run_async(resolve_session_provider(handles, "nowhere")).error(), "no provider manager");
}

}  // namespace
}  // namespace zelvo::agents
