#pragma once

// Reading tool results in tests.

#include <string>
#include <variant>

#include "zelvo-provider-types/mcp_types.hpp"

namespace zelvo_testing {

// The text of a result that holds exactly one text item; otherwise a marker that names what it
// holds instead, so that a mismatch shows in the failure message.
inline std::string only_text(const zelvo_provider_types::mcp::CallToolResult& result) {
  if (result.content.size() != 1) return "<" + std::to_string(result.content.size()) + " items>";
  const auto* text = std::get_if<zelvo_provider_types::mcp::TextContent>(&result.content[0]);
  return text ? text->text : "<not text>";
}

}  // namespace zelvo_testing
