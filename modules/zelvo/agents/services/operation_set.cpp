/*
 * Assembles the operation list of a reply machine from one parameter bundle. The main list is
 * built first in a fixed order, then copied for the slash-command step, then moved into the
 * machine's entries between that step and the model call. Whether the provider manages its own
 * context decides if compaction is present and if tool-pair summarization is switched on. The same
 * operation objects are shared by the slash-command step and the main entries.
 */
#include "zelvo/agents/services/operation_set.hpp"

#include <set>

#include "zelvo/agents/extension_lease.hpp"
#include "zelvo/agents/model_call/inference_preparation.hpp"
#include "zelvo/agents/model_call/ops_llm.hpp"
#include "zelvo/agents/remaining_tool_calls.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/slash_command.hpp"
#include "zelvo/agents/state_machine/inactive_operation.hpp"
#include "zelvo/agents/state_machine/ops_empty_response.hpp"
#include "zelvo/agents/state_machine/ops_compaction.hpp"
#include "zelvo/agents/state_machine/ops_maxturns.hpp"
#include "zelvo/agents/state_machine/ops_retry.hpp"
#include "zelvo/agents/state_machine/ops_steer.hpp"
#include "zelvo/agents/state_machine/ops_stop_hook.hpp"
#include "zelvo/agents/state_machine/ops_tool_pair_compaction.hpp"
#include "zelvo/agents/tool_approval.hpp"
#include "zelvo/agents/tool_execution.hpp"

namespace zelvo::agents {

namespace {

std::shared_ptr<Operation> inactive(std::string_view name) { return std::make_shared<InactiveOperation>(name); }

}  // namespace

// The bundle is taken by value and emptied piece by piece. Fields that several operations need are
// copied until their last use, so a new operation must read them before the moves near the end.
std::shared_ptr<ReplyMachine> build_operations(OperationParams p) {
  const bool own_context = p.provider->manages_own_context();
  auto& services = *p.services;

  std::vector<std::shared_ptr<Operation>> main;
  main.push_back(std::make_shared<ToolApprovalOperation>(services.inspection_chain));
  main.push_back(inactive("skills"));
  main.push_back(inactive("recipe"));
  // One lease source is copied into both tool execution and inference preparation, so the two work
  // with the same store, extension manager and lease slot.
  const OperationLeaseSource lease{services.store, services.extension_manager_for(p.session_id), p.lease_slot};
  ToolExecutionOperation::Options execution{
      lease,
      services.plugin_hooks,
      {p.settings.tool_deferral_always_load.begin(), p.settings.tool_deferral_always_load.end()},
      p.settings.tool_deferral,
      services.extension_manager()->mutation_applier()};
  main.push_back(std::make_shared<ToolExecutionOperation>(std::move(execution)));
  main.push_back(std::make_shared<RemainingToolCallsOperation>(services.plugin_hooks, false));
  main.push_back(inactive("foreground_subagent"));
  main.push_back(std::make_shared<SteerOperation>(services.plugin_hooks, p.session_lock));
  main.push_back(inactive("bang_shell"));
  // Compaction is left out entirely when the provider looks after its own context. The tool-pair
  // step that follows stays in the list in that case, but its enabling flag is false.
  if (!own_context)
    main.push_back(std::make_shared<CompactionOperation>(p.model_config, p.provider, p.context_limit,
                                                         p.auto_compact_threshold));
  main.push_back(std::make_shared<ToolPairCompactionOperation>(
      p.model_config, p.provider, p.tool_call_cutoff, p.settings.tool_pair_summarization && !own_context));
  main.push_back(inactive("doctor"));
  main.push_back(inactive("project"));
  main.push_back(std::make_shared<RetryOperation>(p.settings.recipe_retry_timeout, p.settings.recipe_on_failure_timeout));
  main.push_back(std::make_shared<EmptyResponseOperation>());
  main.push_back(std::make_shared<StopHookOperation>(services.plugin_hooks, p.settings.stop_hook_block_cap));
  main.push_back(std::make_shared<ExitOnErrorOperation>());
  main.push_back(std::make_shared<MaxTurnsOperation>(p.settings.max_turns));
  for (auto& extra : p.extra_operations) main.push_back(std::move(extra));

  // The copy duplicates shared pointers, not operations, and must come before the loop below moves
  // `main` out. It includes the extra operations, so they too are visible to the slash-command
  // step.
  auto handlers = main;
  handlers.push_back(inactive("status"));

  std::vector<OperationEntry> entries;
  // The two additional places are for the slash-command entry and the model entry. Without extra
  // operations the main list has 17 items with compaction, giving 19 entries, or 16 without it,
  // giving 18.
  entries.reserve(main.size() + 2);
  entries.push_back(OperationEntry::plain(std::make_shared<SlashCommandOperation>(std::move(handlers))));
  for (auto& op : main) entries.push_back(OperationEntry::plain(std::move(op)));
  AgentInferencePreparation::Options preparation{lease, services.inspection_chain, p.context_limit};
  // This is the last use of the model configuration and provider, so they are moved here; the
  // compaction steps above received copies.
  entries.push_back(OperationEntry::model(std::make_shared<InferenceOperation>(
      std::move(p.model_config), std::move(p.provider),
      std::make_shared<AgentInferencePreparation>(std::move(preparation)))));
  return std::make_shared<ReplyMachine>(std::move(entries), std::move(p.cancellation));
}

}  // namespace zelvo::agents
