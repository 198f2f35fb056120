/*
 * Checks how streamed chunks are gathered into messages, how neighbouring messages merge when
 * forced, and how the thinking effort travels through a model's request parameters. The
 * accumulation tests feed chunks one by one into a list that the function changes in place, so
 * each expectation depends on the calls before it. The id of a chunk, and whether it has content,
 * decide where it goes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo-provider-types/conversation_fixup.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/model_config.hpp"

namespace zelvo_provider_types {
namespace {

Message assistant(std::optional<std::string> id, std::vector<MessageContent> content) {
  auto m = new_assistant_message();
  m.id = std::move(id);
  m.content = std::move(content);
  return m;
}

// An empty chunk that reports the output limit for the reply of that id.
Message limit_reached(std::string id) {
  // Having no content, the chunk can only pass on its flag, which is what separates it from a
  // normal piece of the reply.
  auto m = assistant(std::move(id), {});
  m.metadata.output_token_limit_reached = true;
  return m;
}

// Only the provider varies, so two records differ exactly when their providers do.
InferenceMetadata inference(std::string provider) { return InferenceMetadata{std::move(provider), "m", {}, {}}; }

TEST(AccumulateMessage, ChunksOfOneIdBecomeOneMessage) {
  std::vector<Message> list;
  accumulate_message(list, assistant("a", {text_item("Hel")}));
  accumulate_message(list, assistant("a", {text_item("lo")}));
  accumulate_message(list, assistant("a", {ThinkingContent{"th", ""}}));
  // Continues the unsigned "th" and brings its signature, which gives one block "think" signed
  // "sig". The next chunk has another signature and so starts a block of its own.
  accumulate_message(list, assistant("a", {ThinkingContent{"ink", "sig"}}));
  accumulate_message(list, assistant("a", {ThinkingContent{"more", "other"}}));
  // Two texts within one chunk stay two items, unlike "Hel" and "lo", which came in separate
  // chunks.
  accumulate_message(list, assistant("a", {text_item("x"), text_item("y")}));
  accumulate_message(list, assistant("b", {text_item("next")}));
  accumulate_message(list, assistant(std::nullopt, {text_item("no id")}));
  // Chunks without an id are never joined, not even equal ones, so these two make entries three
  // and four.
  accumulate_message(list, assistant(std::nullopt, {text_item("no id")}));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].content,
            (std::vector<MessageContent>{text_item("Hello"), ThinkingContent{"think", "sig"}, ThinkingContent{"more", "other"},
                                         text_item("x"), text_item("y")}));
  EXPECT_EQ(list[1].content, (std::vector<MessageContent>{text_item("next")}));
}

TEST(AccumulateMessage, EmptyChunksCarryMetadataOnly) {
  std::vector<Message> list;
  accumulate_message(list, assistant("a", {text_item("answer")}));
  accumulate_message(list, assistant("b", {text_item("second")}));

  auto record_only = assistant("zzz", {});
  record_only.metadata.inference = inference("p2");
  // No entry has the id "zzz", so the record lands on the last message, "b", and the list does not
  // grow.
  accumulate_message(list, record_only);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].metadata.inference, inference("p2"));

  // Here the id does decide: the flag goes to "a", although "b" is the last entry.
  accumulate_message(list, limit_reached("a"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].metadata.output_token_limit_reached);
  EXPECT_FALSE(list[1].metadata.output_token_limit_reached);

  // no entry of that id: kept for the user only
  accumulate_message(list, limit_reached("c"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[2].metadata.user_visible);
  EXPECT_FALSE(list[2].metadata.agent_visible);

  // a record with nowhere to go is dropped; so is an empty chunk without anything to carry
  std::vector<Message> empty;
  // The list has no last message to take the inference record, so nothing is added.
  accumulate_message(empty, record_only);
  EXPECT_TRUE(empty.empty());
  accumulate_message(empty, assistant("a", {}));
  EXPECT_EQ(empty.size(), 1u);
}

TEST(MergeConsecutiveMessages, ForcedIgnoresTheFlags) {
  auto hidden = with_text(new_user_message(), "hidden");
  // The differing flags alone keep the two user messages apart in the unforced merge, which leaves
  // all three messages.
  hidden.metadata.user_visible = false;
  hidden.metadata.turn_context = true;
  std::vector<Message> messages{with_text(new_user_message(), "a"), hidden, with_text(new_assistant_message(), "b")};
  EXPECT_EQ(merge_consecutive_messages(messages, false).size(), 3u);
  const auto forced = merge_consecutive_messages(messages, true);
  ASSERT_EQ(forced.size(), 2u);
  // The forced message keeps both texts as well as the flags of the first, so text that was not
  // for the user ends up in a message the user sees.
  EXPECT_EQ(concat_text(forced[0]), "a\nhidden");
  EXPECT_TRUE(forced[0].metadata.user_visible);
}

TEST(ThinkingParams, FromConfigAndApplied) {
  ModelConfig c = bare_model_config("m");
  EXPECT_EQ(thinking_effort_from_config(c), std::nullopt);
  // "XHigh" is read regardless of case and maps to the highest level, `Max`.
  c.request_params = nlohmann::ordered_json{{"thinking_effort", "XHigh"}};
  EXPECT_EQ(thinking_effort_from_config(c), ThinkingEffort::Max);
  c.request_params = nlohmann::ordered_json{{"thinking_effort", 3}};
  EXPECT_EQ(thinking_effort_from_config(c), std::nullopt);
  // The parameter still holds the number 3, which is not a usable effort, so the given one
  // replaces it.
  EXPECT_EQ(request_param_get(apply_thinking_params(c, ThinkingEffort::High), "thinking_effort"), "high");
  // A usable effort already in the config wins over the one passed in.
  c.request_params = nlohmann::ordered_json{{"thinking_effort", "low"}};
  EXPECT_EQ(request_param_get(apply_thinking_params(c, ThinkingEffort::High), "thinking_effort"), "low");
  EXPECT_EQ(apply_thinking_params(bare_model_config("m"), std::nullopt), bare_model_config("m"));
}

}  // namespace
}  // namespace zelvo_provider_types
