/*
 * Checks the tracing span around one chat call: start_chat_span fills it with what is known about
 * the request, and record_chat_response adds what the reply reports. A span accepts only the
 * fields it declared when it was made, so the same reply leaves different attributes on different
 * spans. A scripted provider supplies the name, and no model is called.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/core/scripted_provider.hpp"
#include "zelvo/agents/model_call/chat_span.hpp"

namespace zelvo::agents {
namespace {

namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;
using Attributes = std::map<std::string, Json, std::less<>>;

TEST(ChatSpan, DeclaresTheFourteenFieldsAndOpensWithTheCall) {
  EXPECT_EQ(chat_span_fields().size(), 14u);
  EXPECT_EQ(inference_chat_span_fields().size(), 12u);
  for (const auto& field : inference_chat_span_fields()) EXPECT_TRUE(chat_span_fields().contains(field)) << field;
  // These two names are exactly the difference between the sets: 12 shared fields plus the purpose
  // and the session id make 14.
  EXPECT_FALSE(inference_chat_span_fields().contains("zelvo.chat.purpose"));
  EXPECT_FALSE(inference_chat_span_fields().contains("session.id"));

  test_support::ScriptedProvider provider("summariser");
  auto model = pt::bare_model_config("m-1");
  // 0.25 is exact in binary, so the float still equals the double 0.25 compared below. A value
  // such as 0.1f would not.
  model.temperature = 0.25f;
  model.max_tokens = 512;
  // Declares no fields, because it only serves as the parent.
  auto parent = std::make_shared<tracing::Span>("turn", std::initializer_list<std::string_view>{});
  const auto span = start_chat_span(provider, model, "s-1", "compaction", parent);
  EXPECT_EQ(span->name(), "chat");
  EXPECT_EQ(span->parent(), parent);
  EXPECT_TRUE(span->declares("error.type"));
  // Comparing the whole map also shows that a declared field without a value, such as error.type,
  // is not listed.
  EXPECT_EQ(span->attributes(), (Attributes{{"gen_ai.operation.name", "chat"},
                                            {"gen_ai.provider.name", "summariser"},
                                            {"gen_ai.request.max_tokens", 512},
                                            {"gen_ai.request.model", "m-1"},
                                            {"gen_ai.request.temperature", 0.25},
                                            {"session.id", "s-1"},
                                            {"zelvo.chat.purpose", "compaction"}}));

  // The parent may be left out. Request settings that the model does not set leave no attribute.
  const auto bare = start_chat_span(provider, pt::bare_model_config("m-2"), "s-2", "tool_pair_compaction");
  EXPECT_FALSE(bare->attribute("gen_ai.request.temperature"));
  EXPECT_FALSE(bare->attribute("gen_ai.request.max_tokens"));
  EXPECT_FALSE(bare->attribute("error.type"));
}

TEST(ChatSpan, RecordsTheReplyOnDeclaredFieldsOnly) {
  test_support::ScriptedProvider provider;
  pt::ProviderUsage full;
  full.model = "m-1-2025";
  full.usage.input_tokens = 100;
  full.usage.output_tokens = 20;
  full.usage.total_tokens = 120;
  // Set so that the test can show it being dropped here and kept by the last span below.
  full.usage.cache_read_input_tokens = 60;
  full.finish_reasons = std::vector<std::string>{"stop"};
  full.response_id = "resp-1";
  full.request_id = "req-1";
  const auto span = start_chat_span(provider, pt::bare_model_config("m-1"), "s", "compaction");
  record_chat_response(span, full);
  auto attributes = span->attributes();
  EXPECT_EQ(attributes.at("gen_ai.response.model"), "m-1-2025");
  EXPECT_EQ(attributes.at("gen_ai.usage.input_tokens"), 100);
  EXPECT_EQ(attributes.at("gen_ai.usage.output_tokens"), 20);
  // The reasons are stored as one JSON text, not as an array.
  EXPECT_EQ(attributes.at("gen_ai.response.finish_reasons"), R"(["stop"])");
  EXPECT_EQ(attributes.at("gen_ai.response.id"), "resp-1");
  EXPECT_EQ(attributes.at("gen_ai.request.id"), "req-1");
  // The chat span declares no cache fields and the total is never recorded.
  EXPECT_FALSE(attributes.contains("gen_ai.usage.cache_read.input_tokens"));
  // Five attributes from the opening (operation, provider, model, session, purpose) and the six
  // checked above. Temperature and token limit are not set in this call.
  EXPECT_EQ(attributes.size(), 11u);

  pt::ProviderUsage bare;
  bare.model = "m-2";
  const auto other = start_chat_span(provider, pt::bare_model_config("m-2"), "s", "compaction");
  record_chat_response(other, bare);
  EXPECT_EQ(other->attribute("gen_ai.response.model"), "m-2");
  EXPECT_FALSE(other->attribute("gen_ai.usage.input_tokens"));
  EXPECT_FALSE(other->attribute("gen_ai.response.finish_reasons"));

  // A span that declares the cache fields gets them.
  auto cached = std::make_shared<tracing::Span>(
      "chat", std::initializer_list<std::string_view>{"gen_ai.usage.cache_read.input_tokens",
                                                      "gen_ai.usage.cache_creation.input_tokens"});
  record_chat_response(cached, full);
  // Cache creation is declared but the reply does not report it, and the other reply values are
  // not declared, so one attribute remains.
  EXPECT_EQ(cached->attributes(), (Attributes{{"gen_ai.usage.cache_read.input_tokens", 60}}));
}

}  // namespace
}  // namespace zelvo::agents
