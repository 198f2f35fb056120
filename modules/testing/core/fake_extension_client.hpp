#pragma once

// An extension living in the test: a fixed tool list, a handler per tool (a tool without one
// answers "ran <name>"), and the calls it received.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-mcp/extension_client.hpp"
#include "zelvo/agents/tool_execution.hpp"

namespace zelvo::agents::test_support {

namespace mcp = zelvo_provider_types::mcp;
using zelvo_mcp::CallToolOutcome;

using CallResult = zelvo_mcp::RequestResult<mcp::CallToolResult>;
// The handler gets the call as the extension sees it: its own tool name and the arguments. An
// error it returns reaches the agent as the server's own error.
using CallHandler = std::function<boost::asio::awaitable<CallToolOutcome>(
    mcp::CallToolRequestParams, zelvo_mcp::ToolCallContext, zelvo_common::CancellationToken)>;

// An extension living in the test: a fixed tool list, and a handler per tool.
class FakeClient final : public zelvo_mcp::ExtensionClient {
 public:
  explicit FakeClient(std::vector<std::string> tools) {
    for (auto& name : tools) tools_.push_back(mcp::Tool{.name = std::move(name)});
  }
  explicit FakeClient(std::vector<mcp::Tool> tools) : tools_(std::move(tools)) {}
  void on(std::string tool, CallHandler handler) { handlers_[std::move(tool)] = std::move(handler); }
  std::vector<mcp::CallToolRequestParams> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<std::string> context_text;
  // How many tool pages were asked for.
  std::atomic<int> tool_listings{0};

  boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::ListToolsResult>> list_tools(
      std::string, std::optional<std::string>, zelvo_common::CancellationToken) override {
    ++tool_listings;
    zelvo_mcp::ListToolsResult page;
    page.tools = tools_;
    co_return page;
  }
  boost::asio::awaitable<CallResult> call_tool(const zelvo_mcp::ToolCallContext& context, std::string name,
                                               std::optional<nlohmann::ordered_json> arguments,
                                               zelvo_common::CancellationToken cancel) override {
    mcp::CallToolRequestParams params{std::nullopt, std::move(name), std::move(arguments)};
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(params);
    }
    auto handler = handlers_.find(params.name);
    if (handler == handlers_.end()) co_return *text_tool_result("ran " + params.name, false);
    auto result = co_await handler->second(std::move(params), context, std::move(cancel));
    if (!result) co_return std::unexpected(zelvo_mcp::McpRequestError::server_error(std::move(result.error())));
    co_return std::move(*result);
  }
  std::optional<zelvo_mcp::InitializeResult> get_info() const override { return info; }

  // What the server reported at connect; none by default.
  std::optional<zelvo_mcp::InitializeResult> info;
  // Answers of the first page of prompts and resources, and of get_prompt; unset ones fail as an
  // extension without them does ("Transport closed").
  std::optional<zelvo_mcp::RequestResult<zelvo_mcp::ListPromptsResult>> prompts;
  std::optional<zelvo_mcp::RequestResult<zelvo_mcp::ListResourcesResult>> resources;
  std::optional<zelvo_mcp::RequestResult<zelvo_mcp::GetPromptResult>> prompt;
  // Makes each subscription's receiver; none gives one that is closed at once.
  std::function<zelvo_mcp::NotificationReceiver()> subscriptions;

  boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::ListPromptsResult>> list_prompts(
      std::string, std::optional<std::string>, zelvo_common::CancellationToken) override {
    if (!prompts) co_return std::unexpected(zelvo_mcp::McpRequestError::transport_closed());
    co_return *prompts;
  }
  boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::ListResourcesResult>> list_resources(
      std::string, std::optional<std::string>, zelvo_common::CancellationToken) override {
    if (!resources) co_return std::unexpected(zelvo_mcp::McpRequestError::transport_closed());
    co_return *resources;
  }
  boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::GetPromptResult>> get_prompt(
      std::string, std::string name, nlohmann::ordered_json arguments, zelvo_common::CancellationToken) override {
    {
      std::lock_guard lock(mutex_);
      prompt_requests.emplace_back(std::move(name), std::move(arguments));
    }
    if (!prompt) co_return std::unexpected(zelvo_mcp::McpRequestError::transport_closed());
    co_return *prompt;
  }
  boost::asio::awaitable<zelvo_mcp::NotificationReceiver> subscribe() override {
    if (subscriptions) co_return subscriptions();
    auto receiver = co_await ExtensionClient::subscribe();
    co_return receiver;
  }
  // The get_prompt requests received: prompt name and arguments.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> prompt_requests;
  boost::asio::awaitable<std::optional<std::string>> turn_context(std::string session_id,
                                                                  std::vector<mcp::Tool> others) override {
    if (!context_text) co_return std::nullopt;
    co_return *context_text + " for " + session_id + " with " + std::to_string(others.size()) + " other tools";
  }

 private:
  std::vector<mcp::Tool> tools_;
  std::map<std::string, CallHandler> handlers_;
  mutable std::mutex mutex_;
  std::vector<mcp::CallToolRequestParams> calls_;
};

}  // namespace zelvo::agents::test_support
