/*
 * Supplies the answers an ExtensionClient gives for features it does not serve, together with
 * helpers for paging through tools and building results. Resource and prompt requests fail as
 * though the transport were closed, subscriptions end at once and there is no turn context. The
 * helpers turn request failures into MCP errors and fill in the records for tool results and
 * server information.
 */
#include "zelvo-mcp/extension_client.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

namespace zelvo_mcp {

// Both parameters are ignored; the text comes from get_info(). Without server information the
// answer is std::nullopt, not an error.
boost::asio::awaitable<std::optional<std::string>> ExtensionClient::extra_instructions(
    std::string, std::optional<std::filesystem::path>) {
  auto info = get_info();
  if (!info) co_return std::nullopt;
  co_return std::move(info->instructions);
}

// Session, cursor and cancellation token play no part here, and the failure is immediate.
boost::asio::awaitable<RequestResult<ListResourcesResult>> ExtensionClient::list_resources(
    std::string, std::optional<std::string>, zelvo_common::CancellationToken) {
  co_return std::unexpected(McpRequestError::transport_closed());
}

boost::asio::awaitable<RequestResult<ReadResourceResult>> ExtensionClient::read_resource(
    std::string, std::string, zelvo_common::CancellationToken) {
  co_return std::unexpected(McpRequestError::transport_closed());
}

boost::asio::awaitable<RequestResult<ListPromptsResult>> ExtensionClient::list_prompts(
    std::string, std::optional<std::string>, zelvo_common::CancellationToken) {
  co_return std::unexpected(McpRequestError::transport_closed());
}

boost::asio::awaitable<RequestResult<GetPromptResult>> ExtensionClient::get_prompt(std::string, std::string,
                                                                                  nlohmann::ordered_json,
                                                                                  zelvo_common::CancellationToken) {
  co_return std::unexpected(McpRequestError::transport_closed());
}

boost::asio::awaitable<NotificationReceiver> ExtensionClient::subscribe() {
  auto executor = co_await boost::asio::this_coro::executor;
  // The sender goes out of scope here, so the receiver reports the end at once.
  auto channel = zelvo_common::make_bounded_channel<ServerNotification>(executor, 1);
  co_return std::move(channel.second);
}

boost::asio::awaitable<std::optional<std::string>> ExtensionClient::turn_context(std::string, std::vector<mcp::Tool>) {
  co_return std::nullopt;
}

// Follows the cursors until a page has none. For example, a first page with cursor "p2" and a
// second without one make two requests. An error on a later page discards the tools gathered
// before it. `client` is held by reference and must outlive the coroutine.
boost::asio::awaitable<RequestResult<std::vector<mcp::Tool>>> list_all_tools(ExtensionClient& client,
                                                                             std::string session_id,
                                                                             zelvo_common::CancellationToken cancel) {
  std::vector<mcp::Tool> tools;
  std::optional<std::string> cursor;
  for (;;) {
    auto page = co_await client.list_tools(session_id, cursor, cancel);
    if (!page) co_return std::unexpected(std::move(page.error()));
    // Tools are taken over before the cursor is checked, so the last page counts too, even when it
    // repeats its cursor.
    for (auto& tool : page->tools) tools.push_back(std::move(tool));
    // A server that hands back the cursor it was given would page forever.
    if (!page->next_cursor || page->next_cursor == cursor) break;
    cursor = std::move(page->next_cursor);
  }
  co_return tools;
}

// An error the server itself reported keeps its code, message and data. Other failures have no
// such record, so they become kInternalError with their display text.
mcp::ErrorData tool_call_error(const McpRequestError& error) {
  if (const auto* server = error.get_if<McpRequestError::ServerError>()) return server->error;
  return make_error(kInternalError, error.display());
}

// Code -32603 with message "boom" gives "-32603: boom"; the error's data is left out.
std::string error_display(const mcp::ErrorData& error) {
  return std::to_string(error.code) + ": " + error.message;
}

mcp::ErrorData make_error(std::int32_t code, std::string message) {
  return mcp::ErrorData{code, std::move(message), std::nullopt};
}

// `result` is stored whole, whether it is a success or an error, and the request id ties the
// response to its call.
zelvo_provider_types::MessageContent tool_response_item(std::string request_id, CallToolOutcome result,
                                                        std::optional<nlohmann::ordered_json> metadata) {
  zelvo_provider_types::ToolResponse response;
  response.id = std::move(request_id);
  response.tool_result = std::move(result);
  response.metadata = std::move(metadata);
  return response;
}

InitializeResult in_process_server_info(std::string name, std::string title, std::string version,
                                        std::optional<std::string> instructions, bool with_tools) {
  InitializeResult info;
  info.protocol_version = std::string(kProtocolVersion20260728);
  // Without tools the capability stays unset, which differs from announcing an empty one.
  if (with_tools) info.capabilities.tools = ListChangedCapability{};
  info.server_info.name = std::move(name);
  info.server_info.title = std::move(title);
  info.server_info.version = std::move(version);
  info.instructions = std::move(instructions);
  return info;
}

// A failure marked by `is_error` is still an ordinary result with readable text, unlike an
// mcp::ErrorData. The flag is written even when it is false.
mcp::CallToolResult text_tool_result(std::string text, bool is_error) {
  mcp::CallToolResult result;
  result.content.emplace_back(mcp::TextContent{std::move(text), std::nullopt, std::nullopt});
  result.is_error = is_error;
  return result;
}

}  // namespace zelvo_mcp
