#pragma once

// The text of a successful tool result as counts and transcripts read it.

#include <optional>
#include <string>
#include <variant>

#include "zelvo-provider-types/mcp_types.hpp"

namespace zelvo_context_management {

// The texts of the result's text items joined with "\n"; none when it has no text item.
inline std::optional<std::string> joined_result_text(const zelvo_provider_types::mcp::CallToolResult& result) {
  std::optional<std::string> joined;
  for (const auto& item : result.content) {
    if (const auto* text = std::get_if<zelvo_provider_types::mcp::TextContent>(&item)) {
      if (joined) {
        *joined += '\n';
        *joined += text->text;
      } else {
        joined = text->text;
      }
    }
  }
  return joined;
}

}  // namespace zelvo_context_management
