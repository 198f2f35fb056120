/*
 * Checks what an extension gets from the ExtensionClient base when it overrides just the required
 * operations, and how list_all_tools and tool_call_error behave on top of it. MinimalClient serves
 * scripted pages and records the cursors it is asked for, so a test can follow a listing step by
 * step. Each coroutine is driven to its end by `run` on an io_context local to the test.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "zelvo-mcp/extension_client.hpp"

namespace {

namespace asio = boost::asio;
using zelvo_mcp::McpRequestError;
using zelvo_mcp::RequestResult;

// Runs one coroutine to its end and returns its result, or rethrows its exception through the
// future. An io_context that has run out of work stays stopped, so without restart() a second call
// would run nothing and get() would block for good.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// An extension that supplies only what every extension must: pages of tools, calls, its info.
class MinimalClient final : public zelvo_mcp::ExtensionClient {
 public:
  std::vector<zelvo_mcp::ListToolsResult> pages;
  std::vector<std::optional<std::string>> cursors_seen;
  std::optional<zelvo_mcp::InitializeResult> info;

  asio::awaitable<RequestResult<zelvo_mcp::ListToolsResult>> list_tools(std::string, std::optional<std::string> cursor,
                                                                       zelvo_common::CancellationToken) override {
    cursors_seen.push_back(cursor);
    // The cursor is the page index in decimal: none is page 0, "2" is the third page. An index
    // past the end fails like a closed transport, which gives the tests a failure in mid-listing.
    std::size_t index = cursor ? std::stoul(*cursor) : 0;
    if (index >= pages.size()) co_return std::unexpected(McpRequestError::transport_closed());
    co_return pages[index];
  }
  asio::awaitable<RequestResult<zelvo_provider_types::mcp::CallToolResult>> call_tool(
      const zelvo_mcp::ToolCallContext&, std::string, std::optional<nlohmann::ordered_json>,
      zelvo_common::CancellationToken) override {
    co_return std::unexpected(McpRequestError::unexpected_response());
  }
  std::optional<zelvo_mcp::InitializeResult> get_info() const override { return info; }
};

zelvo_mcp::ListToolsResult page(std::vector<std::string> names, std::optional<std::string> next) {
  zelvo_mcp::ListToolsResult result;
  for (auto& name : names) result.tools.push_back({.name = std::move(name)});
  result.next_cursor = std::move(next);
  return result;
}

TEST(ExtensionClient, DefaultsOfTheOptionalOperations) {
  asio::io_context io;
  MinimalClient client;
  zelvo_common::CancellationToken cancel;

  EXPECT_EQ(run(io, client.list_prompts("s", std::nullopt, cancel)).error().display(), "Transport closed");
  EXPECT_EQ(run(io, client.get_prompt("s", "p", nlohmann::ordered_json::object(), cancel)).error().display(),
            "Transport closed");
  EXPECT_EQ(run(io, client.list_resources("s", std::nullopt, cancel)).error().kind(),
            zelvo_mcp::McpRequestErrorKind::TransportClosed);
  EXPECT_EQ(run(io, client.read_resource("s", "file:///x", cancel)).error().kind(),
            zelvo_mcp::McpRequestErrorKind::TransportClosed);
  EXPECT_EQ(run(io, client.turn_context("s", {})), std::nullopt);

  // No info, then info without instructions, then with: only the last gives a text.
  EXPECT_EQ(run(io, client.extra_instructions("s", std::nullopt)), std::nullopt);
  client.info = zelvo_mcp::InitializeResult{};
  EXPECT_EQ(run(io, client.extra_instructions("s", std::nullopt)), std::nullopt);
  client.info->instructions = "use the tools wisely";
  EXPECT_EQ(run(io, client.extra_instructions("s", std::nullopt)), "use the tools wisely");

  // The default subscription has ended before anything could arrive.
  auto received = run(io, [&]() -> asio::awaitable<std::optional<zelvo_mcp::ServerNotification>> {
    // The closure is a temporary, but it lives until the full expression ends, after run has
    // returned, so the captured client stays reachable while the coroutine is suspended.
    auto receiver = co_await client.subscribe();
    auto item = co_await receiver.receive();
    co_return item;
  }());
  EXPECT_EQ(received, std::nullopt);
}

TEST(ExtensionClient, ListingAllToolsFollowsTheCursorsAndStopsAtTheFirstFailure) {
  asio::io_context io;
  MinimalClient client;
  // The empty middle page still names a cursor, so the listing has to go by the cursor and not
  // stop where a page has no tools.
  client.pages = {page({"a", "b"}, "1"), page({}, "2"), page({"c"}, std::nullopt)};
  auto all = run(io, zelvo_mcp::list_all_tools(client, "s", {}));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].name, "c");
  EXPECT_EQ(client.cursors_seen, (std::vector<std::optional<std::string>>{std::nullopt, "1", "2"}));

  // A page that names a cursor past the end fails the whole listing.
  client.pages = {page({"a"}, "7")};
  auto failed = run(io, zelvo_mcp::list_all_tools(client, "s", {}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), zelvo_mcp::McpRequestErrorKind::TransportClosed);

  // A server that hands back the cursor it was given does not make the listing loop.
  client.pages = {page({"a"}, "1"), page({"b"}, "1")};
  client.cursors_seen.clear();
  auto looping = run(io, zelvo_mcp::list_all_tools(client, "s", {}));
  ASSERT_TRUE(looping.has_value());
  EXPECT_EQ(looping->size(), 2u);
  EXPECT_EQ(client.cursors_seen.size(), 2u);
}

TEST(ExtensionClient, ToolCallErrorsKeepTheServersOwnRecord) {
  // A server's error comes back whole, with code, message and data; a closed transport becomes
  // -32603, JSON-RPC's internal error, with the display text as its message.
  const zelvo_provider_types::mcp::ErrorData server{-32099, "quota", nlohmann::ordered_json{{"retry", 3}}};
  EXPECT_EQ(zelvo_mcp::tool_call_error(McpRequestError::server_error(server)), server);
  const auto closed = zelvo_mcp::tool_call_error(McpRequestError::transport_closed());
  EXPECT_EQ(closed.code, -32603);
  EXPECT_EQ(closed.message, "Transport closed");
  EXPECT_FALSE(closed.data.has_value());
}

}  // namespace
