// The extension lease over in-process extensions: its tool list, the dispatch of one call
// (routing, aliases, streams, cancellation, extension changes, "enable_tools"), prompts and
// resources; and the name functions every caller of a lease applies.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "testing/async_run.hpp"
#include "testing/core/fake_extension_client.hpp"
#include "zelvo-common/join_all.hpp"
#include "zelvo/agents/action_required_manager.hpp"
#include "zelvo/agents/extension/builtin_extension_registry.hpp"
#include "zelvo/agents/extension_lease.hpp"
#include "zelvo/agents/extension_lookup.hpp"
#include "zelvo/agents/tool_dispatch.hpp"
#include "zelvo/agents/tool_names.hpp"
#include "zelvo/agents/tool_result_meta.hpp"
#include "zelvo/config/platform_extensions.hpp"

namespace zelvo::agents {
namespace {

namespace pt = zelvo_provider_types;
namespace mcp = zelvo_provider_types::mcp;
using Json = nlohmann::ordered_json;
using test_support::FakeClient;
using zelvo_common::CancellationToken;
using zelvo_testing::run_async;

mcp::Tool tool(std::string name, std::optional<Json> meta = std::nullopt) {
  mcp::Tool t;
  t.name = std::move(name);
  t.meta = std::move(meta);
  return t;
}

std::vector<std::string> names_of(const std::vector<mcp::Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// Puts code and message of an error in one string, so a single comparison checks both. Content
// other than text is skipped, and a result flagged as an error reads like any other text, so tests
// that care about is_error check it themselves.
std::string text_of(const CallToolOutcome& result) {
  if (!result) return "error " + std::to_string(result.error().code) + ": " + result.error().message;
  std::string out;
  for (const auto& c : result->content)
    if (const auto* t = std::get_if<mcp::TextContent>(&c)) out += t->text;
  return out;
}

// A slot whose start the test decides: running with `client`, or failed. Counts its listings.
class TestSlot final : public ExtensionSlot {
 public:
  // The slot reads the client's info once, here, so a test must set a fake's info before adding
  // it. In the braces the members are evaluated from left to right, which is why config.name()
  // still works before config is moved. A null client leaves running_ null, which stands for a
  // failed start.
  TestSlot(config::ExtensionConfig config, std::shared_ptr<FakeClient> client) : key_(config.key()) {
    if (client)
      running_ = std::make_shared<const RunningExtension>(
          RunningExtension{key_, config.name(), std::move(config), client, client->get_info()});
    client_ = std::move(client);
  }
  const std::string& key() const override { return key_; }
  // Hands out the same object at each call and counts the asks, not successful starts: a failed
  // slot counts too and returns null.
  boost::asio::awaitable<RunningExtensionPtr> running_client() override {
    ++starts;
    co_return running_;
  }
  boost::asio::awaitable<std::vector<mcp::Tool>> list_tools(const RunningExtension& extension,
                                                            std::string session_id) override {
    const CancellationToken never;
    auto page = co_await client_->list_tools(std::move(session_id), std::nullopt, never);
    std::vector<mcp::Tool> out;
    // Builds what the lease expects from a slot: tool "run" of extension "alpha" becomes
    // "alpha__run", and its metadata names the owner. The metadata must be an object before the
    // owner can be set in it, so a tool without any gets an empty one.
    for (auto t : page->tools) {
      if (!keep_names) t.name = extension.key + "__" + t.name;
      if (!t.meta) t.meta = Json::object();
      (*t.meta)["zelvo_extension"] = extension.key;
      out.push_back(std::move(t));
    }
    co_return out;
  }
  // Set, it leaves the tool names without the prefix while the owner mark is still added. A lease
  // builds its list once, so this has to be set before the first use of the lease.
  bool keep_names = false;
  std::atomic<int> starts{0};

 private:
  std::string key_;
  std::shared_ptr<FakeClient> client_;
  RunningExtensionPtr running_;
};

config::ExtensionConfig stdio(std::string name) {
  return config::ExtensionConfig(config::ExtensionConfig::Stdio{.name = std::move(name), .cmd = "run"});
}
config::ExtensionConfig platform(std::string name) {
  return config::ExtensionConfig(config::ExtensionConfig::Platform{.name = std::move(name)});
}

struct LeaseParts {
  std::vector<std::shared_ptr<TestSlot>> slots;
  std::shared_ptr<ActionRequiredManager> action_required = std::make_shared<ActionRequiredManager>();

  // The returned slot is shared with the one in slots, so a test can still change it or read its
  // counter after a lease was made.
  std::shared_ptr<TestSlot> add(config::ExtensionConfig config, std::shared_ptr<FakeClient> client) {
    slots.push_back(std::make_shared<TestSlot>(std::move(config), std::move(client)));
    return slots.back();
  }
  // Each call makes a new lease with its own id and its own tool list over the same slots and the
  // same action_required. Slots added later don't reach a lease made earlier, because the handles
  // are copied here.
  ExtensionLease lease(bool mcp_apps = false) const {
    std::vector<ExtensionSlotPtr> handles(slots.begin(), slots.end());
    return ExtensionLease("s1", std::move(handles), std::filesystem::path("/work"), action_required, mcp_apps);
  }
};

ExtensionLease::CallInputs with_id(std::string tool_call_id) {
  ExtensionLease::CallInputs inputs;
  inputs.tool_call_id = std::move(tool_call_id);
  return inputs;
}

// Dispatches and awaits the result, keeping the call's streams until then.
CallToolOutcome call_through(const ExtensionLease& lease, std::string name, ExtensionLease::CallInputs inputs = {},
                             CancellationToken cancel = {}) {
  // The coroutine uses the captures of a lambda that is a temporary. It lives to the end of the
  // full expression, so this holds as long as run_async returns only after the coroutine is done;
  // storing the awaitable for later would leave dangling captures.
  return run_async([&]() -> boost::asio::awaitable<CallToolOutcome> {
    auto call = co_await lease.dispatch(name, Json::object(), std::move(inputs), cancel);
    auto result = co_await std::move(call.result);
    co_return result;
  }());
}

// --- names ------------------------------------------------------------------------------------

TEST(ToolNames, SanitizeKeepsValidNamesAndShortensTheOthersWithAHash) {
  const std::string valid64(64, 'a');
  EXPECT_EQ(sanitize_tool_name(valid64), valid64);
  EXPECT_EQ(sanitize_tool_name(""), "");
  EXPECT_EQ(sanitize_tool_name("dev__read-file_2"), "dev__read-file_2");

  // Accepts exactly eight lower-case hex digits, the form of the hash suffix.
  const auto is_hex8 = [](std::string_view s) {
    return s.size() == 8 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  const std::string long65 = std::string(64, 'a') + "b";
  const auto shortened = sanitize_tool_name(long65);
  // 64 is the longest name kept as it is. A longer one is cut to 55 characters, then comes "_" and
  // 8 hash digits: 55 + 1 + 8 = 64.
  ASSERT_EQ(shortened.size(), 64u);
  EXPECT_EQ(shortened.substr(0, 56), std::string(55, 'a') + "_");
  EXPECT_TRUE(is_hex8(shortened.substr(56))) << shortened;
  // The hash is of the whole text: a different tail gives different digits.
  EXPECT_NE(sanitize_tool_name(std::string(64, 'a') + "c"), shortened);
  // The same input has to give the same short name each time, as the model's calls come back under
  // it.
  EXPECT_EQ(sanitize_tool_name(long65), shortened);

  // A short name with a character that isn't allowed gets the hash as well: "my.tool" becomes
  // "my_tool", "_" and 8 digits. Without the hash it would be the same as a tool really called
  // "my_tool".
  const auto dotted = sanitize_tool_name("my.tool");
  EXPECT_EQ(dotted.substr(0, 8), "my_tool_");
  EXPECT_TRUE(is_hex8(dotted.substr(8))) << dotted;
  // One character outside ASCII becomes one underscore.
  const auto accented = sanitize_tool_name("caf\xc3\xa9");
  EXPECT_EQ(accented.substr(0, 5), "caf__");
  // 4 characters, the separator and 8 digits make 13. Replacing each byte of the accented letter
  // would give 14.
  EXPECT_EQ(accented.size(), 13u);
}

TEST(ToolNames, VisibilityToTheModelAndToApps) {
  struct Case {
    std::optional<Json> meta;
    bool model;
    bool app;
  };
  // Without a ui object, or without a visibility entry in it, a tool is visible to both sides.
  // Once the entry is there, only the names listed count: an empty list hides the tool from both,
  // and so does a plain string, even "model". Items that aren't strings, like the 3, are ignored.
  const Case cases[] = {
      {std::nullopt, true, true},
      {Json{{"ui", {{"title", "x"}}}}, true, true},
      {Json{{"ui", "not an object"}}, true, true},
      {Json{{"ui", {{"visibility", {"app"}}}}}, false, true},
      {Json{{"ui", {{"visibility", {"model"}}}}}, true, false},
      {Json{{"ui", {{"visibility", {"model", "app", 3}}}}}, true, true},
      {Json{{"ui", {{"visibility", Json::array()}}}}, false, false},
      {Json{{"ui", {{"visibility", "model"}}}}, false, false},
  };
  for (const auto& c : cases) {
    const auto t = tool("t", c.meta);
    EXPECT_EQ(tool_visible_to_model(t), c.model) << (c.meta ? c.meta->dump() : "none");
    EXPECT_EQ(tool_visible_to_app(t), c.app) << (c.meta ? c.meta->dump() : "none");
  }
}

TEST(ToolNames, CodeModeLeavesOutAppPagesHiddenToolsItselfAndTheSubAgentTool) {
  // The checks below address this list by position, so new rows belong at its end. The two
  // "delegate" rows and "summon_other" show that the sub-agent tool is left out by name and owner
  // together; either one alone isn't enough.
  const std::vector<mcp::Tool> tools{
      tool("plain", Json{{"zelvo_extension", "developer"}}),
      tool("page", Json{{"ui", {{"resourceUri", "ui://page"}}}}),
      tool("hidden", Json{{"ui", {{"visibility", {"app"}}}}}),
      tool("execute", Json{{"zelvo_extension", "Code_Execution"}}),
      tool("delegate", Json{{"zelvo_extension", "summon"}}),
      tool("delegate", Json{{"zelvo_extension", "other"}}),
      tool("summon_other", Json{{"zelvo_extension", "summon"}}),
  };
  EXPECT_EQ(names_of(select_code_mode_tools(tools)),
            (std::vector<std::string>{"plain", "delegate", "summon_other"}));
  // The owner is compared without regard to case, and a tool whose metadata names no owner belongs
  // to no extension.
  EXPECT_TRUE(tool_belongs_to_extension(tools[3], "code_execution"));
  EXPECT_FALSE(tool_belongs_to_extension(tools[0], "Code Execution"));
  EXPECT_FALSE(tool_belongs_to_extension(tool("x"), "developer"));
}

TEST(ToolNames, AliasesResolveToExactlyOneTool) {
  const std::vector<ToolAliasCandidate> candidates{
      {"todo__write", "todo"}, {"todo__read", "todo"}, {"shell", "developer"}, {"solo__go", std::nullopt}};
  struct Case {
    std::string requested;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"  todo__write\t", "todo__write"},
      {"functions.todo__read", "todo__read"},
      {"todo.write", "todo__write"},
      {"developer.shell", "shell"},
      {"developer__shell", "shell"},
      {"functions. shell", std::nullopt},
      {"solo.go", "solo__go"},
      {"todo.todo__write", "todo__write"},
      {"write", std::nullopt},
      {"functions.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_tool_alias(c.requested, candidates), c.expected) << c.requested;

  // Two different tools matching is no resolution; a candidate named exactly as requested is skipped.
  const std::vector<ToolAliasCandidate> clash{{"alpha__run", "alpha"}, {"run", "alpha"}};
  // "alpha.run" fits "alpha__run" by its separator and "run" by its owner, so neither is taken.
  // For "alpha__run" the first candidate is skipped as identical to the request, which leaves
  // "run" as the one match.
  EXPECT_EQ(resolve_tool_alias("alpha.run", clash), std::nullopt);
  EXPECT_EQ(resolve_tool_alias("alpha__run", clash), "run");
}

// --- the tool list ----------------------------------------------------------------------------

TEST(ExtensionLeaseTools, OneBuildListsEveryRunningExtensionAndTheEarlierWinsAClash) {
  LeaseParts parts;
  auto alpha = std::make_shared<FakeClient>(std::vector<std::string>{"run", "stop"});
  auto beta = std::make_shared<FakeClient>(std::vector<std::string>{"run", "extra"});
  parts.add(stdio("Alpha"), alpha);
  // A null client makes a slot whose start fails. It must neither appear in the list nor keep the
  // others from being listed.
  auto failed = parts.add(stdio("broken"), nullptr);
  parts.add(stdio("beta"), beta);
  // A second slot with the key alpha lists alpha__run again: the first one stays.
  auto again = std::make_shared<FakeClient>(std::vector<std::string>{"run"});
  parts.add(stdio("alpha"), again);
  const auto lease = parts.lease();

  // Two tasks ask at once: one build.
  const auto both = run_async([&]() -> boost::asio::awaitable<std::vector<ToolIndexPtr>> {
    // Both requests exist before either one runs, as an awaitable starts only when it is awaited;
    // join_all then drives them together. Awaiting them one after the other would test the reuse
    // of a finished list, not the sharing of a build in progress.
    std::vector<boost::asio::awaitable<ToolIndexPtr>> asks;
    asks.push_back(lease.list_tools());
    asks.push_back(lease.list_tools());
    auto got = co_await zelvo_common::join_all(std::move(asks));
    co_return got;
  }());
  ASSERT_EQ(both.size(), 2u);
  // Compares pointers: both callers get the same index object, and the counters below confirm that
  // each extension was asked once.
  EXPECT_EQ(both[0], both[1]);
  EXPECT_EQ(alpha->tool_listings.load(), 1);
  EXPECT_EQ(beta->tool_listings.load(), 1);

  std::vector<std::string> exposed, own, owners;
  for (const auto& e : both[0]->entries) {
    exposed.push_back(e.tool.name);
    own.push_back(e.name);
    owners.push_back(e.extension->key);
  }
  // The order is that of the slots, then that of each extension's own tools. "alpha__run" stands
  // there once, although the fourth slot lists it too.
  EXPECT_EQ(exposed, (std::vector<std::string>{"alpha__run", "alpha__stop", "beta__run", "beta__extra"}));
  EXPECT_EQ(own, (std::vector<std::string>{"run", "stop", "run", "extra"}));
  EXPECT_EQ(owners, (std::vector<std::string>{"alpha", "alpha", "beta", "beta"}));
  // An entry leads from the exposed name to the extension that owns it, so both tools called "run"
  // stay apart.
  EXPECT_EQ(both[0]->get("beta__run")->extension->client.get(), beta.get());
  EXPECT_EQ(both[0]->get("broken__run"), nullptr);

  // A copy shares the list; later calls reuse it.
  const ExtensionLease copy = lease;
  EXPECT_EQ(run_async(copy.list_tools()), both[0]);
  EXPECT_EQ(copy.lease_id(), lease.lease_id());
  EXPECT_EQ(alpha->tool_listings.load(), 1);

  // tool_entries takes the extension to leave out, extension_tools the one to keep; either name
  // may be in any case.
  EXPECT_EQ(names_of(run_async(lease.tool_entries("ALPHA"))), (std::vector<std::string>{"beta__run", "beta__extra"}));
  EXPECT_EQ(names_of(run_async(lease.extension_tools("Beta"))), (std::vector<std::string>{"beta__run", "beta__extra"}));
  // Three of the four slots run. The second "alpha" counts as running although its only tool lost
  // the clash; the broken one doesn't count.
  EXPECT_EQ(run_async(lease.running_extensions()).size(), 3u);
  EXPECT_GE(failed->starts.load(), 1);

  // Every lease gets an id of its own.
  EXPECT_NE(parts.lease().lease_id(), lease.lease_id());
  // An empty lease has an empty list.
  const ExtensionLease empty("s1", {}, std::nullopt, nullptr, false);
  EXPECT_TRUE(run_async(empty.list_tools())->entries.empty());
  EXPECT_EQ(run_async(empty.list_tools())->get("anything"), nullptr);
}

TEST(ExtensionLeaseTools, ResourceToolsOfTheExtensionManagerNeedAnExtensionWithResources) {
  // read_resource and list_resources serve the resources of other extensions, so they are listed
  // only when one of those announces resources. The rule concerns the manager's own tools:
  // "files__read_resource" stays in both passes.
  const auto manager_tools = std::vector<std::string>{"manage_extensions", "read_resource", "list_resources"};
  for (const bool with_resources : {false, true}) {
    LeaseParts parts;
    parts.add(platform("Extension Manager"), std::make_shared<FakeClient>(manager_tools));
    auto files = std::make_shared<FakeClient>(std::vector<std::string>{"read_resource"});
    if (with_resources) {
      // Has to come before parts.add, because the slot reads the client's info in its constructor.
      zelvo_mcp::InitializeResult info;
      info.capabilities.resources = zelvo_mcp::ResourcesCapability{};
      files->info = info;
    }
    parts.add(stdio("files"), files);
    const auto tools = names_of(run_async(parts.lease().all_tools()));
    if (with_resources) {
      EXPECT_EQ(tools, (std::vector<std::string>{"extensionmanager__manage_extensions", "extensionmanager__read_resource",
                                                 "extensionmanager__list_resources", "files__read_resource"}));
    } else {
      EXPECT_EQ(tools, (std::vector<std::string>{"extensionmanager__manage_extensions", "files__read_resource"}));
    }
  }
}

TEST(ExtensionLeaseTools, StartedExtensionsListTheirAllowedToolsUnderPrefixedNames) {
  auto client = std::make_shared<FakeClient>(std::vector<std::string>{"status", "push"});
  auto config = config::ExtensionConfig(
      config::ExtensionConfig::Stdio{.name = "Git", .cmd = "git", .available_tools = {"status"}});
  // This entry carries its tool list with it, under bare names, and the lease is built from
  // started entries rather than slots. Here the lease itself must therefore add the prefix, the
  // owner mark and the filter by available_tools, which leaves "status" and drops "push".
  auto entry = std::make_shared<const ExtensionEntry>(ExtensionEntry{"git", "Git", config, client, {tool("status"), tool("push")}});
  const ExtensionLease lease("s1", std::nullopt, {entry});
  const auto index = run_async(lease.list_tools());
  ASSERT_EQ(index->entries.size(), 1u);
  EXPECT_EQ(index->entries[0].tool.name, "git__status");
  EXPECT_EQ(index->entries[0].name, "status");
  EXPECT_EQ(index->entries[0].tool.meta, (Json{{"zelvo_extension", "git"}}));
}

TEST(ExtensionLeaseTools, DeferredExtensionsAreEveryKindButPlatformOnes) {
  // The registry belongs to the whole process and the entry stays for the tests that follow, so
  // its key must not clash with theirs. With it registered, a builtin entry called "LeaseTodo"
  // counts as a platform extension, while "memory" stays deferred.
  config::PlatformExtensionRegistry::global().add(config::PlatformExtensionInfo{"leasetodo", "leasetodo", "Todo", "", false});
  EXPECT_FALSE(is_deferred_tool(platform("anything")));
  EXPECT_FALSE(is_deferred_tool(config::ExtensionConfig(config::ExtensionConfig::Builtin{.name = "LeaseTodo"})));
  EXPECT_TRUE(is_deferred_tool(config::ExtensionConfig(config::ExtensionConfig::Builtin{.name = "memory"})));
  EXPECT_TRUE(is_deferred_tool(stdio("git")));
  EXPECT_TRUE(is_deferred_tool(
      config::ExtensionConfig(config::ExtensionConfig::StreamableHttp{.name = "remote", .uri = "http://127.0.0.1"})));
}

// --- dispatch ---------------------------------------------------------------------------------

class LeaseDispatch : public ::testing::Test {
 protected:
  // The answer of alpha repeats what reached the handler: tool name, session, working directory
  // and call id, with "-" when there is no id. The tests compare that text to see what the lease
  // passed on. beta has no handler, so the fake's own "ran <name>" comes back.
  void SetUp() override {
    alpha->on("run", [](mcp::CallToolRequestParams p, zelvo_mcp::ToolCallContext context,
                        CancellationToken) -> boost::asio::awaitable<CallToolOutcome> {
      co_return text_tool_result("alpha ran " + p.name + " for " + context.session_id + " in " +
                                     context.working_dir->string() + " as " + context.tool_call_request_id.value_or("-"),
                                 false);
    });
    parts.add(stdio("alpha"), alpha);
    parts.add(stdio("beta"), beta);
  }

  LeaseParts parts;
  std::shared_ptr<FakeClient> alpha = std::make_shared<FakeClient>(std::vector<std::string>{"run"});
  // The second tool is for apps alone; the routing tests use it to tell a call from the model and
  // one limited to an extension apart.
  std::shared_ptr<FakeClient> beta = std::make_shared<FakeClient>(std::vector<mcp::Tool>{
      tool("run"), tool("app_only", Json{{"ui", {{"visibility", {"app"}}}}})});
};

TEST_F(LeaseDispatch, RoutesByPrefixToTheOwningExtensionUnderItsOwnName) {
  const auto lease = parts.lease();
  EXPECT_EQ(text_of(call_through(lease, "alpha__run", {.tool_call_id = "tc1"})), "alpha ran run for s1 in /work as tc1");
  // Both extensions have a tool "run". The prefix picks the owner, and the extension is called
  // with its own name for the tool, without the prefix.
  EXPECT_EQ(text_of(call_through(lease, "beta__run")), "ran run");
  ASSERT_EQ(beta->calls().size(), 1u);
  EXPECT_EQ(beta->calls()[0].name, "run");
  EXPECT_EQ(alpha->calls().size(), 1u);
  // A call from the model may reach a tool only apps see.
  EXPECT_EQ(text_of(call_through(lease, "beta__app_only")), "ran app_only");
}

TEST_F(LeaseDispatch, UnknownToolsAndAmbiguousAliasesAreNotFound) {
  const auto lease = parts.lease();
  // The message lists the exposed names in the order of the tool list, so a caller with a wrong
  // name can see the right ones.
  EXPECT_EQ(text_of(call_through(lease, "gamma__run")),
            "error -32002: Tool 'gamma__run' not found. Available tools: [alpha__run, beta__run, beta__app_only]");
  // Aliases reach the one tool they stand for.
  EXPECT_EQ(text_of(call_through(lease, " functions.alpha.run ")), "alpha ran run for s1 in /work as -");
  EXPECT_EQ(text_of(call_through(lease, "beta.beta__run")), "ran run");
  // Counts the alias call just above: it must reach beta exactly once.
  EXPECT_EQ(beta->calls().size(), 1u);

  // Restricted to one extension: only its tools count, and only those apps may see.
  EXPECT_EQ(text_of(call_through(lease, "alpha__run", {.extension = "Beta"})),
            "error -32002: Tool 'alpha__run' not found. Available tools: [beta__run, beta__app_only]");
  EXPECT_EQ(text_of(call_through(lease, "beta__app_only", {.extension = "beta"})), "ran app_only");
  // A call that names an extension counts as one from an app. A tool meant for the model alone is
  // found but refused, with a code that differs from the one for an unknown tool.
  auto hidden_parts = LeaseParts{};
  hidden_parts.add(stdio("pages"), std::make_shared<FakeClient>(std::vector<mcp::Tool>{
                                       tool("model_only", Json{{"ui", {{"visibility", {"model"}}}}})}));
  EXPECT_EQ(text_of(call_through(hidden_parts.lease(), "pages__model_only", {.extension = "pages"})),
            "error -32602: Tool is not visible to app clients");

  const ExtensionLease empty("s1", {}, std::nullopt, nullptr, false);
  EXPECT_EQ(text_of(call_through(empty, "x")), "error -32002: Tool 'x' not found. Available tools: []");

  // Two tools the alias fits: no call.
  LeaseParts clash;
  auto slot = clash.add(stdio("alpha"), std::make_shared<FakeClient>(std::vector<mcp::Tool>{tool("run"), tool("alpha__run")}));
  // Works after add, because the lease made on the next step is the first to list this slot. The
  // alias then fits "run" by its owner and "alpha__run" by its separator.
  slot->keep_names = true;  // lists "run" and "alpha__run", both marked alpha
  EXPECT_EQ(text_of(call_through(clash.lease(), "alpha.run")),
            "error -32002: Tool 'alpha.run' not found. Available tools: [run, alpha__run]");
}

TEST_F(LeaseDispatch, RoutingErrorsComeWithoutStreamsOrRegistration) {
  const auto lease = parts.lease();
  run_async([&]() -> boost::asio::awaitable<void> {
    auto inputs = with_id("tc1");
    const CancellationToken cancel;
    auto call = co_await lease.dispatch("nothing", std::nullopt, std::move(inputs), cancel);
    // Checks within a coroutine use EXPECT, because ASSERT expands to a plain return statement,
    // which a coroutine can't contain.
    EXPECT_FALSE(call.notifications);
    EXPECT_FALSE(call.action_required);
    EXPECT_FALSE(call.messages);
    auto result = co_await std::move(call.result);
    EXPECT_FALSE(result);
  }());
  // The pair was never registered: a dispatch with that id gets its stream.
  run_async([&]() -> boost::asio::awaitable<void> {
    auto inputs = with_id("tc1");
    const CancellationToken cancel;
    auto call = co_await lease.dispatch("alpha__run", std::nullopt, std::move(inputs), cancel);
    // A stream is given only when the pair of session and call id was free. Had the failed
    // dispatch above registered "tc1", this one would run without a stream.
    EXPECT_TRUE(call.action_required);
    co_await std::move(call.result);
  }());
}

// The events of one call as the tool batch reads them, up to its result.
boost::asio::awaitable<std::vector<ToolCallEvent>> drain_call(ToolCallResult call) {
  auto executor = co_await boost::asio::this_coro::executor;
  // The channel has no bound, so the stream can run to its end before anything is read; with a
  // bounded one the sender could wait forever for a reader that comes later.
  auto [tx, rx] = zelvo_common::make_unbounded_channel<ToolCallEvent>(executor);
  const CancellationToken batch;
  // The sender is moved in and goes away with the call, and that is what ends the receive loop
  // below. A copy kept here would leave the loop waiting.
  co_await tool_call_event_stream("tc1", std::move(call), std::move(tx), batch);
  std::vector<ToolCallEvent> out;
  while (auto e = co_await rx.receive()) out.push_back(std::move(*e));
  co_return out;
}

// The error code is redirected so that a cancelled timer just ends the wait instead of throwing.
boost::asio::awaitable<void> pause(std::chrono::milliseconds length) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, length);
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

// The token is taken by value: the coroutine runs detached, and a reference could outlive the
// caller's token. Copies share one state, so cancelling this one cancels the call.
boost::asio::awaitable<void> cancel_after(CancellationToken token, std::chrono::milliseconds delay) {
  co_await pause(delay);
  token.cancel();
}

// Sets its flag when the frame that holds it goes away.
struct EndedFlag {
  std::shared_ptr<std::atomic<bool>> ended;
  // Runs both when the coroutine returns and when its frame is destroyed while suspended, so an
  // abandoned call can be told from one that is still held somewhere.
  ~EndedFlag() {
    if (ended) *ended = true;
  }
};

TEST_F(LeaseDispatch, ACancelledCallGetsItsGraceToWindDownAndIsAbandonedAfterIt) {
  struct Case {
    const char* name;
    bool watches_token;
    std::chrono::milliseconds least;
    std::chrono::milliseconds most;
  };
  // The first call is cancelled after 20 ms and winds down for 50 ms, well below its limit of 400
  // ms. The second would sleep for 20 seconds: at least 450 ms shows that a grace was granted, and
  // less than 3000 ms that the sleep wasn't awaited.
  const Case cases[] = {
      {"a call that watches the token ends in its own way", true, std::chrono::milliseconds(0),
       std::chrono::milliseconds(400)},
      {"a call that ignores it is abandoned after the grace", false, std::chrono::milliseconds(450),
       std::chrono::milliseconds(3000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto wound_down = std::make_shared<std::atomic<bool>>(false);
    const bool watches = c.watches_token;
    // Each pass replaces the handler. Captures of a lambda live in the stored closure, not in the
    // coroutine's frame, so a handler must not be replaced while a call is still suspended in it;
    // the check of ended at the close of a pass covers that.
    alpha->on("run", [ended, wound_down, watches](mcp::CallToolRequestParams, zelvo_mcp::ToolCallContext,
                                                  CancellationToken token) -> boost::asio::awaitable<CallToolOutcome> {
      EndedFlag flag{ended};
      if (watches) {
        co_await token.cancelled();
        co_await pause(std::chrono::milliseconds(50));
        *wound_down = true;
        co_return text_tool_result("wound down", true);
      }
      // The token isn't looked at on this path, so the call can't end within the limits unless the
      // stream gives it up.
      co_await pause(std::chrono::seconds(20));
      co_return text_tool_result("too late", false);
    });
    const auto lease = parts.lease();
    const auto [events, took] =
        run_async([&]() -> boost::asio::awaitable<std::pair<std::size_t, std::chrono::steady_clock::duration>> {
          auto executor = co_await boost::asio::this_coro::executor;
          const CancellationToken cancel;
          auto inputs = with_id("tc1");
          auto call = co_await lease.dispatch("alpha__run", std::nullopt, std::move(inputs), cancel);
          auto [tx, rx] = zelvo_common::make_unbounded_channel<ToolCallEvent>(executor);
          boost::asio::co_spawn(executor, cancel_after(cancel, std::chrono::milliseconds(20)), boost::asio::detached);
          const auto started = std::chrono::steady_clock::now();
          // The same token went to dispatch and goes to the stream, so one cancel reaches the
          // extension and the reader of the call together.
          co_await tool_call_event_stream("tc1", std::move(call), std::move(tx), cancel);
          const auto took = std::chrono::steady_clock::now() - started;
          // Counts whatever was sent, results included: even the call that winds down by itself
          // has its answer withheld, since the cancel came first.
          std::size_t count = 0;
          while (auto e = co_await rx.receive()) ++count;
          co_return std::pair{count, took};
        }());
    EXPECT_EQ(events, 0u) << "nothing is sent after the cancel";
    EXPECT_GE(took, c.least);
    EXPECT_LT(took, c.most);
    EXPECT_EQ(wound_down->load(), watches);
    EXPECT_TRUE(ended->load()) << "the call's frame is gone once the stream ended";
  }
}

TEST_F(LeaseDispatch, NotificationsOfTheCallAndOfTheSubscriptionReachTheCallsStreamUntilItsResult) {
  // The senders live outside the coroutine so that the handler and the subscription can fill them,
  // but they belong to the channels of the loop and are reset before it ends.
  std::optional<zelvo_mcp::NotificationSender> subscription_sender;
  std::optional<zelvo_mcp::NotificationSender> kept_notifier;
  boost::asio::any_io_executor executor;
  // Called by the fake when the lease subscribes. It uses executor, which is still empty here and
  // is set at the start of the coroutine below, before the dispatch.
  alpha->subscriptions = [&] {
    auto [tx, rx] = zelvo_common::make_unbounded_channel<ServerNotification>(executor);
    subscription_sender = std::move(tx);
    // The move has to be written out: rx is a structured binding, and returning one by name would
    // copy it.
    return std::move(rx);
  };
  alpha->on("run", [&](mcp::CallToolRequestParams, zelvo_mcp::ToolCallContext context,
                       CancellationToken) -> boost::asio::awaitable<CallToolOutcome> {
    // The caller passed no notifier, so the lease must supply one that leads into the call's
    // stream. The handler sends once through it and once through the subscription, to see both
    // arrive.
    EXPECT_TRUE(context.notifier);
    context.notifier->send(ServerNotification{"notifications/progress", Json{{"progress", 1}}});
    subscription_sender->send(ServerNotification{"notifications/message", Json{{"data", "log"}}});
    kept_notifier = context.notifier;
    co_return text_tool_result("done", false);
  });
  const auto lease = parts.lease();
  const auto seen = run_async([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    // Must come before dispatch, as the subscription builds its channel on this executor.
    executor = co_await boost::asio::this_coro::executor;
    auto inputs = with_id("tc1");
    const CancellationToken cancel;
    auto call = co_await lease.dispatch("alpha__run", std::nullopt, std::move(inputs), cancel);
    auto result = co_await std::move(call.result);
    std::vector<std::string> out{"result " + text_of(result)};
    // What arrived during the call waits in the call's stream, from both sources.
    for (int i = 0; i < 2; ++i) {
      auto notification = co_await call.notifications->receive();
      out.push_back(notification ? notification->method : "end");
    }
    // With the call's stream gone, what the extension sends later goes nowhere.
    { auto dropped = std::move(call); }
    // Checked and then tested again, because EXPECT doesn't stop the coroutine and using an empty
    // optional would be undefined.
    EXPECT_TRUE(kept_notifier);
    if (kept_notifier)
      out.push_back(kept_notifier->try_send(ServerNotification{"late", std::nullopt}) ==
                            zelvo_mcp::NotificationSender::Status::Closed
                        ? "late one refused"
                        : "late one taken");
    // The senders go with the loop they belong to.
    kept_notifier.reset();
    subscription_sender.reset();
    co_return out;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"result done", "notifications/progress", "notifications/message",
                                            "late one refused"}));
}

TEST_F(LeaseDispatch, ACallersNotifierGoesToTheExtensionAndTheStreamIsTheSubscriptionAlone) {
  boost::asio::any_io_executor executor;
  std::optional<zelvo_mcp::NotificationSender> seen_notifier;
  alpha->on("run", [&](mcp::CallToolRequestParams, zelvo_mcp::ToolCallContext context,
                       CancellationToken) -> boost::asio::awaitable<CallToolOutcome> {
    seen_notifier = context.notifier;
    co_return text_tool_result("done", false);
  });
  const auto lease = parts.lease();
  run_async([&]() -> boost::asio::awaitable<void> {
    executor = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = zelvo_common::make_unbounded_channel<ServerNotification>(executor);
    auto inputs = with_id("tc9");
    // A copy: tx stays here, and the extension gets the caller's own sender in place of one made
    // by the lease.
    inputs.notifier = tx;
    const CancellationToken cancel;
    auto call = co_await lease.dispatch("alpha__run", std::nullopt, std::move(inputs), cancel);
    co_await std::move(call.result);
    EXPECT_TRUE(seen_notifier);
    // Sent after the call has ended and still received, since this channel belongs to the caller
    // and not to the call.
    if (seen_notifier) seen_notifier->send(ServerNotification{"mine", std::nullopt});
    seen_notifier.reset();
    // Doesn't wait: the message is already in the channel, and a failure shows as an empty result
    // instead of a test that hangs.
    auto got = rx.try_receive();
    EXPECT_TRUE(got && got->method == "mine");
    // The subscription of the fake ends at once; the call's stream ends with it.
    EXPECT_FALSE(co_await call.notifications->receive());
  }());
}

TEST_F(LeaseDispatch, QuestionsOfTheServerReachTheCallsActionRequiredStream) {
  auto manager = parts.action_required;
  alpha->on("run", [&](mcp::CallToolRequestParams, zelvo_mcp::ToolCallContext context,
                       CancellationToken) -> boost::asio::awaitable<CallToolOutcome> {
    // Nobody answers: the question times out after it reached the stream.
    const Json schema{{"type", "object"}};
    const std::chrono::milliseconds wait(50);
    // The question finds its stream by session and call id, here "s1" and "tc1", the pair the
    // lease registered at dispatch. With another id it wouldn't reach this call.
    auto answer = co_await manager->request_elicitation(context.session_id, *context.tool_call_request_id, "Your name?",
                                                        schema, wait);
    co_return text_tool_result(answer ? "answered" : answer.error(), false);
  });
  const auto lease = parts.lease();
  const auto events = run_async([&]() -> boost::asio::awaitable<std::vector<ToolCallEvent>> {
    auto inputs = with_id("tc1");
    // Prepared with the same id to show that a pair already taken doesn't stop the second call; it
    // just gets no stream for questions.
    auto same = with_id("tc1");
    const CancellationToken cancel;
    auto call = co_await lease.dispatch("alpha__run", std::nullopt, std::move(inputs), cancel);
    // A second dispatch with the same pair while the first is registered runs without a stream.
    auto second = co_await lease.dispatch("beta__run", std::nullopt, std::move(same), cancel);
    EXPECT_FALSE(second.action_required);
    EXPECT_TRUE(call.action_required);
    // The call is moved in, so its stream, and with it the registration, is gone when the drain
    // returns; the last part of the test relies on that.
    auto events = co_await drain_call(std::move(call));
    co_return events;
  }());
  // First the question, then the result. The timeout isn't an error of the call, because the
  // handler turns it into an ordinary text.
  ASSERT_EQ(events.size(), 2u);
  const auto* message = std::get_if<pt::Message>(&events[0].item);
  ASSERT_NE(message, nullptr);
  ASSERT_EQ(message->content.size(), 1u);
  const auto* action = std::get_if<pt::ActionRequired>(&message->content[0]);
  ASSERT_NE(action, nullptr);
  const auto* question = std::get_if<pt::ElicitationData>(&action->data);
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(question->message, "Your name?");
  EXPECT_EQ(text_of(std::get<CallToolOutcome>(events[1].item)), "Timeout waiting for user response");
  // The registration went with the call's stream.
  run_async([&]() -> boost::asio::awaitable<void> {
    auto inputs = with_id("tc1");
    const CancellationToken cancel;
    auto again = co_await lease.dispatch("beta__run", std::nullopt, std::move(inputs), cancel);
    EXPECT_TRUE(again.action_required);
    co_await std::move(again.result);
  }());
}

TEST_F(LeaseDispatch, TheCallsCancellationReachesTheExtension) {
  alpha->on("run", [](mcp::CallToolRequestParams, zelvo_mcp::ToolCallContext,
                      CancellationToken cancel) -> boost::asio::awaitable<CallToolOutcome> {
    co_await cancel.cancelled();
    co_return std::unexpected(mcp::ErrorData{-32800, "stopped by the caller", std::nullopt});
  });
  const auto lease = parts.lease();
  CancellationToken cancel;
  const auto result = run_async([&]() -> boost::asio::awaitable<CallToolOutcome> {
    auto inputs = with_id("tc1");
    auto call = co_await lease.dispatch("alpha__run", std::nullopt, std::move(inputs), cancel);
    // Cancels after the dispatch and before the result is awaited, so the handler may first see
    // the token when it is already cancelled; waiting on it must then finish at once.
    cancel.cancel();
    auto outcome = co_await std::move(call.result);
    co_return outcome;
  }());
  // The server's own error passes unchanged.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (mcp::ErrorData{-32800, "stopped by the caller", std::nullopt}));
}

TEST_F(LeaseDispatch, ExtensionChangesApplyOnlyForPlatformExtensions) {
  // Attaches the change to the metadata of an ordinary result, next to an unrelated entry "kept".
  // That entry must survive, which shows that only the change is taken out.
  const auto with_change = [](mcp::CallToolRequestParams, zelvo_mcp::ToolCallContext,
                              CancellationToken) -> boost::asio::awaitable<CallToolOutcome> {
    auto result = with_extension_mutation(ExtensionMutation{ExtensionMutation::Action::Enable, "Git"},
                                          *text_tool_result("changed", false));
    (*result.meta)["kept"] = true;
    co_return result;
  };
  auto manager_client = std::make_shared<FakeClient>(std::vector<std::string>{"manage"});
  manager_client->on("manage", with_change);
  alpha->on("run", with_change);
  // Added before the lease is made, so the lease has one platform extension and two deferred ones
  // that answer with the same kind of result.
  parts.add(platform("Extension Manager"), manager_client);
  const auto lease = parts.lease();

  std::vector<std::pair<std::string, ExtensionMutation>> applied;
  std::optional<std::string> failure;
  // Records each change with its session. It reads failure by reference, so setting that variable
  // later makes the same applier fail.
  ExtensionMutationApplier apply = [&](std::string session_id,
                                       ExtensionMutation mutation) -> boost::asio::awaitable<std::expected<void, std::string>> {
    applied.emplace_back(std::move(session_id), std::move(mutation));
    if (failure) co_return std::unexpected(*failure);
    co_return std::expected<void, std::string>{};
  };
  const auto run = [&](std::string name, ExtensionMutationApplier applier) {
    return run_async([&]() -> boost::asio::awaitable<CallToolOutcome> {
      ExtensionLease::CallInputs inputs;
      const CancellationToken cancel;
      auto call = co_await lease.dispatch(name, std::nullopt, std::move(inputs), cancel);
      // The wrapped call replaces the plain one, and the change is applied on the way to its
      // result: the outcome awaited next already reflects whether that worked.
      call = wrap_for_extension_mutation(std::move(call), applier, "s1");
      auto outcome = co_await std::move(call.result);
      co_return outcome;
    }());
  };

  // From a deferred extension the change is dropped unread.
  const auto from_stdio = run("alpha__run", apply);
  ASSERT_TRUE(from_stdio);
  EXPECT_EQ(from_stdio->meta, (Json{{"kept", true}}));
  EXPECT_TRUE(applied.empty());

  const auto from_platform = run("extensionmanager__manage", apply);
  ASSERT_TRUE(from_platform);
  EXPECT_EQ(from_platform->meta, (Json{{"kept", true}}));
  // One entry after two calls: the change that came from alpha never reached the applier.
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].first, "s1");
  EXPECT_EQ(applied[0].second, (ExtensionMutation{ExtensionMutation::Action::Enable, "Git"}));

  // The tool itself succeeded both times, yet the call ends in an error when the change can't be
  // applied or there is no applier. Otherwise the model would believe that the extension is
  // enabled.
  failure = "Extension 'Git' not found";
  EXPECT_EQ(text_of(run("extensionmanager__manage", apply)), "error -32603: Extension 'Git' not found");
  EXPECT_EQ(text_of(run("extensionmanager__manage", nullptr)),
            "error -32603: changing extensions is not available in this build");
}

TEST_F(LeaseDispatch, AppPagesAreReadAfterASuccessfulCallWhenAppsAreOn) {
  auto pages = std::make_shared<FakeClient>(std::vector<mcp::Tool>{tool("show", Json{{"ui", {{"resourceUri", "ui://show"}}}})});
  parts.add(stdio("pages"), pages);
  // With apps off the page isn't read and the result carries no metadata, although the tool names
  // a page.
  const auto plain = call_through(parts.lease(false), "pages__show");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->meta);
  // The fake has no resources: the read fails and the attachment says why.
  const auto attached = call_through(parts.lease(true), "pages__show");
  ASSERT_TRUE(attached);
  ASSERT_TRUE(attached->meta);
  // The attachment names the tool as the extension knows it, "show" and not "pages__show". The
  // failed read is reported inside it, and the call remains a success.
  const auto& app = attached->meta->at(std::string(kToolUpdateMetaKey)).at("mcpApp");
  EXPECT_EQ(app.at("toolName"), "show");
  EXPECT_EQ(app.at("extensionName"), "pages");
  EXPECT_EQ(app.at("resourceUri"), "ui://show");
  EXPECT_EQ(app.at("readError"), "Transport closed");
}

// --- enable_tools -----------------------------------------------------------------------------

TEST(EnableTools, OnlyDeferredToolsVisibleToTheModelCanBeEnabled) {
  LeaseParts parts;
  parts.add(stdio("git"), std::make_shared<FakeClient>(std::vector<mcp::Tool>{
                              tool("status"), tool("hidden", Json{{"ui", {{"visibility", {"app"}}}}})}));
  parts.add(platform("todo"), std::make_shared<FakeClient>(std::vector<std::string>{"write"}));
  const auto lease = parts.lease();
  struct Case {
    std::optional<Json> arguments;
    std::string text;
    bool is_error;
  };
  // The names are checked as a whole: the third row starts with a valid name and still enables
  // nothing, and the message gives the first name refused. A tool hidden from the model is
  // answered just like an unknown one.
  const Case cases[] = {
      {Json{{"tool_names", {"git__status"}}}, R"({"enabled":["git__status"]})", false},
      {Json{{"tool_names", Json::array()}}, R"({"enabled":[]})", false},
      {Json{{"tool_names", {"git__status", "todo__write", "nope"}}}, "Unknown MCP tool: todo__write", true},
      {Json{{"tool_names", {"git__hidden"}}}, "Unknown MCP tool: git__hidden", true},
      {std::nullopt, "missing field `tool_names`", true},
      {Json{{"tool_names", "git__status"}}, "", true},
  };
  for (const auto& c : cases) {
    const auto answer = run_async(answer_enable_tools(lease, c.arguments));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->is_error, c.is_error) << text_of(answer);
    // An empty text marks a row whose wording isn't checked; is_error still is.
    if (!c.text.empty()) {
      EXPECT_EQ(text_of(answer), c.text);
    }
    // A success carries the same data twice, as text and as structured content, and the two must
    // agree.
    if (!c.is_error) {
      EXPECT_EQ(answer->structured_content, Json::parse(c.text));
    }
  }
}

TEST(EnableTools, DispatchAnswersItOnlyWhenToolsAreDeferredAndCodeExecutionIsAbsent) {
  LeaseParts parts;
  auto git = std::make_shared<FakeClient>(std::vector<std::string>{"status"});
  parts.add(stdio("git"), git);
  Session session;
  session.id = "s1";
  session.working_dir = "/work";
  // deferral is the switch under test; the tool call is the same each time. Every use gets a new
  // lease, so it sees the slots present at that moment.
  const auto dispatch = [&](const ExtensionLease& lease, bool deferral) {
    ToolDispatchContext context{std::make_shared<PendingToolOutput>(), nullptr, deferral, nullptr};
    return run_async([&]() -> boost::asio::awaitable<CallToolOutcome> {
      mcp::CallToolRequestParams call{std::nullopt, "enable_tools", Json{{"tool_names", {"git__status"}}}};
      const CancellationToken cancel;
      auto dispatched = co_await dispatch_tool_call(context, session, "tc1", call, std::nullopt, lease, cancel, nullptr);
      // A dispatch can fail before there is a call to await; its error is returned like one from
      // the result, so the checks can treat both alike.
      if (!dispatched) co_return std::unexpected(dispatched.error());
      auto outcome = co_await std::move(dispatched->result);
      co_return outcome;
    }());
  };
  EXPECT_EQ(text_of(dispatch(parts.lease(), true)), R"({"enabled":["git__status"]})");
  // The dispatcher answered by itself: no extension was called for it.
  EXPECT_TRUE(git->calls().empty());
  // Without deferral the name has no special meaning and goes through the lease like any other,
  // where it isn't found.
  EXPECT_EQ(text_of(dispatch(parts.lease(), false)),
            "error -32002: Tool 'enable_tools' not found. Available tools: [git__status]");
  // Has no tools of its own, but its presence alone stops the special answer, even with deferral
  // on.
  parts.add(platform("code_execution"), std::make_shared<FakeClient>(std::vector<std::string>{}));
  EXPECT_EQ(text_of(dispatch(parts.lease(), true)),
            "error -32002: Tool 'enable_tools' not found. Available tools: [git__status]");
}

// --- prompts and resources --------------------------------------------------------------------

class LeasePrompts : public ::testing::Test {
 protected:
  void SetUp() override {
    zelvo_mcp::ListPromptsResult page;
    page.prompts.push_back(zelvo_mcp::Prompt{.name = "review"});
    // The page claims that more follow, yet the prompt test expects "review" once: the listing
    // takes the first page.
    page.next_cursor = "page-2";
    docs->prompts = page;
    zelvo_mcp::ListResourcesResult listed;
    listed.resources.push_back(zelvo_mcp::Resource{.uri = "u1", .name = "a"});
    listed.resources.push_back(zelvo_mcp::Resource{.uri = "u2", .name = "b"});
    docs->resources = listed;
    zelvo_mcp::InitializeResult info;
    info.capabilities.resources = zelvo_mcp::ResourcesCapability{};
    docs->info = info;
    empty_docs->resources = zelvo_mcp::ListResourcesResult{};
    empty_docs->info = info;
    // Answers resources but does not announce them.
    quiet->resources = listed;
    parts.add(stdio("Docs"), docs);
    parts.add(platform("todo"), todo);
    parts.add(stdio("empty"), empty_docs);
    parts.add(stdio("quiet"), quiet);
    parts.add(stdio("gone"), nullptr);
  }

