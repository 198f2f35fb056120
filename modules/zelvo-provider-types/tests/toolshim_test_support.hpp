#pragma once

// Builders of the tool-call shim tests: tools by name, tool calls and marker-written calls.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-provider-types/mcp_tool.hpp"
#include "zelvo-provider-types/mcp_types.hpp"
#include "zelvo-provider-types/toolshim_readers.hpp"

namespace zelvo_provider_types::test_support {

inline std::vector<mcp::Tool> tools_named(std::initializer_list<const char*> names) {
  std::vector<mcp::Tool> tools;
  for (const char* n : names) {
    mcp::Tool t;
    t.name = n;
    tools.push_back(t);
  }
  return tools;
}

inline mcp::CallToolRequestParams call(std::string name, mcp::Json arguments) {
  mcp::CallToolRequestParams c;
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  return c;
}

// One call between the marker tokens, outside any section.
inline std::string marker_call(std::string_view name, std::string_view args) {
  return std::string(kToolCallBegin) + std::string(name) + std::string(kToolCallArgumentBegin) + std::string(args) +
         std::string(kToolCallEnd);
}

}  // namespace zelvo_provider_types::test_support
