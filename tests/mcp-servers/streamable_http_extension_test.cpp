// The start of a streamable HTTP extension against the pinned everything server:
// the whole start of a streamable_http configuration through the extension
// manager's starter, then its tools listed and "echo" called through the client
// it gave.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "http_server.hpp"
#include "testing/async_run.hpp"
#include "testing/core/provider_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/agents/extension_manager.hpp"
#include "zelvo/agents/extension_start.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using zelvo::agents::ClientProfile;
using zelvo::agents::ExtensionManager;
using zelvo::agents::ExtensionStartRequest;
using zelvo::agents::extension::StartedExtension;
using zelvo::agents::extension::StartOutcome;
using zelvo::config::ExtensionConfig;

// Takes one configured extension from its settings to a finished tool call, in a single coroutine
// that returns an Observed value for the test to check. The server must be listening first,
// because its port becomes part of the configuration. start_extension then yields a started
// extension, whose client lists the tools and calls echo. A start error or a declined start
// returns early; a failed listing does not, so echo is still tried.
struct Observed {
  std::string failure;
  std::string key;
  std::string server_name;
  std::vector<std::string> tools;
  std::string echoed;
  // Starts as true so that a call which never took place cannot pass for a success.
  bool echo_error = true;
};

TEST(StreamableHttpExtension, StartsAgainstTheEverythingServerAndCallsEcho) {
  zelvo_testing::TempDir dir;
  auto server = zelvo_testing::start_http_server();
  ASSERT_TRUE(server) << "the everything server did not start listening";

  // Declared before the options, which take a pointer to its config, so that it is destroyed after
  // them and after the manager.
  zelvo::test_support::SettingsSandbox sandbox;
  ExtensionManager::Options options;
  options.config = &sandbox.config();
  options.default_client = ClientProfile::make(true);
  auto manager = std::make_shared<ExtensionManager>(std::move(options));

  // The uri holds only a placeholder, so the start depends on ${EVERYTHING_URL} being replaced
  // with the value given in envs.
  ExtensionConfig config(ExtensionConfig::StreamableHttp{
      .name = "Everything Remote", .uri = "${EVERYTHING_URL}", .envs = {{"EVERYTHING_URL", zelvo_testing::http_server_url(*server)}},
      .timeout = 60});
  ExtensionStartRequest request{
      .config = config,
      .key = config.key(),
      .session_id = "session-1",
      .scope = zelvo::agents::InstanceScope{.working_dir = dir.path()},
      .manager = manager,
      .client = manager->get_client("session-1"),
  };

  // The lambda captures nothing and gets the request as a parameter, which lives in the coroutine
  // frame and so survives a suspension.
  auto observed = zelvo_testing::run_async([](ExtensionStartRequest r) -> awaitable<Observed> {
    Observed out;
    auto outcome = co_await zelvo::agents::start_extension(std::move(r));
    if (const auto* error = std::get_if<zelvo::agents::extension::ExtensionError>(&outcome)) {
      out.failure = error->display();
      co_return out;
    }
    const auto* started = std::get_if<std::shared_ptr<const StartedExtension>>(&outcome);
    // An outcome that is neither an error nor a non-null extension counts as declined.
    if (!started || !*started) {
      out.failure = "declined";
      co_return out;
    }
    // Refers into `outcome`, which has to stay in place until the last use of the client.
    const auto& extension = **started;
    out.key = extension.key;
    if (extension.server_info) out.server_name = (*extension.server_info)["serverInfo"].value("name", "");
    auto listed = co_await zelvo_mcp::list_all_tools(*extension.client, "session-1", zelvo_common::CancellationToken());
    if (listed) {
      for (const auto& tool : *listed) out.tools.push_back(tool.name);
    } else {
      out.failure = listed.error().display();
    }
    zelvo_mcp::ToolCallContext context;
    context.session_id = "session-1";
    nlohmann::ordered_json arguments = {{"message", "hello over http"}};
    auto called = co_await extension.client->call_tool(context, "echo", std::move(arguments),
                                                       zelvo_common::CancellationToken());
    if (called) {
      // An absent is_error means success in MCP.
      out.echo_error = called->is_error.value_or(false);
      for (const auto& item : called->content) {
        // Joins the text items and passes over other kinds of content.
        if (const auto* text = std::get_if<zelvo_provider_types::mcp::TextContent>(&item)) out.echoed += text->text;
      }
    } else {
      out.failure = called.error().display();
    }
    co_return out;
  }(std::move(request)));

  EXPECT_EQ(observed.failure, "");
  EXPECT_EQ(observed.key, config.key());
  EXPECT_FALSE(observed.server_name.empty());
  EXPECT_THAT(observed.tools, ::testing::Contains("echo"));
  EXPECT_FALSE(observed.echo_error);
  EXPECT_THAT(observed.echoed, ::testing::HasSubstr("hello over http"));
}

}  // namespace