  LeaseParts parts;
  std::shared_ptr<FakeClient> docs = std::make_shared<FakeClient>(std::vector<std::string>{});
  std::shared_ptr<FakeClient> todo = std::make_shared<FakeClient>(std::vector<std::string>{});
  std::shared_ptr<FakeClient> empty_docs = std::make_shared<FakeClient>(std::vector<std::string>{});
  std::shared_ptr<FakeClient> quiet = std::make_shared<FakeClient>(std::vector<std::string>{});
};

// Expects text throughout; std::get throws on any other kind of content, which fails the test.
std::vector<std::string> texts_of(const std::vector<mcp::Content>& items) {
  std::vector<std::string> out;
  for (const auto& c : items) out.push_back(std::get<mcp::TextContent>(c).text);
  return out;
}

TEST_F(LeasePrompts, ExtensionsAreFoundByKeyAndUnknownOnesAreNotValid) {
  const auto lease = parts.lease();
  // White space is removed and case folded before the comparison, so " d O c s " gives the key
  // "docs".
  EXPECT_EQ(run_async(lease.find_running_extension(" d O c s "))->client.get(), docs.get());
  EXPECT_EQ(run_async(lease.find_running_extension("gone")), nullptr);
  EXPECT_EQ(run_async(lease.find_running_extension("nothing")), nullptr);
  const auto client = run_async(lease.get_extension_client("DOCS"));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->get(), docs.get());
  // An extension that failed to start is answered like one that doesn't exist, and the message
  // repeats the name as the caller wrote it.
  for (const char* name : {"No Such Thing", "gone"}) {
    const auto missing = run_async(lease.get_extension_client(name));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              (mcp::ErrorData{-32602, "Extension " + std::string(name) + " is not valid", std::nullopt}));
  }
}

