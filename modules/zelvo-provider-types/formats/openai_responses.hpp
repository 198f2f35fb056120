#pragma once

// The request body of the OpenAI Responses API: the conversation as "input" items (messages with
// content parts, replayed function calls and their outputs, encrypted reasoning), the tools, and
// the reasoning, token-limit and text-format settings drawn from the model configuration. Pure
// functions; the only side effects are two debug log events.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/mcp_tool.hpp"
#include "zelvo-provider-types/mcp_types.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/model_config.hpp"

namespace zelvo_provider_types {

// --- input items -------------------------------------------------------------------------------

// Appends the items of every agent-visible message to `items` (a JSON array), in order. Images
// are sent only when `vision` is set; reasoning is replayed only when it was produced under
// `model_name`.
void responses_input_items(std::span<const Message> conversation, bool vision, std::string_view model_name,
                           nlohmann::ordered_json& items);

// The reasoning item that replays one thinking item of `message`; none without a signature, without
// inference metadata, or when the message names other models than `model_name`.
std::optional<nlohmann::ordered_json> reasoning_item_json(const Message& message, const ThinkingContent& thinking,
                                                          std::string_view model_name);

// One tool-result content item as an input part, for results that carry images.
nlohmann::ordered_json tool_content_input_part(const mcp::Content& content);
// One tool-result content item as text, for results sent as one text.
std::string tool_content_text(const mcp::Content& content);

// --- request body ------------------------------------------------------------------------------

// A copy of the request parameter `key` when it is an object; an empty object when the
// configuration has no such parameter; the error "<key> must be an object" for any other value.
std::expected<nlohmann::ordered_json, std::string> request_param_object(const ModelConfig& config,
                                                                        std::string_view key);

// {"type": "function", "name", "description" (null when none), "parameters", "strict": false}.
nlohmann::ordered_json responses_tool_json(const mcp::Tool& tool);

// The whole body. `model` is the name sent; `full_model_name` the configured name, which may end
// in an effort suffix. "stream" is left to the caller. Errors are the first invalid setting met.
std::expected<nlohmann::ordered_json, std::string> create_responses_request(const ModelConfig& config,
                                                                            std::string_view model,
                                                                            std::string_view full_model_name,
                                                                            std::string_view system_prompt,
                                                                            std::span<const Message> conversation,
                                                                            std::span<const mcp::Tool> tools);

}  // namespace zelvo_provider_types
