/*
 * Checks the token estimate of a conversation against reference counts: a visible message costs 7
 * tokens plus those of its text, a hidden one nothing. Each table row goes through
 * estimate_conversation_tokens, estimate_usage and conversation_token_usage, which must agree. A
 * second test covers the narrowing of a 64-bit total to a signed 32-bit one.
 */
#include <gtest/gtest.h>

#include <optional>

#include "reference_texts.hpp"
#include "testing/async_run.hpp"
#include "zelvo-context-management/conversation_estimate.hpp"

namespace {

using namespace zelvo_context_management;
namespace pt = zelvo_provider_types;
using zelvo_test::reference_count;

using zelvo_testing::run_async;

pt::Message text_message(std::string text, bool agent_visible = true) {
  auto m = pt::with_text(pt::new_user_message(), text);
  m.metadata.agent_visible = agent_visible;
  return m;
}

}  // namespace

TEST(ConversationEstimate, CountsWhatTheModelSeesPlusSevenPerMessage) {
  // Both strings have to be among the reference texts, because reference_count throws
  // std::logic_error for one it does not find.
  const std::string hello = "Hello, world!";
  const std::string fox = "The quick brown fox jumps over the lazy dog.";
  struct Case {
    const char* name;
    std::vector<pt::Message> messages;
    std::int32_t expected;
  } cases[] = {
      {"empty", {}, 0},
      {"all hidden", {text_message(hello, false), text_message(fox, false)}, 0},
      {"one", {text_message(hello)}, static_cast<std::int32_t>(7 + reference_count(hello))},
      {"mixed",
       {text_message(hello), text_message(fox, false), text_message(fox), text_message(hello)},
       static_cast<std::int32_t>(21 + 2 * reference_count(hello) + reference_count(fox))},
      {"no content", {pt::new_assistant_message()}, 7},
  };
  for (const auto& c : cases) {
    auto total = run_async(estimate_conversation_tokens(c.messages));
    ASSERT_TRUE(total.has_value()) << c.name;
    EXPECT_EQ(*total, c.expected) << c.name;
    auto usage = run_async(estimate_usage(c.messages));
    ASSERT_TRUE(usage.has_value()) << c.name;
    pt::Usage expected;
    expected.input_tokens = c.expected;
    expected.total_tokens = c.expected;
    EXPECT_EQ(*usage, expected) << c.name;
    EXPECT_EQ(run_async(conversation_token_usage(c.messages)), usage) << c.name;
  }
}

TEST(ConversationEstimate, TotalsFromTwoToTheThirtyFirstDoNotFit) {
  EXPECT_EQ(token_total_as_i32(0), 0);
  EXPECT_EQ(token_total_as_i32(2147483647u), 2147483647);
  // One past the largest 32-bit value, then 2^32, which a plain cast would turn into 0, then the
  // largest 64-bit value, which it would turn into -1.
  for (std::uint64_t total : {2147483648ull, 4294967296ull, ~0ull}) {
    auto r = token_total_as_i32(total);
    ASSERT_FALSE(r.has_value()) << total;
    EXPECT_EQ(r.error(), "number too large to fit in target type");
  }
}
