/*
 * Checks that a tool's result is written to its tracing span only when an environment variable
 * turns capture on and the call succeeded. One table tests the switch alone; another sets the
 * switch, opens a span, records an outcome on it and reads the attribute back. The variable is set
 * anew in each pass of a loop, so no case depends on the one before it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/environment.hpp"
#include "zelvo/agents/state_machine/session.hpp"
#include "zelvo/agents/tool_call.hpp"

namespace {

using namespace zelvo;
namespace mcp = zelvo_provider_types::mcp;

constexpr const char* kCapture = "OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT";

// An unset is_error leaves isError out of the recorded JSON, while false is written out, as the
// first two recording cases show.
mcp::CallToolResult text_result(std::optional<bool> is_error) {
  mcp::CallToolResult r;
  r.content.push_back(mcp::TextContent{"listing", std::nullopt, std::nullopt});
  r.is_error = is_error;
  return r;
}

TEST(GenAiTelemetry, CaptureSwitchAcceptsOnlyTheWordTrue) {
  // Letter case is ignored but nothing is trimmed, so " true" with its leading space stays off. A
  // nullopt stands for an unset variable, which is a separate case from an empty one.
  const struct {
    std::optional<std::string> value;
    bool enabled;
  } cases[] = {{"true", true}, {"TRUE", true}, {"tRuE", true}, {std::nullopt, false},
               {"1", false},   {"yes", false}, {" true", false}, {"", false}};
  for (const auto& c : cases) {
    platform::ScopedEnv env(kCapture, c.value);
    EXPECT_EQ(agents::capture_message_content_enabled(), c.enabled) << c.value.value_or("<unset>");
  }
}

TEST(GenAiTelemetry, ToolResultIsRecordedOnlyForCapturedSuccesses) {
  const struct {
    const char* capture;
    zelvo_mcp::CallToolOutcome outcome;
    std::optional<std::string> recorded;
  } cases[] = {
      {"True", text_result(std::nullopt), R"({"content":[{"type":"text","text":"listing"}]})"},
      {"true", text_result(false), R"({"content":[{"type":"text","text":"listing"}],"isError":false})"},
      {"true", text_result(true), std::nullopt},
      {"true", std::unexpected(mcp::ErrorData{-32603, "boom", std::nullopt}), std::nullopt},
      {"yes", text_result(std::nullopt), std::nullopt},
  };
  for (const auto& c : cases) {
    platform::ScopedEnv env(kCapture, c.capture);
    auto span = agents::execute_tool_span("developer__shell", "call-1", "s1", nullptr);
    agents::record_tool_span_result(span, c.outcome);
    const auto value = span->attribute("gen_ai.tool.call.result");
    if (c.recorded) {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(value->get<std::string>(), *c.recorded);
    } else {
      EXPECT_FALSE(value.has_value());
    }
  }
}

TEST(GenAiTelemetry, SpanWithoutTheFieldIgnoresTheResult) {
  platform::ScopedEnv env(kCapture, "true");
  // This span declares session.id and no result field. Capture is on and the call succeeded, so
  // the undeclared field is what keeps the result from being recorded.
  auto span = std::make_shared<tracing::Span>("other", std::initializer_list<std::string_view>{"session.id"});
  agents::record_tool_span_result(span, text_result(std::nullopt));
  EXPECT_TRUE(span->attributes().empty());
}

}  // namespace
