#pragma once

// The tunables that shape one reply machine, read from the configuration every time a machine is
// built, so that a change applies from the next turn on. A value that is missing or does not read
// as its type takes its default silently; nothing is range-checked here.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::config {
class Config;
}

namespace zelvo::agents {

class Operation;

struct TurnSettings {
  // ZELVO_TOOL_CALL_CUTOFF; absent: derived per turn.
  std::optional<std::uint64_t> tool_call_cutoff;
  // ZELVO_TOOL_DEFERRAL_ALWAYS_LOAD: the comma-separated names, trimmed, empty ones dropped.
  std::vector<std::string> tool_deferral_always_load;
  // ZELVO_RECIPE_RETRY_TIMEOUT_SECONDS
  std::chrono::seconds recipe_retry_timeout{300};
  // ZELVO_RECIPE_ON_FAILURE_TIMEOUT_SECONDS
  std::chrono::seconds recipe_on_failure_timeout{600};
  // ZELVO_AUTO_COMPACT_THRESHOLD: a fraction of the context window.
  double auto_compact_threshold = 0.8;
  // ZELVO_AUTO_COMPACT_TOKEN_LIMIT
  std::uint64_t auto_compact_token_limit = 225000;
  // An operation run after all others but the model call; never set from configuration.
  std::shared_ptr<Operation> extra_operation;
  // ZELVO_MAX_TURNS
  std::uint32_t max_turns = 1000;
  // ZELVO_STOP_HOOK_BLOCK_CAP
  std::uint32_t stop_hook_block_cap = 8;
  // ZELVO_TOOL_PAIR_SUMMARIZATION
  bool tool_pair_summarization = false;
  // ZELVO_TOOL_DEFERRAL: on only for exactly "lookup".
  bool tool_deferral = false;

  // Each key read once through get_param (the environment first, then the files). Never fails.
  static TurnSettings from_config(const config::Config& config);
  // The same from the process-wide configuration.
  static TurnSettings from_config();
};

}  // namespace zelvo::agents
