/*
 * Sends session/load and then session/fork for an id that the new store lacks, through a Served
 * connection, and checks the answers and the log. Load answers -32002 and writes one error line;
 * fork answers -32603 and writes none. The captured log is read after both calls, so the single
 * line accounts for the two together.
 */
#include <gtest/gtest.h>

#include <string>

#include "served_agent.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_io.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"

namespace zelvo::acp {
namespace {

using boost::asio::awaitable;
using acp_testing::Json;
using acp_testing::Served;
using acp_testing::SharedServices;
using zelvo_testing::run_io;

TEST(SessionOpening, AFailedLoadIsLoggedOnceAndAFailedForkNotAndNeitherIsFollowedByNotifications) {
  zelvo_testing::TempDir dir;
  run_io([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    SharedServices shared(ex, dir.path());
    Served served(ex, shared.services);
    co_await served.initialize();
    // Started after initialize, so what that step logs isn't counted.
    zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::acp::server"));

    Json load{{"sessionId", "20260101_7"}, {"cwd", dir.path().string()}, {"mcpServers", Json::array()}};
    Json loaded = co_await served.call(1, "session/load", load);
    EXPECT_EQ(loaded["error"]["code"], -32002) << loaded.dump();
    Json fork{{"sessionId", "20260101_7"}, {"cwd", dir.path().string()}, {"mcpServers", Json::array()}};
    // Each answer is the next message: no setup notification came between them.
    Json forked = co_await served.call(2, "session/fork", fork);
    EXPECT_EQ(forked["id"], 2) << forked.dump();
    EXPECT_EQ(forked["error"]["code"], -32603) << forked.dump();

    auto errors = log.at("error");
    EXPECT_EQ(errors.size(), 1u);
    if (!errors.empty()) {
      // Just the start is compared; the rest of the line is free to change.
      EXPECT_TRUE(errors[0].starts_with("ACP load_session failed session_id=20260101_7 error=-32002")) << errors[0];
    }
    co_await served.close();
  });
}

}  // namespace
}  // namespace zelvo::acp
