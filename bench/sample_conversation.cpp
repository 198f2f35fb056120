/*
 * Builds a synthetic chat of exactly count messages by repeating a round of user question,
 * assistant tool call and tool result, then cutting off the surplus.
 */
#include "sample_conversation.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace zelvo_bench {

using namespace zelvo_provider_types;

std::vector<Message> sample_conversation(int count) {
  std::vector<Message> out;
  out.reserve(static_cast<std::size_t>(count));
  // The size is tested only between rounds of three, so the list can overshoot by up to two
  // messages. For count 10, four rounds push 12, and the resize drops the last call and its
  // result, leaving the fourth question at the end.
  for (int i = 0; out.size() < static_cast<std::size_t>(count); ++i) {
    out.push_back(with_text(new_user_message(), "Please look at file number " + std::to_string(i) +
                                                   " and tell me what the function there does, in detail."));
    mcp::CallToolRequestParams params;
    params.name = "developer__shell";
    params.arguments = nlohmann::ordered_json{{"command", "cat src/file_" + std::to_string(i) + ".cpp"}};
    auto a = with_text(new_assistant_message(), "Let me read the file first.");
    a = message_with_content(std::move(a), ToolRequest{"call_" + std::to_string(i), params, std::nullopt, std::nullopt});
    a.metadata.usage = MessageUsage{1200, 80, 1280, 1000, 0, 0.0042, CostSource::Estimated, 950, 300, false};
    out.push_back(std::move(a));
    mcp::CallToolResult result;
    result.content.push_back(mcp::TextContent{std::string(400, 'x') + " int main() { return 0; }", {}, {}});
    // Repeats the id of the call above, which ties the result to its request.
    out.push_back(message_with_content(new_user_message(),
                                       ToolResponse{"call_" + std::to_string(i), result, std::nullopt}));
  }
  out.resize(static_cast<std::size_t>(count));
  return out;
}

}  // namespace zelvo_bench
