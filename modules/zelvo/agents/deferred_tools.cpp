/*
 * Decides which tools the model is shown while some are deferred. No enablement is stored here:
 * the enabled names are worked out from the conversation's tool requests and responses, and a
 * hidden tool returns to the list once its name is among them. The enable_tools definition is
 * appended to the filtered list, so the model can ask for more.
 */
#include "zelvo/agents/deferred_tools.hpp"

#include "zelvo/agents/tool_dispatch.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;
using nlohmann::ordered_json;

ToolDefinition enable_tools_tool() {
  ToolDefinition tool;
  tool.name = std::string(kEnableToolsName);
  tool.description = std::string(kEnableToolsDescription);
  tool.input_schema = {
      {"$schema", "https://json-schema.org/draft/2020-12/schema"},
      {"title", "EnableToolsParams"},
      {"type", "object"},
      {"properties",
       {{"tool_names",
         {{"description", "Exact MCP tool names to make available on the next response."},
          {"type", "array"},
          {"items", {{"type", "string"}}}}}}},
      {"required", {"tool_names"}},
  };
  pt::mcp::ToolAnnotations annotations;
  annotations.read_only_hint = true;
  tool.annotations = annotations;
  return tool;
}

std::set<std::string> hidden_deferred_tool_names(std::span<const ToolDefinition> deferred,
                                                 const std::set<std::string, std::less<>>& always_load) {
  std::set<std::string> hidden;
  for (const auto& tool : deferred) {
    if (!always_load.contains(tool.name)) hidden.insert(tool.name);
  }
  return hidden;
}

// Pairs requests and responses by id in one forward pass, so a response counts only after its
// request.
std::set<std::string> enabled_tool_names(std::span<const Message> conversation) {
  std::set<std::string> open;
  std::set<std::string> enabled;
  for (const auto& message : conversation) {
    for (const auto& item : message.content) {
      if (const auto* request = std::get_if<pt::ToolRequest>(&item)) {
        // A request whose call couldn't be read has no tool_call value and is passed over.
        if (request->tool_call && request->tool_call->name == kEnableToolsName) open.insert(request->id);
        continue;
      }
      const auto* response = std::get_if<pt::ToolResponse>(&item);
      // The erase closes the call whatever its answer holds. If the first answer to a call is an
      // error, a later one with the same id enables nothing.
      if (response == nullptr || open.erase(response->id) == 0) continue;
      const auto& result = response->tool_result;
      if (!result || result->is_error == true || !result->structured_content) continue;
      const auto& content = *result->structured_content;
      if (!content.is_object()) continue;
      const auto names = content.find("enabled");
      if (names == content.end() || !names->is_array()) continue;
      for (const auto& name : *names) {
        if (name.is_string()) enabled.insert(name.get<std::string>());
      }
    }
  }
  return enabled;
}

std::vector<ToolDefinition> deferred_tool_list(std::vector<ToolDefinition> tools, const std::set<std::string>& hidden,
                                               const std::set<std::string>& enabled) {
  // Names in enabled that aren't hidden have no effect, and a name with no matching tool adds
  // none.
  std::erase_if(tools, [&](const ToolDefinition& t) { return hidden.contains(t.name) && !enabled.contains(t.name); });
  tools.push_back(enable_tools_tool());
  return tools;
}

}  // namespace zelvo::agents
