#include "zelvo-mcp/extension_client.hpp"

#include <utility>

namespace zelvo_mcp {

boost::asio::awaitable<std::optional<std::string>> ExtensionClient::turn_context(std::string, std::vector<mcp::Tool>) {
  co_return std::nullopt;
}

std::string error_display(const mcp::ErrorData& error) {
  return std::to_string(error.code) + ": " + error.message;
}

mcp::ErrorData make_error(std::int32_t code, std::string message) {
  return mcp::ErrorData{code, std::move(message), std::nullopt};
}

zelvo_provider_types::MessageContent tool_response_item(std::string request_id, CallToolOutcome result,
                                                        std::optional<nlohmann::ordered_json> metadata) {
  zelvo_provider_types::ToolResponse response;
  response.id = std::move(request_id);
  response.tool_result = std::move(result);
  response.metadata = std::move(metadata);
  return response;
}

}  // namespace zelvo_mcp
