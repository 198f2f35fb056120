/*
 * Runs two ACP connections of one factory side by side and checks what they share and what each
 * has alone. Both clients send initialize and get equal answers, repeated calls for the shared
 * state return one object, and the captured log counts one agent per connection. At the end both
 * clients close, and each serving coroutine has to finish with success.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "testing/log_capture.hpp"
#include "testing/run_io.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/acp/server_factory/server_factory.hpp"

namespace zelvo::acp {
namespace {

using boost::asio::awaitable;
using Json = nlohmann::ordered_json;

class ServerFactoryTest : public testing::Test {
 protected:
  // The variable belongs to the whole process, so TearDown removes it again before another test
  // can see the deleted directory.
  void SetUp() override { ::setenv("ZELVO_PATH_ROOT", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("ZELVO_PATH_ROOT"); }
  zelvo_testing::TempDir dir_;
};

// Failures are recorded with EXPECT, because the ASSERT macros use a plain return, which a
// coroutine does not allow. Without an answer the result is a null Json, so the caller's checks on
// the agent name fail instead of dereferencing nothing.
awaitable<Json> initialize(zelvo_jsonrpc::Transport& client, int id) {
  Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", "initialize"},
               {"params", {{"protocolVersion", 1}, {"clientCapabilities", Json::object()}}}};
  auto sent = co_await client.send(request.dump());
  EXPECT_TRUE(sent.has_value());
  auto answer = co_await client.receive();
  EXPECT_TRUE(answer && *answer);
  co_return (answer && *answer) ? Json::parse(**answer) : Json();
}

TEST_F(ServerFactoryTest, ConnectionsOpenedAtOnceShareOneStateAndEachGetsItsAgent) {
  zelvo_testing::LogCapture logs(*zelvo_common::log_target("zelvo::acp::server"));
  zelvo_testing::run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    ServerOptions options;
    options.builtins = default_builtins({});
    options.config_dir = dir_.path() / "config";
    auto factory = ServerFactory::create(options, dir_.path() / "data", ex);

    // Both connections are opened before either is served: their first steps race for the cell.
    auto first = factory->open_connection();
    auto second = factory->open_connection();
    auto ended = std::make_shared<int>(0);
    auto serve = [ended](boost::asio::awaitable<std::expected<void, std::string>> future) -> awaitable<void> {
      auto result = co_await std::move(future);
      EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
      ++*ended;
    };
    boost::asio::co_spawn(ex, serve(std::move(first.serve)), boost::asio::detached);
    boost::asio::co_spawn(ex, serve(std::move(second.serve)), boost::asio::detached);

    Json a = co_await initialize(*first.client_end, 1);
    Json b = co_await initialize(*second.client_end, 1);
    EXPECT_EQ(a["result"]["agentInfo"]["name"], "zelvo");
    // Both requests carry id 1, so the two answers can be compared whole.
    EXPECT_EQ(a, b);

    auto once = co_await factory->shared_state();
    auto again = co_await factory->shared_state();
    EXPECT_TRUE(once.has_value() && again.has_value());
    // Compares addresses, not contents: two equal states made separately would fail here.
    if (once && again) EXPECT_EQ(once->get(), again->get());

    auto lines = logs.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "info Created new ACP agent"), 2);

    // A client that goes away ends its connection's future, with success.
    co_await first.client_end->close();
    co_await second.client_end->close();
    // Waits at most 500 times 2 ms, about a second; each await gives the executor back so that the
    // serving coroutines can finish.
    for (int i = 0; i < 500 && *ended < 2; ++i) {
      boost::asio::steady_timer timer(ex, std::chrono::milliseconds(2));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_EQ(*ended, 2);
  });
}

}  // namespace
}  // namespace zelvo::acp
