#pragma once

// The ordered operations of one reply machine and the values each receives.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo/agents/machine/machine.hpp"
#include "zelvo/agents/services/turn_settings.hpp"

namespace zelvo::agents {

class AgentServices;
class SteerQueue;
class ToolConfirmationEntry;

struct OperationParams {
  zelvo_provider_types::ModelConfig model_config;
  TurnSettings settings;  // max_turns already replaced by the turn's own limit; extra_operation not read
  // The caller's own operations, run in this order after all others but the model call.
  std::vector<std::shared_ptr<Operation>> extra_operations;
  std::shared_ptr<zelvo_provider_types::Provider> provider;
  std::shared_ptr<AgentServices> services;
  std::string session_id;
  // The session's confirmation entry, which holds its extension-lease slot.
  std::shared_ptr<ToolConfirmationEntry> lease_slot;
  // The session's steering queue, which the steering step drains.
  std::shared_ptr<SteerQueue> session_lock;
  zelvo_common::CancellationToken cancellation;
  std::uint64_t context_limit = 0;
  double auto_compact_threshold = 0.8;
  std::uint64_t tool_call_cutoff = 10;
};

// "slash_command" (which sees every operation of the main list and "status"), the main list in
// its fixed order followed by the extra operations, then "llm".
std::shared_ptr<ReplyMachine> build_operations(OperationParams params);

}  // namespace zelvo::agents