TEST_F(LeasePrompts, PromptsOfEveryRunningExtensionAndTheFailuresLeftOut) {
  const auto lease = parts.lease();
  const auto prompts = run_async(lease.list_prompts(CancellationToken{}));
  ASSERT_EQ(prompts.size(), 1u);
  // The map is keyed by the display name "Docs", not by the key "docs". The extensions that failed
  // are simply absent, with no entry to say so.
  ASSERT_TRUE(prompts.contains("Docs"));
  EXPECT_EQ(prompts.at("Docs"), (std::vector<zelvo_mcp::Prompt>{zelvo_mcp::Prompt{.name = "review"}}));

  const auto failed = run_async(lease.list_extension_prompts("todo", CancellationToken{}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (mcp::ErrorData{-32603, "Unable to list prompts for todo, TransportClosed", std::nullopt}));
  // Changed while the lease is in use and seen by the next request, so prompts aren't kept the way
  // the tool list is.
  todo->prompts = std::unexpected(zelvo_mcp::McpRequestError::server_error({-32601, "no prompts", std::nullopt}));
  EXPECT_EQ(run_async(lease.list_extension_prompts("todo", CancellationToken{})).error().message,
            R"(Unable to list prompts for todo, McpError(ErrorData { code: -32601, message: "no prompts", data: None }))");

  // With nothing running, both listings are empty successes and not errors.
  const ExtensionLease none("s1", {}, std::nullopt, nullptr, false);
  EXPECT_TRUE(run_async(none.list_prompts(CancellationToken{})).empty());
  EXPECT_TRUE(run_async(none.list_resources(std::nullopt, CancellationToken{}))->empty());
}

TEST_F(LeasePrompts, GetPromptPassesTheArgumentsAndNamesTheFailure) {
  const auto lease = parts.lease();
  zelvo_mcp::GetPromptResult rendered;
  rendered.description = "a review";
  docs->prompt = rendered;
  const auto got = run_async(lease.get_prompt("docs", "review", Json{{"file", "a.cpp"}}, CancellationToken{}));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, rendered);
  ASSERT_EQ(docs->prompt_requests.size(), 1u);
  // The request reaches the extension with the prompt name and the arguments unchanged.
  EXPECT_EQ(docs->prompt_requests[0], (std::pair<std::string, Json>{"review", Json{{"file", "a.cpp"}}}));

  // This message uses the readable form of the cause, "Transport closed", whereas the listing
  // errors carry its debug form, "TransportClosed".
  EXPECT_EQ(run_async(lease.get_prompt("todo", "x", Json::object(), CancellationToken{})).error().message,
            "Failed to get prompt: Transport closed");
  EXPECT_EQ(run_async(lease.get_prompt("Nope", "x", Json::object(), CancellationToken{})).error().message,
            "Extension Nope is not valid");
}

