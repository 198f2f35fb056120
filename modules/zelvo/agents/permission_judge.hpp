#pragma once

// The permission judge's request and answer: in smart-approve mode the calls that no standing
// permission decides are shown to a model as untrusted JSON data, with one tool the model must
// call to name the calls that only read.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/message.hpp"
#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::agents {

using zelvo_provider_types::ToolRequest;

inline constexpr std::string_view kPermissionJudgeTool = "platform__tool_by_tool_permission";
inline constexpr std::string_view kPermissionJudgeTemplate = "permission_judge.md";
inline constexpr std::string_view kPermissionJudgeFallbackPrompt =
    "You are a good analyst and can detect operations whether they have read-only operations.";

// The tool through which the judge answers.
ToolDefinition permission_judge_tool();

// The request's entry in the judge's data; none for a call that did not parse.
std::optional<nlohmann::ordered_json> judge_request_entry(const ToolRequest& request);

// The judge's conversation: one user message carrying the requests as indented JSON.
std::vector<Message> untrusted_tool_request_section(std::span<const ToolRequest> requests);

// The ids the judge named read-only: the first call of the judge tool whose "read_only_request_ids"
// is an array gives its strings; none when no call does.
std::optional<std::vector<std::string>> read_only_request_ids(std::span<const zelvo_provider_types::MessageContent> content);

// The judge's system prompt: the template rendered without variables, or the fixed text when it
// cannot be rendered or comes out empty.
std::string permission_judge_system_prompt();

}  // namespace zelvo::agents
