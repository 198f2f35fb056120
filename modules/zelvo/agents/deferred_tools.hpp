#pragma once

// Tool deferral: with it on, the tools of deferred extensions are kept out of the model's tool
// list until the model names them in an "enable_tools" call; the names an earlier call enabled
// are read back from the conversation, so an enablement lasts as long as that call's answer stays
// in it.

#include <set>
#include <span>
#include <string>
#include <vector>

#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::agents {

// The "enable_tools" tool offered to the model.
ToolDefinition enable_tools_tool();

// The names of `deferred` that are not always loaded.
std::set<std::string> hidden_deferred_tool_names(std::span<const ToolDefinition> deferred,
                                                 const std::set<std::string, std::less<>>& always_load);

// The names the successful answers to "enable_tools" calls in `conversation` enabled; only the
// first answer to each call counts.
std::set<std::string> enabled_tool_names(std::span<const Message> conversation);

// `tools` without the hidden names that are not enabled, in their order, then "enable_tools".
std::vector<ToolDefinition> deferred_tool_list(std::vector<ToolDefinition> tools, const std::set<std::string>& hidden,
                                               const std::set<std::string>& enabled);

}  // namespace zelvo::agents