TEST_F(LeasePrompts, ResourcesAreOneTextPerExtensionThatAnnouncesThem) {
  const auto lease = parts.lease();
  const auto all = run_async(lease.list_resources(std::nullopt, CancellationToken{}));
  ASSERT_TRUE(all);
  // Two texts: one for docs, with a line for each resource, and an empty one for the extension
  // that announces resources but has none. quiet is left out although it would answer, because the
  // full listing asks only extensions that announce them.
  EXPECT_EQ(texts_of(*all), (std::vector<std::string>{"Docs - a, uri: (u1)\nDocs - b, uri: (u2)", ""}));

  // Named: that extension alone, under the name as given, announced or not.
  const auto named = run_async(lease.list_resources("quiet", CancellationToken{}));
  ASSERT_TRUE(named);
  EXPECT_EQ(texts_of(*named), (std::vector<std::string>{"quiet - a, uri: (u1)\nquiet - b, uri: (u2)"}));
  // A named extension that fails is an error for the caller; the full listing leaves such an
  // extension out instead.
  const auto failed = run_async(lease.list_resources("todo", CancellationToken{}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Unable to list resources for todo, TransportClosed");
  EXPECT_EQ(run_async(lease.list_extension_resources("nope", CancellationToken{})).error().code, -32602);

  // An announcing extension that fails is left out of the full listing.
  docs->resources = std::unexpected(zelvo_mcp::McpRequestError::timed_out(std::chrono::seconds(300)));
  EXPECT_EQ(texts_of(*run_async(lease.list_resources(std::nullopt, CancellationToken{}))), (std::vector<std::string>{""}));
}

// --- configuration look-up over the program's own registries ----------------------------------

TEST(ExtensionLookupGlobal, DefaultsComeFromTheProgramsRegistries) {
  // Stays in the registry of the process for later tests, so the key has to be unique here too.
  config::PlatformExtensionRegistry::global().add(
      config::PlatformExtensionInfo{"lookupplatform", "Lookup Platform", "Lookup", "Found by key", false});
  const auto defaults = default_extension_configs();
  // The short form must give the same as the one that is handed both registries; comparing them
  // avoids a fixed list that each new builtin would break.
  EXPECT_EQ(defaults, default_extension_configs(extension::builtin_extension_names(),
                                                config::PlatformExtensionRegistry::global()));
  // The search ignores case, and what comes back is a full configuration under the display name,
  // not under the text searched for.
  const auto found = lookup_extension_config("LOOKUPPLATFORM");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is<config::ExtensionConfig::Platform>());
  EXPECT_EQ(found->name(), "Lookup Platform");
  EXPECT_FALSE(lookup_extension_config("no-such-extension-anywhere"));
}

}  // namespace
}  // namespace zelvo::agents
