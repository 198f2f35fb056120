/*
 * Checks how the agent's state machine is put together from OperationParams. One test feeds the
 * compaction threshold into the tool-call cutoff, as a pair of pure calculations. The others build
 * a machine around a scripted provider, then read its entries to compare operation order, the
 * slash command's handlers and the figures passed to the two compaction operations. Whether the
 * provider keeps its own context is the main switch between the expected results.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "testing/core/scripted_provider.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/machine_construction.hpp"
#include "zelvo/agents/services/operation_set.hpp"
#include "zelvo/agents/slash_command.hpp"
#include "zelvo/agents/state_machine/inactive_operation.hpp"
#include "zelvo/agents/state_machine/ops_compaction.hpp"
#include "zelvo/agents/state_machine/ops_tool_pair_compaction.hpp"
#include "zelvo/agents/state_machine/tool_confirmation.hpp"
#include "zelvo/security/security_inspectors.hpp"

namespace zelvo::agents {
namespace {

TEST(CompactionFigures, ThresholdAndCutoffFollowTheContextWindow) {
  struct Case {
    std::uint64_t context_limit;
    double threshold;
    std::optional<std::uint64_t> configured_cutoff;
    double effective;
    std::uint64_t cutoff;
  };
  // Reading the rows: 1000000 * 0.8 = 800000 exceeds 225000, so the threshold drops to 225000 /
  // 1000000 = 0.225. The cutoffs fit three calls per 20000 of limit times threshold, rounded down:
  // 102400 gives 15, 160000 gives 24 and 225000 gives 33. Computed cutoffs stay between 10 and
  // 500, which the smallest and largest limits reach.
  const std::vector<Case> cases{
      {8192, 0.8, std::nullopt, 0.8, 10},
      {128000, 0.8, std::nullopt, 0.8, 15},
      {200000, 0.8, std::nullopt, 0.8, 24},
      {1000000, 0.8, std::nullopt, 0.225, 33},
      {200000, 1.5, std::nullopt, 1.5, 24},  // outside (0, 1): passed on, the cutoff uses 0.8
      {200000, 0.8, 3, 0.8, 3},              // a configured cutoff has no lower bound
      {0, 0.8, std::nullopt, 0.8, 10},
      {100000000, 0.8, std::nullopt, 0.00225, 33},
      {std::numeric_limits<std::uint64_t>::max(), 1.5, std::nullopt, 1.5, 500},
  };
  for (const auto& c : cases) {
    // The adjusted threshold, not the configured one, goes on to the cutoff. With 0.8 in its place
    // the 1000000 row would land far above 33.
    const double effective = effective_compact_threshold(c.threshold, 225000, c.context_limit);
    EXPECT_DOUBLE_EQ(effective, c.effective) << c.context_limit;
    EXPECT_EQ(tool_call_cutoff(c.configured_cutoff, effective, c.context_limit), c.cutoff) << c.context_limit;
  }
}

std::vector<std::string> names_of(const std::vector<std::shared_ptr<Operation>>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) out.emplace_back(op->name());
  return out;
}

// The parameters of a machine over a scripted provider that does or does not keep its own context.
OperationParams scripted_params(bool own_context) {
  auto services = std::make_shared<AgentServices>();
  services->inspection_chain = new_tool_inspection_chain(security::security_inspectors(), nullptr);
  auto provider = std::make_shared<zelvo::test_support::ScriptedProvider>("scripted");
  provider->manages_context = own_context;
  OperationParams params;
  params.model_config.model_name = "m";
  params.provider = provider;
  params.services = services;
  params.session_id = "s";
  params.lease_slot = std::make_shared<ToolConfirmationEntry>();
  return params;
}

TEST(OperationSet, FixedOrderWithoutCompactionForOwnContextProvidersAndExtrasBeforeTheModelCall) {
  struct Case {
    bool own_context;
    std::vector<std::string> extras;
  };
  // The extras are deliberately not in alphabetical order, so a machine that sorted them would
  // fail.
  const std::vector<Case> cases{{false, {}}, {true, {}}, {false, {"extra-b", "extra-a"}}, {true, {"extra-a"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "own_context=" << c.own_context << " extras=" << c.extras.size());
    // The parameters are moved into build_operations below, so every case starts from a new set.
    OperationParams params = scripted_params(c.own_context);
    for (const auto& name : c.extras) params.extra_operations.push_back(std::make_shared<InactiveOperation>(name));
    const auto machine = build_operations(std::move(params));

    std::vector<std::string> expected = {"tool_approval", "skills",          "recipe",      "tool_execution",
                                         "remaining_tool_calls", "foreground_subagent", "steer", "bang_shell",
                                         "compaction",    "tool_pair_compaction", "doctor", "project",
                                         "retry",         "empty_response",  "stop_hook",   "exit_on_error",
                                         "max_turns"};
    // A provider with its own context loses "compaction" but keeps "tool_pair_compaction" in the
    // list; the latter is present and merely switched off.
    if (c.own_context) std::erase(expected, "compaction");
    expected.insert(expected.end(), c.extras.begin(), c.extras.end());

    std::vector<std::shared_ptr<Operation>> ops;
    for (const auto& e : machine->entries()) ops.push_back(e.operation);
    auto names = names_of(ops);
    ASSERT_EQ(names.front(), "slash_command");
    EXPECT_EQ(names.back(), "llm");
    EXPECT_TRUE(machine->entries().back().model_call);
    // The first and last names were checked above, so this compares what lies between them: the
    // fixed operations, then the extras in the order given.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end() - 1), expected);

    // The slash commands see the main list and "status", but neither themselves nor the model call.
    const auto* slash = dynamic_cast<const SlashCommandOperation*>(ops.front().get());
    // The handlers are reachable only through the concrete type, and a failed cast would leave
    // nothing to call.
    ASSERT_NE(slash, nullptr);
    expected.push_back("status");
    EXPECT_EQ(names_of(slash->handlers()), expected);
  }
}

TEST(BuildOperations, CompactionOperationsGetTheSessionFiguresAndTheSwitch) {
  struct Case {
    bool own_context;
    bool switched_on;
    bool pairs_enabled;
  };
  // Pair compaction needs both conditions: the setting on and a provider without its own context.
  // The third case has the setting on and still expects it disabled.
  for (const auto& c : std::vector<Case>{{false, false, false}, {false, true, true}, {true, true, false}}) {
    OperationParams params = scripted_params(c.own_context);
    params.context_limit = 64000;
    params.auto_compact_threshold = 0.5;
    // A configured cutoff is expected unchanged. Computed from 64000 * 0.5 = 32000 it would be the
    // minimum of 10, so 42 shows that the session's figure arrived.
    params.tool_call_cutoff = 42;
    params.settings.tool_pair_summarization = c.switched_on;
    const auto machine = build_operations(std::move(params));
    const CompactionOperation* compaction = nullptr;
    const ToolPairCompactionOperation* pairs = nullptr;
    // Both pointers are borrowed from the machine's entries and stay valid because the machine
    // lives to the end of the loop body.
    for (const auto& e : machine->entries()) {
      if (auto* op = dynamic_cast<const CompactionOperation*>(e.operation.get())) compaction = op;
      if (auto* op = dynamic_cast<const ToolPairCompactionOperation*>(e.operation.get())) pairs = op;
    }
    ASSERT_NE(pairs, nullptr);
    EXPECT_EQ(pairs->enabled(), c.pairs_enabled);
    EXPECT_EQ(pairs->cutoff(), 42u);
    EXPECT_EQ(compaction == nullptr, c.own_context);
    // Without a compaction operation there are no figures to compare; the line above has already
    // checked that this happens just for own-context providers.
    if (!compaction) continue;
    EXPECT_EQ(compaction->context_limit(), 64000u);
    EXPECT_EQ(compaction->threshold(), 0.5);
  }
}

}  // namespace
}  // namespace zelvo::agents
