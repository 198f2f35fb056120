/*
 * Checks how verdicts on tool calls are produced and then merged. An inspector turns a list of
 * requests into InspectionResults, a chain runs its enabled inspectors in order and joins their
 * results, and permission_verdicts sorts the requests into approved, needs_approval and denied.
 * The tests first feed that merge hand-made results, then run the chain, then the permission and
 * repetition inspectors alone, and last a chain and the merge together. Inspectors are coroutines,
 * so run_async drives each one to its result. Stored permissions and tool annotations have to be
 * in place before inspect is called, because the verdict depends on them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "zelvo-common/log.hpp"
#include "testing/core/tool_turn_test_support.hpp"
#include "zelvo/agents/repetition_monitor.hpp"
#include "testing/log_capture.hpp"
#include "zelvo/security/security_inspectors.hpp"

using namespace zelvo::agents;
using namespace zelvo::agents::test_support;
using zelvo::config::ToolPermissionLevel;
using zelvo::config::ZelvoMode;
using Kind = InspectionAction::Kind;

namespace {

// Reason and confidence are fixed because the merge and chain tests compare only ids, inspector
// names and the resulting sets. The inspector name matters: the merge treats results named
// "permission" differently from the rest.
InspectionResult result(std::string id, InspectionAction action, std::string inspector,
                        std::optional<std::string> finding = std::nullopt) {
  return InspectionResult{std::move(id), std::move(action), "because", 1.0F, std::move(inspector), std::move(finding)};
}

// Keeps the order of the list, so the vector comparisons in the tests check the order of requests
// as well as membership.
std::vector<std::string> ids(const std::vector<ToolRequest>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.id);
  return out;
}

// An inspector that returns fixed results, or fails, and counts its calls.
class FixedInspector final : public ToolInspector {
 public:
  FixedInspector(std::string name, AgentResult<std::vector<InspectionResult>> answer, bool enabled = true)
      : name_(std::move(name)), answer_(std::move(answer)), enabled_(enabled) {}
  std::string_view name() const override { return name_; }
  // Asio awaitables start lazily, so the counter goes up when the coroutine is awaited, not when
  // inspect is merely called. An inspector that the chain skips therefore stays at 0.
  boost::asio::awaitable<AgentResult<std::vector<InspectionResult>>> inspect(std::string_view,
                                                                            std::span<const ToolRequest>,
                                                                            std::span<const Message>,
                                                                            ZelvoMode) const override {
    ++calls;
    // Returns a copy of the member, so the same inspector can be asked again and give the same
    // answer.
    co_return answer_;
  }
  bool is_enabled() const override { return enabled_; }
  // Mutable because inspect is const in the interface; public so that a test can read it through a
  // plain pointer.
  mutable int calls = 0;

 private:
  std::string name_;
  AgentResult<std::vector<InspectionResult>> answer_;
  bool enabled_;
};

// --- merging -------------------------------------------------------------------------------------

struct MergeCase {
  // Becomes part of the test's name, so it must be unique within the suite and hold only
  // characters GoogleTest accepts, with no spaces or dashes.
  std::string name;
  std::vector<InspectionResult> results;  // permission results first, then the others
  // Expected request ids for each set. Both "a" and "b" appear exactly once across the three
  // lists, since a request lands in a single set.
  std::vector<std::string> approved, needs_approval, denied;
};

class PermissionVerdicts : public ::testing::TestWithParam<MergeCase> {};

// Every case uses the same two requests, and only the results differ. The permission verdict gives
// the starting set, and other inspectors can only move a request towards denial. For example,
// allow from "permission" plus deny from "repetition" puts "a" in denied, while deny from
// "permission" plus allow from "security" leaves it there.
TEST_P(PermissionVerdicts, StricterVerdictsWin) {
  const auto& c = GetParam();
  const std::vector<ToolRequest> requests{tool_request("a", "t__a"), tool_request("b", "t__b")};
  const auto sets = permission_verdicts(requests, c.results);
  EXPECT_EQ(ids(sets.approved), c.approved);
  EXPECT_EQ(ids(sets.needs_approval), c.needs_approval);
  EXPECT_EQ(ids(sets.denied), c.denied);
}

const auto kAllow = InspectionAction::allow();
const auto kDeny = InspectionAction::deny();
const auto kAsk = InspectionAction::require_approval();

// Two cases are easy to break. A request without any permission result goes to needs_approval, not
// approved, so silence never counts as consent. When "permission" answers twice for "a", allow
// then deny, the first answer stands and "a" stays approved; the same deny from another inspector
// would have won.
INSTANTIATE_TEST_SUITE_P(
    Merge, PermissionVerdicts,
    ::testing::Values(
        MergeCase{"PermissionAloneDecides", {result("a", kAllow, "permission"), result("b", kDeny, "permission")},
                  {"a"}, {}, {"b"}},
        MergeCase{"NoPermissionVerdictAsks", {result("a", kAllow, "permission")}, {"a"}, {"b"}, {}},
        MergeCase{"DenyOfAnyInspectorBeatsAllow",
                  {result("a", kAllow, "permission"), result("b", kAllow, "permission"),
                   result("a", kDeny, "repetition")},
                  {"b"}, {}, {"a"}},
        MergeCase{"DenyBeatsAsk",
                  {result("a", kAsk, "permission"), result("b", kAllow, "permission"), result("a", kDeny, "security")},
                  {"b"}, {}, {"a"}},
        MergeCase{"AskBeatsAllow",
                  {result("a", kAllow, "permission"), result("b", kAllow, "permission"), result("b", kAsk, "security")},
                  {"a"}, {"b"}, {}},
        MergeCase{"AllowNeverPromotes",
                  {result("a", kDeny, "permission"), result("b", kAsk, "permission"), result("a", kAllow, "security"),
                   result("b", kAllow, "egress")},
                  {}, {"b"}, {"a"}},
        MergeCase{"AskNeverUndoesDeny", {result("a", kDeny, "permission"), result("b", kAllow, "permission"),
                                         result("a", kAsk, "adversary")},
                  {"b"}, {}, {"a"}},
        MergeCase{"FirstPermissionResultCounts",
                  {result("a", kAllow, "permission"), result("a", kDeny, "permission"),
                   result("b", kAllow, "permission")},
                  {"a", "b"}, {}, {}},
        MergeCase{"UnknownIdsChangeNothing",
                  {result("a", kAllow, "permission"), result("b", kAllow, "permission"), result("z", kDeny, "security"),
                   result("z", kAsk, "security")},
                  {"a", "b"}, {}, {}}),
    [](const auto& info) { return info.param.name; });

// --- the chain -----------------------------------------------------------------------------------

TEST(InspectToolRequests, RunsEnabledInspectorsInOrderAndSkipsFailures) {
  std::vector<std::unique_ptr<ToolInspector>> inspectors;
  // Answers for "b" too, although only "a" is requested below. The chain hands results on as they
  // come and does not filter them by id; ids that match no request are ignored later, in the
  // merge.
  inspectors.push_back(std::make_unique<FixedInspector>(
      "first", std::vector<InspectionResult>{result("a", kAsk, "first"), result("b", kAllow, "first")}));
  // A failing inspector contributes no results and does not end the run: "last" still answers
  // after it.
  inspectors.push_back(std::make_unique<FixedInspector>("broken", std::unexpected(AgentError{"scanner down"})));
  auto off = std::make_unique<FixedInspector>("off", std::vector<InspectionResult>{result("a", kDeny, "off")}, false);
  // Taken before the move, which empties the unique_ptr. The pointer stays valid because the chain
  // owns the inspector until the end of the test.
  const auto* off_ptr = off.get();
  inspectors.push_back(std::move(off));
  inspectors.push_back(
      std::make_unique<FixedInspector>("last", std::vector<InspectionResult>{result("a", kDeny, "last")}));
  ToolInspectionChain chain(std::move(inspectors));
  const std::vector<ToolRequest> requests{tool_request("a", "t__a")};
  const std::vector<Message> conversation;

  const auto results = run_async(inspect_tool_requests(chain, "s", requests, conversation, ZelvoMode::Approve));
  std::vector<std::string> seen;
  for (const auto& r : results) seen.push_back(r.inspector_name + ":" + r.tool_request_id);
  EXPECT_EQ(seen, (std::vector<std::string>{"first:a", "first:b", "last:a"}));
  EXPECT_EQ(off_ptr->calls, 0);
  // No inspector here is called "permission", so the lookup gives null and callers have to allow
  // for that.
  EXPECT_EQ(chain.permission_inspector(), nullptr);
}

// The chain looks up its permission inspector by name and also by concrete type. The expected list
// fixes the order as well: the security inspectors first, then permission, then repetition. The
// null store is enough here because nothing is inspected.
TEST(InspectionChain, FindsThePermissionInspectorByNameAndType) {
  auto chain = new_tool_inspection_chain(zelvo::security::security_inspectors(), nullptr);
  std::vector<std::string> names;
  for (const auto& i : chain->inspectors()) names.emplace_back(i->name());
  EXPECT_EQ(names, (std::vector<std::string>{"security", "egress", "adversary", "permission", "repetition"}));
  ASSERT_NE(chain->permission_inspector(), nullptr);

  // A stranger under the same name is not the permission inspector.
  std::vector<std::unique_ptr<ToolInspector>> impostor;
  impostor.push_back(std::make_unique<FixedInspector>("permission", std::vector<InspectionResult>{}));
  EXPECT_EQ(ToolInspectionChain(std::move(impostor)).permission_inspector(), nullptr);
}

// --- the permission inspector --------------------------------------------------------------------

struct PermissionCase {
  std::string name;
  ZelvoMode mode;
  std::string tool;
  // Empty means that nothing is stored for the tool, so mode, annotation and tool name decide.
  std::optional<ToolPermissionLevel> user_level;
  bool read_only;
  Kind kind;
  std::string reason;
  // Extra text for the approval question. It is expected only for extension management with no
  // stored user level; with AskBefore stored, the reason is the same but the prompt stays empty.
  std::optional<std::string> prompt;
};

class PermissionInspection : public ::testing::TestWithParam<PermissionCase> {};

// Runs one request through an inspector with its own store and a single annotated tool, then
// checks every field of the verdict.
TEST_P(PermissionInspection, ModeAndStandingPermissionDecide) {
  const auto& c = GetParam();
  // Declared before the store so that it is destroyed after it.
  TempDir dir;
  auto store = zelvo::config::open_tool_permission_store(dir.path());
  ASSERT_TRUE(store);
  if (c.user_level) {
    ASSERT_TRUE((*store)->set_user_permission(c.tool, *c.user_level));
  }
  PermissionInspector inspector(*store);
  ToolDefinition tool;
  tool.name = c.tool;
  // The optional must hold a value before the hint is set through it; dereferencing an empty
  // optional is undefined behaviour.
  tool.annotations = zelvo_provider_types::mcp::ToolAnnotations{};
  tool.annotations->read_only_hint = c.read_only;
  inspector.set_tools(std::span(&tool, 1));

  // The unparsed request "u" gets no verdict, which is why exactly one result is expected below.
  const std::vector<ToolRequest> requests{tool_request("r", c.tool), unparsed_request("u")};
  const std::vector<Message> conversation;
  auto results = run_async(inspector.inspect("s", requests, conversation, c.mode));
  ASSERT_TRUE(results);
  // Fatal on purpose: front() on an empty vector would be undefined behaviour.
  ASSERT_EQ(results->size(), 1U);
  const auto& r = results->front();
  EXPECT_EQ(r.tool_request_id, "r");
  EXPECT_EQ(r.action.kind, c.kind);
  EXPECT_EQ(r.action.prompt, c.prompt);
  EXPECT_EQ(r.reason, c.reason);
  EXPECT_EQ(r.inspector_name, "permission");
  EXPECT_EQ(r.confidence, 1.0F);
  EXPECT_FALSE(r.finding_id);
}

// The cases pin down precedence. Auto allows even a tool stored as NeverAllow, so the mode is
// checked before the store. A stored level beats the read-only hint: NeverAllow denies a read-only
// tool in SmartApprove. Without a stored level, a read-only tool passes in SmartApprove but still
// asks in Approve. In UserAllowsReadOnly the stored level is what lets the call through, yet the
// reason names the annotation.
INSTANTIATE_TEST_SUITE_P(
    Modes, PermissionInspection,
    ::testing::Values(
        PermissionCase{"AutoAllowsEverything", ZelvoMode::Auto, "dev__rm", ToolPermissionLevel::NeverAllow, false,
                       Kind::Allow, "Auto mode - all tools approved", std::nullopt},
        PermissionCase{"UserAllows", ZelvoMode::Approve, "dev__w", ToolPermissionLevel::AlwaysAllow, false, Kind::Allow,
                       "User permission allows this tool", std::nullopt},
        PermissionCase{"UserAllowsReadOnly", ZelvoMode::Approve, "dev__r", ToolPermissionLevel::AlwaysAllow, true,
                       Kind::Allow, "Tool annotated as read-only", std::nullopt},
        PermissionCase{"UserDenies", ZelvoMode::SmartApprove, "dev__r", ToolPermissionLevel::NeverAllow, true,
                       Kind::Deny, "User permission denies this tool", std::nullopt},
        PermissionCase{"UserAsks", ZelvoMode::Approve, "extensionmanager__manage_extensions",
                       ToolPermissionLevel::AskBefore, false, Kind::RequireApproval,
                       "Extension management requires user approval", std::nullopt},
        PermissionCase{"SmartApproveReadOnly", ZelvoMode::SmartApprove, "dev__r", std::nullopt, true, Kind::Allow,
                       "Tool annotated as read-only", std::nullopt},
        PermissionCase{"ApproveAsksEvenReadOnly", ZelvoMode::Approve, "dev__r", std::nullopt, true,
                       Kind::RequireApproval, "Tool requires user approval", std::nullopt},
        PermissionCase{"ExtensionManagementPrompt", ZelvoMode::SmartApprove, "extensionmanager__manage_extensions",
                       std::nullopt, false, Kind::RequireApproval, "Extension management requires user approval",
                       "Extension management requires approval for security"},
        PermissionCase{"ExtensionManagementPromptInApprove", ZelvoMode::Approve,
                       "extensionmanager__manage_extensions", std::nullopt, true, Kind::RequireApproval,
                       "Extension management requires user approval",
                       "Extension management requires approval for security"},
        // Without a provider manager the judge cannot be asked: the call is asked about.
        PermissionCase{"SmartApproveWithoutAJudge", ZelvoMode::SmartApprove, "dev__w", std::nullopt, false,
                       Kind::RequireApproval, "Tool requires user approval", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Chat mode succeeds with an empty list instead of an error, even with no store. This plain TEST
// can share the suite name with the parameterised one because that one is registered under the
// "Modes/" prefix.
TEST(PermissionInspection, ChatModeGivesNoVerdicts) {
  PermissionInspector inspector(nullptr);
  const std::vector<ToolRequest> requests{tool_request("r", "dev__x")};
  const std::vector<Message> conversation;
  auto results = run_async(inspector.inspect("s", requests, conversation, ZelvoMode::Chat));
  ASSERT_TRUE(results);
  EXPECT_TRUE(results->empty());
}

TEST(PermissionInspection, RefreshReplacesTheReadOnlySetAndRecordsToolsThatWrite) {
  TempDir dir;
  auto store = zelvo::config::open_tool_permission_store(dir.path());
  ASSERT_TRUE(store);
  PermissionInspector inspector(*store);
  // Four kinds of tool: hint true, hint false, no annotations at all, and annotations without a
  // hint.
  std::vector<ToolDefinition> tools(4);
  tools[0].name = "dev__read";
  tools[0].annotations = zelvo_provider_types::mcp::ToolAnnotations{};
  tools[0].annotations->read_only_hint = true;
  tools[1].name = "dev__write";
  tools[1].annotations = zelvo_provider_types::mcp::ToolAnnotations{};
  tools[1].annotations->read_only_hint = false;
  tools[2].name = "dev__plain";
  tools[3].name = "dev__unhinted";
  tools[3].annotations = zelvo_provider_types::mcp::ToolAnnotations{};
  inspector.set_tools(tools);
  EXPECT_TRUE(inspector.is_read_only_tool("dev__read"));
  EXPECT_FALSE(inspector.is_read_only_tool("dev__write"));
  // Only an explicit false hint writes an AskBefore entry under "smart_approve". The two tools
  // without a hint leave the store untouched, so the lookups below return an empty optional.
  EXPECT_EQ((*store)->get_tool_permission("smart_approve", "dev__write"), ToolPermissionLevel::AskBefore);
  EXPECT_FALSE((*store)->get_tool_permission("smart_approve", "dev__plain"));
  EXPECT_FALSE((*store)->get_tool_permission("smart_approve", "dev__unhinted"));

  // The new list replaces the old set instead of adding to it, so an empty list forgets
  // "dev__read".
  inspector.set_tools({});
  EXPECT_FALSE(inspector.is_read_only_tool("dev__read"));
}

// --- repetition ----------------------------------------------------------------------------------

TEST(RepetitionMonitor, CountsIdenticalConsecutiveCalls) {
  struct Call {
    std::string name;
    nlohmann::ordered_json args;
    bool passes;
  };
  // One monitor sees all ten calls in turn, so each expectation depends on those before it. A
  // change of name or of arguments starts the count again at 1: "b" with x=1 gives 1, "b" with x=2
  // gives 1 then 2, and "b" with null gives 1 then 2. That last 2 is the final repeat_count.
  const std::vector<Call> calls{
      {"a", {{"x", 1}}, true},  {"a", {{"x", 1}}, true},  {"a", {{"x", 1}}, true},
      {"a", {{"x", 1}}, false},  // the fourth identical call passes the limit of 3
      {"a", {{"x", 1}}, false},  {"b", {{"x", 1}}, true},  // another name resets
      {"b", {{"x", 2}}, true},   {"b", {{"x", 2}}, true},  {"b", nullptr, true},
      {"b", nullptr, true},
  };
  ToolMonitor monitor{3, std::nullopt, 0};
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(check_tool_call(monitor, {calls[i].name, calls[i].args}), calls[i].passes) << "call " << i;
  EXPECT_EQ(monitor.repeat_count, 2U);
}

TEST(RepetitionMonitor, ALimitOfZeroRefusesTheSecondIdenticalCallAndNoLimitNone) {
  // The limit is compared only when a call repeats the previous one. So even a limit of 0 lets the
  // first call through, refuses the second identical one (count 2, above 0) and accepts "b" as a
  // new call.
  ToolMonitor zero{0, std::nullopt, 0};
  EXPECT_TRUE(check_tool_call(zero, {"a", nullptr}));
  EXPECT_FALSE(check_tool_call(zero, {"a", nullptr}));
  EXPECT_TRUE(check_tool_call(zero, {"b", nullptr}));

  ToolMonitor unlimited;
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(check_tool_call(unlimited, {"a", nullptr}));
  // Without a limit, repeats are not counted: after 50 identical calls the count is still 1.
  EXPECT_EQ(unlimited.repeat_count, 1U);
}

// Each request is judged against the same stored state, as if it came next. With "dev__ls" already
// seen twice and a limit of 2, r1 and r2 would each be the third call, so both are denied. r3
// names another tool and r4 could not be parsed, so neither gets a result; an acceptable call
// yields no explicit allow.
TEST(RepetitionInspector, JudgesEachRequestAgainstTheStoredStateOnly) {
  ToolMonitor stored{2, MonitoredToolCall{"dev__ls", nullptr}, 2};
  RepetitionInspector inspector(stored);
  const std::vector<ToolRequest> requests{tool_request("r1", "dev__ls", nullptr), tool_request("r2", "dev__ls", nullptr),
                                          tool_request("r3", "dev__cat", nullptr), unparsed_request("r4")};
  const std::vector<Message> conversation;
  auto results = run_async(inspector.inspect("s", requests, conversation, ZelvoMode::Auto));
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& r = (*results)[i];
    EXPECT_EQ(r.tool_request_id, i == 0 ? "r1" : "r2");
    EXPECT_EQ(r.action.kind, Kind::Deny);
    EXPECT_EQ(r.reason, "Tool 'dev__ls' has exceeded maximum repetitions");
    EXPECT_EQ(r.inspector_name, "repetition");
    EXPECT_EQ(r.finding_id, "REP-001");
    EXPECT_EQ(r.confidence, 1.0F);
  }
  // The stored state must not move during inspection. Had the requests been counted in it, r3
  // would have reset the count to 1 and replaced last_call.
  EXPECT_EQ(inspector.monitor().repeat_count, 2U);
  EXPECT_EQ(inspector.monitor().last_call, stored.last_call);
}

// Joins the chain and the merge. In Auto mode the permission inspector allows both requests, and
// then the repetition inspector denies r1, because "dev__ls" would reach a count of 2 against a
// limit of 0. r2 names another tool and stays approved.
TEST(RepetitionInspector, ADenialMovesAnAllowedRequestToDenied) {
  std::vector<std::unique_ptr<ToolInspector>> inspectors;
  // A null store is enough here, since Auto mode gives its verdict without a stored permission.
  inspectors.push_back(std::make_unique<PermissionInspector>(nullptr));
  inspectors.push_back(std::make_unique<RepetitionInspector>(ToolMonitor{0, MonitoredToolCall{"dev__ls", nullptr}, 1}));
  ToolInspectionChain chain(std::move(inspectors));
  const std::vector<ToolRequest> requests{tool_request("r1", "dev__ls", nullptr), tool_request("r2", "dev__cat")};
  const std::vector<Message> conversation;
  const auto results = run_async(inspect_tool_requests(chain, "s", requests, conversation, ZelvoMode::Auto));
  const auto sets = permission_verdicts(requests, results);
  EXPECT_EQ(ids(sets.approved), std::vector<std::string>{"r2"});
  EXPECT_EQ(ids(sets.denied), std::vector<std::string>{"r1"});
}

}  // namespace
