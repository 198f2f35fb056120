/*
 * Sorts single stream payloads into chunks to use, payloads to skip and errors, and checks the
 * text of each error. outcome() folds the reader's result into one string, which lets a table
 * state kind and message together. Stripping the "data:" prefix is a step before that and is
 * tested alone.
 */
#include "zelvo-provider-types/formats/openai_payloads.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvo_provider_types::chat {
namespace {

using Json = nlohmann::ordered_json;

// "chunk", "skip", or the error's kind and text.
std::string outcome(std::string_view payload) {
  const auto read = parse_stream_chunk(payload);
  if (std::holds_alternative<StreamingChunk>(read)) return "chunk";
  if (std::holds_alternative<SkipPayload>(read)) return "skip";
  const auto& error = std::get<ProviderError>(read).value();
  if (const auto* server = std::get_if<ProviderError::ServerError>(&error)) return "server: " + server->message;
  if (const auto* network = std::get_if<ProviderError::NetworkError>(&error)) return "network: " + network->message;
  return "<another kind>";
}

TEST(ChatStreamPayload, OnlyDataLinesCarryAPayload) {
  // "data:" alone gives an empty payload, which differs from the nullopt for a line that carries
  // none. The prefix must be in lower case.
  EXPECT_EQ(strip_data_prefix("data: x "), "x");
  EXPECT_EQ(strip_data_prefix("data:"), "");
  for (const char* line : {"Data: x", "DATA:x", "event: message", ": keep-alive", ""})
    EXPECT_EQ(strip_data_prefix(line), std::nullopt) << line;
}

TEST(ChatStreamPayload, ChunksSkipsAndErrors) {
  const std::string long_message(600, 'm');
  const struct {
    std::string payload;
    std::string expected;
  } cases[] = {
      {R"({"choices":[]})", "chunk"},
      {R"({"choices":[],"status":500})", "chunk"},
      {R"({"error":{"message":""}})", "server: "},
      {R"({"error":{"message":"quota"}})", "server: quota"},
      {R"({"error":"plain"})", "server: Unknown server error"},
      {R"({"object":"error","message":"bad model"})", "server: bad model"},
      {R"({"status":502})", "server: Gateway returned status 502 mid-stream"},
      {R"({"statusCode":"502"})", "server: Gateway returned status 502 mid-stream"},
      {R"({"status":502.5,"code":"+503"})", "server: Gateway returned status 503 mid-stream"},
      {R"({"status":"-","code":"5x"})", "skip"},
      {R"({"status":200})", "skip"},
      {R"({"detail":null})", "skip"},
      {R"({"type":"error"})", "server: Unknown server error"},
      {R"({"detail":[{"msg":"first"},null,{"message":"second"}]})", "server: first; second"},
      {R"({"detail":42})", "server: 42"},
      {R"({"status":500,"message":")" + long_message + R"("})",
       "server: " + std::string(500, 'm') + "\u2026"},
  };
  // The presence of "choices" is decisive: such a payload is a chunk even with status 500. A
  // status may be a whole number or a string of digits; 502.5 is neither, so "+503" under "code"
  // is used. A message of 600 characters is cut to 500 plus an ellipsis.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.payload), c.expected) << c.payload;

  // Valid JSON of the wrong shape fails like broken JSON. The error ends with the payload itself,
  // so a reader of the message sees what arrived.
  for (const char* payload : {"", "[1]", R"({"choices":{}})", R"({"choices":[]} x)"}) {
    const auto text = outcome(payload);
    EXPECT_TRUE(text.starts_with("network: Stream decode error: Failed to parse streaming chunk: ")) << text;
    EXPECT_TRUE(text.ends_with(std::string(": ") + payload)) << text;
  }
}

}  // namespace
}  // namespace zelvo_provider_types::chat
