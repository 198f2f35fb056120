/*
 * Builds messages and their content items in memory for tests that load a conversation. The item
 * builders wrap their arguments in the provider types' variants, and message_of gathers a list of
 * such items under a role, a creation time and an optional id. Nothing here touches a store, so
 * the caller has to add the messages itself.
 */
#pragma once

// Stored messages of the shapes the load and its replay care about, with explicit creation
// times so that the store keeps them in the order they are given.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/message.hpp"

namespace zelvo::acp::acp_testing {

namespace pt = zelvo_provider_types;

// A role other than User yields an assistant message. The creation time, id and content that the
// factory set are overwritten, so without an id argument the message ends up with none.
inline pt::Message message_of(pt::Role role, std::int64_t created, std::vector<pt::MessageContent> content,
                              std::optional<std::string> id = std::nullopt) {
  pt::Message m = role == pt::Role::User ? pt::new_user_message() : pt::new_assistant_message();
  m.created = created;
  m.id = std::move(id);
  m.content = std::move(content);
  return m;
}

inline pt::MessageContent text(std::string value) {
  return pt::TextContent{.text = std::move(value), .meta = std::nullopt, .annotations = std::nullopt};
}

inline pt::MessageContent tool_request(std::string id, std::string tool, nlohmann::ordered_json arguments,
                                       std::optional<nlohmann::ordered_json> metadata = std::nullopt) {
  pt::mcp::CallToolRequestParams call;
  call.name = std::move(tool);
  call.arguments = std::move(arguments);
  return pt::ToolRequest{std::move(id), std::move(call), std::move(metadata), std::nullopt};
}

inline pt::MessageContent tool_response(std::string id, std::string output, bool is_error = false) {
  pt::mcp::CallToolResult result;
  result.content.emplace_back(pt::mcp::TextContent{.text = std::move(output), .meta = std::nullopt, .annotations = std::nullopt});
  // A success leaves the field as the default result has it, instead of writing an explicit false.
  if (is_error) result.is_error = true;
  return pt::ToolResponse{std::move(id), std::move(result), std::nullopt};
}

inline pt::MessageContent confirmation_asked(std::string id, std::string tool) {
  pt::ToolConfirmationData asked;
  asked.id = std::move(id);
  asked.tool_name = std::move(tool);
  asked.arguments = nlohmann::ordered_json{{"command", "ls"}};
  asked.prompt = "Allow?";
  return pt::ActionRequired{std::move(asked)};
}

inline pt::MessageContent confirmation_answered(std::string id, pt::Permission permission = pt::Permission::AllowOnce) {
  return pt::ActionRequired{pt::ToolConfirmationResponseData{std::move(id), permission}};
}

}  // namespace zelvo::acp::acp_testing
