/*
 * Feeds chat completion replies, written as JSON text, to response_to_message_openai and checks
 * the message or the error text that comes back. The message's content is flattened to one string
 * per item, so a single ElementsAre compares kind, text and order at once.
 */
#include "zelvo-provider-types/formats/openai_response.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "testing/async_run.hpp"

namespace zelvo_provider_types::chat {
namespace {

using Json = nlohmann::ordered_json;

std::expected<Message, std::string> read(const std::string& text) {
  // A typo in a test literal makes parse throw, so an error value from this helper means the
  // conversion refused the reply. The named local also keeps the JSON alive while the coroutine
  // runs.
  const Json reply = Json::parse(text);
  return zelvo_testing::run_async(response_to_message_openai(reply));
}

// The content items as short texts: "text:...", "thinking:...", "call:<id> <name> <arguments>" or
// "bad-call:<id>".
std::vector<std::string> items(const Message& message) {
  std::vector<std::string> out;
  // An item of any other type adds no string, so an expectation would not notice it.
  for (const auto& content : message.content) {
    if (const auto* text = std::get_if<TextContent>(&content)) {
      out.push_back("text:" + text->text);
    } else if (const auto* thinking = std::get_if<ThinkingContent>(&content)) {
      out.push_back("thinking:" + thinking->thinking);
    } else if (const auto* request = std::get_if<ToolRequest>(&content)) {
      // Missing arguments print as null, the dump of a default Json, so an expected {} stands for
      // a real empty object.
      out.push_back(request->tool_call ? "call:" + request->id + " " + request->tool_call->name + " " +
                                             request->tool_call->arguments.value_or(Json()).dump()
                                       : "bad-call:" + request->id);
    }
  }
  return out;
}

TEST(ChatCompletionReply, TextReasoningAndToolCallsBecomeOneMessage) {
  // Reasoning is expected ahead of the text although "content" comes first in the JSON, and an
  // empty arguments string becomes {}.
  auto message = read(R"({"id":"chatcmpl-9","object":"chat.completion","model":"m","choices":[{"index":0,
    "message":{"role":"assistant","content":"Checking.","reasoning_content":"the user wants a file",
    "tool_calls":[{"id":"call_a","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},
                  {"id":"call_b","type":"function","function":{"name":"list","arguments":""}}]},
    "finish_reason":"tool_calls"}],"usage":{"prompt_tokens":3,"completion_tokens":4}})");
  ASSERT_TRUE(message.has_value()) << message.error();
  EXPECT_EQ(message->role, Role::Assistant);
  EXPECT_EQ(message->id, "chatcmpl-9");
  EXPECT_THAT(items(*message), ::testing::ElementsAre("thinking:the user wants a file", "text:Checking.",
                                                      R"(call:call_a read {"path":"a"})", "call:call_b list {}"));
}

TEST(ChatCompletionReply, PlainTextNullContentAndBrokenArguments) {
  auto plain = read(R"({"id":"c1","choices":[{"message":{"role":"assistant","content":"Hello there"},
    "finish_reason":"stop"}]})");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_THAT(items(*plain), ::testing::ElementsAre("text:Hello there"));

  // Unparsable arguments spoil only their own call: the reply still converts, and the request
  // keeps its id with an error in place of the call. Null content gives no text item.
  auto broken = read(R"({"id":"c2","choices":[{"message":{"role":"assistant","content":null,
    "tool_calls":[{"id":"call_x","type":"function","function":{"name":"read","arguments":"{\"path\":"}}]},
    "finish_reason":"tool_calls"}]})");
  ASSERT_TRUE(broken.has_value()) << broken.error();
  EXPECT_THAT(items(*broken), ::testing::ElementsAre("bad-call:call_x"));
}

TEST(ChatCompletionReply, WhatIsNoChatCompletionIsRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {R"([1,2])", "chat completion is not a JSON object"},
      {R"({"id":"x"})", "chat completion has no choices"},
      {R"({"choices":[]})", "chat completion has no choices"},
      {R"({"choices":[{"text":"legacy"}]})", "chat completion choice has no message object"},
  };
  for (const auto& [text, error] : cases) {
    auto message = read(text);
    // ASSERT rather than EXPECT, because error() may not be called on a result that holds a
    // message.
    ASSERT_FALSE(message.has_value()) << text;
    EXPECT_EQ(message.error(), error);
  }
}

}  // namespace
}  // namespace zelvo_provider_types::chat
