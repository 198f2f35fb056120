/*
 * Checks the texts, kinds and comparisons of McpRequestError and the duration texts of
 * iso8601_duration. Errors are built through named factory functions, or from a variant's own
 * struct as with TimedOut, and then examined through display, kind and get_if. The two subjects
 * meet in the timeout message, which ends in an ISO 8601 duration: 300s gives PT300S in both
 * tables.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "zelvo-mcp/mcp_request_error.hpp"

using namespace zelvo_mcp;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using zelvo_provider_types::mcp::ErrorData;

// Server data follows the message directly, as compact JSON in parentheses, and absent data adds
// nothing. An empty message still leaves the space after the second colon, as the case with code 7
// shows.
TEST(McpRequestError, DisplayTexts) {
  const std::pair<McpRequestError, const char*> cases[] = {
      {McpRequestError::server_error(ErrorData{-32603, "boom", std::nullopt}), "Mcp error: -32603: boom"},
      {McpRequestError::server_error(ErrorData{-32602, "bad params", Json{{"field", "uri"}, {"n", 1.5}}}),
       R"(Mcp error: -32602: bad params({"field":"uri","n":1.5}))"},
      {McpRequestError::server_error(ErrorData{7, "", Json("detail")}), R"(Mcp error: 7: ("detail"))"},
      // null data is data that is there
      {McpRequestError::server_error(ErrorData{-1, "m", Json()}), "Mcp error: -1: m(null)"},
      {McpRequestError::transport_send("broken pipe"), "Transport send error: broken pipe"},
      {McpRequestError::transport_closed(), "Transport closed"},
      {McpRequestError::unexpected_response(), "Unexpected response type"},
      {McpRequestError::subscription_lagged(16), "subscription consumer lagged behind its 16-message buffer"},
      {McpRequestError::cancelled(), "task cancelled for reason <unknown>"},
      {McpRequestError::cancelled("user stop"), "task cancelled for reason user stop"},
      {McpRequestError::cancelled(""), "task cancelled for reason "},
      {McpRequestError::timed_out(300s), "request timeout after PT300S"},
      {McpRequestError::timed_out(0s), "request timeout after P0D"},
      {McpRequestError::input_rounds_exhausted(10), "input_required did not complete within 10 MRTR rounds"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(McpRequestError, KindsFollowTheVariants) {
  EXPECT_EQ(McpRequestError::server_error({}).kind(), McpRequestErrorKind::ServerError);
  EXPECT_EQ(McpRequestError::transport_send("x").kind(), McpRequestErrorKind::TransportSend);
  EXPECT_EQ(McpRequestError::transport_closed().kind(), McpRequestErrorKind::TransportClosed);
  EXPECT_EQ(McpRequestError::unexpected_response().kind(), McpRequestErrorKind::UnexpectedResponse);
  EXPECT_EQ(McpRequestError::subscription_lagged(1).kind(), McpRequestErrorKind::SubscriptionLagged);
  EXPECT_EQ(McpRequestError::cancelled().kind(), McpRequestErrorKind::Cancelled);
  EXPECT_EQ(McpRequestError::timed_out(1s).kind(), McpRequestErrorKind::TimedOut);
  EXPECT_EQ(McpRequestError::input_rounds_exhausted(10).kind(), McpRequestErrorKind::InputRoundsExhausted);

  // The struct converts to the error without a factory call. get_if gives null for a variant the
  // error does not hold, so the ASSERT must come before the dereference. Equality covers the
  // payload too: 1500ms and 1s are both TimedOut, yet differ.
  const McpRequestError timed_out = McpRequestError::TimedOut{1500ms};
  ASSERT_NE(timed_out.get_if<McpRequestError::TimedOut>(), nullptr);
  EXPECT_EQ(timed_out.get_if<McpRequestError::TimedOut>()->timeout, 1500ms);
  EXPECT_EQ(timed_out.get_if<McpRequestError::Cancelled>(), nullptr);
  EXPECT_NE(timed_out, McpRequestError::timed_out(1s));
}

// Seconds are not carried into minutes, hours or days: 90s plus 250ms is PT90.25S. The smallest
// nanosecond count has no positive counterpart in 64 bits, so plain negation would overflow on the
// last case.
TEST(Iso8601Duration, WholeSecondsAndTrimmedFraction) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "P0D"},
      {1ns, "PT0.000000001S"},
      {1500ms, "PT1.5S"},
      {300s, "PT300S"},
      {3600s, "PT3600S"},
      {1us, "PT0.000001S"},
      {1s, "PT1S"},
      {90s + 250ms, "PT90.25S"},
      {86400s + 10ns, "PT86400.00000001S"},
      {999999999ns, "PT0.999999999S"},
      {-1500ms, "-PT1.5S"},
      {std::chrono::nanoseconds::min(), "-PT9223372036.854775808S"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(iso8601_duration(duration), text) << duration.count();
}
