/*
 * Checks clean_reply_event, which prepares a reply item for the user's side, and message_text,
 * which extracts the model's words from a message. Cleaning takes one stream item and returns an
 * optional, where an empty result means that the event is dropped. For message events it removes
 * content not meant for the user, joins adjacent texts and supplies an id if there is none; errors
 * and the history event come back unchanged. The two functions filter by audience in opposite
 * directions, one for the user and the other for the assistant.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zelvo/agents/services/reply_event.hpp"

using namespace zelvo::agents;
namespace pt = zelvo_provider_types;

namespace {

// Without an audience the text has no annotations at all, and both functions under test then keep
// it.
pt::MessageContent text_for(std::string text, std::optional<std::vector<pt::Role>> audience = std::nullopt) {
  pt::TextContent t{std::move(text), std::nullopt, std::nullopt};
  if (audience) t.annotations = pt::mcp::Annotations{std::move(audience), std::nullopt, std::nullopt};
  return t;
}

// An id of nullopt clears the message's id, which lets a test see whether cleaning supplies one.
pt::Message message_of(std::vector<pt::MessageContent> content, std::optional<std::string> id = "m1") {
  auto m = pt::new_assistant_message();
  m.id = std::move(id);
  m.content = std::move(content);
  return m;
}

// The message of a cleaned item, or a failure when the item is not a message event.
pt::Message cleaned_message(const std::optional<ReplyStreamItem>& item) {
  EXPECT_TRUE(item && *item && std::holds_alternative<MessageEvent>(**item));
  // EXPECT_TRUE does not leave the function, and the ASSERT macros cannot be used where a value is
  // returned. This second check prevents the dereference below from touching an empty item.
  if (!item || !*item || !std::holds_alternative<MessageEvent>(**item)) return {};
  return std::get<MessageEvent>(**item).message;
}

const std::vector<pt::Role> kAssistantOnly{pt::Role::Assistant};
const std::vector<pt::Role> kUserOnly{pt::Role::User};

}  // namespace

TEST(CleanReplyEvent, JoinsAdjacentTextsAndKeepsTheRest) {
  const pt::ThinkingContent thinking{"hm", "sig"};
  const auto out = cleaned_message(clean_reply_event(ReplyStreamItem(MessageEvent{message_of(
      {text_for("Hello, "), text_for("world"), thinking, text_for("!")})})));
  // Four items become three: the first two texts join, while the thinking part keeps "!" separate.
  ASSERT_EQ(out.content.size(), 3u);
  EXPECT_EQ(std::get<pt::TextContent>(out.content[0]).text, "Hello, world");
  EXPECT_EQ(std::get<pt::ThinkingContent>(out.content[1]), thinking);
  EXPECT_EQ(std::get<pt::TextContent>(out.content[2]).text, "!");
  EXPECT_EQ(out.id, "m1");
}

TEST(CleanReplyEvent, DropsAMessageThatLosesAllItsItems) {
  // The sole item is meant for the assistant, so nothing is left to show and the whole event goes.
  EXPECT_FALSE(
      clean_reply_event(ReplyStreamItem(MessageEvent{message_of({text_for("for the model", kAssistantOnly)})})));
  // One item the user may see keeps the event.
  const auto kept = cleaned_message(clean_reply_event(ReplyStreamItem(
      MessageEvent{message_of({text_for("hidden", kAssistantOnly), text_for("shown", kUserOnly)})})));
  ASSERT_EQ(kept.content.size(), 1u);
  EXPECT_EQ(std::get<pt::TextContent>(kept.content[0]).text, "shown");
}

TEST(CleanReplyEvent, PassesAnEmptyMessageWithAnId) {
  // This message was empty from the start and lost nothing to filtering, so it passes, in contrast
  // to the dropped one above.
  const auto out = cleaned_message(clean_reply_event(ReplyStreamItem(MessageEvent{message_of({}, std::nullopt)})));
  EXPECT_TRUE(out.content.empty());
  ASSERT_TRUE(out.id.has_value());
  EXPECT_EQ(out.id->size(), 40u);
  EXPECT_TRUE(out.id->starts_with("msg_"));
}

TEST(CleanReplyEvent, GivesAnIdOnlyWhereNoneIs) {
  const auto named = cleaned_message(clean_reply_event(ReplyStreamItem(MessageEvent{message_of({text_for("a")}, "abc")})));
  EXPECT_EQ(named.id, "abc");
  // The {} gives an empty optional here, not the default "m1".
  const auto first = cleaned_message(clean_reply_event(ReplyStreamItem(MessageEvent{message_of({text_for("a")}, {})})));
  const auto second = cleaned_message(clean_reply_event(ReplyStreamItem(MessageEvent{message_of({text_for("a")}, {})})));
  ASSERT_TRUE(first.id && second.id);
  EXPECT_TRUE(first.id->starts_with("msg_"));
  EXPECT_NE(*first.id, *second.id);
}

TEST(CleanReplyEvent, ErrorsAndOtherEventsPassUnchanged) {
  const ReplyStreamItem error(std::unexpect, AgentError{"boom"});
  const auto error_out = clean_reply_event(error);
  ASSERT_TRUE(error_out);
  EXPECT_EQ(*error_out, error);

  HistoryReplacedEvent replaced;
  // As a message event this content would be filtered away entirely. Equality with the input shows
  // that cleaning does not reach into a replaced history.
  replaced.conversation = {message_of({text_for("a", kAssistantOnly), text_for("b", kAssistantOnly)}, std::nullopt)};
  const ReplyStreamItem history(replaced);
  const auto history_out = clean_reply_event(history);
  ASSERT_TRUE(history_out);
  EXPECT_EQ(*history_out, history);
}

TEST(MessageText, JoinsTheModelsTextsWithLineBreaks) {
  const pt::ImageContent image{"AAAA", "image/png", std::nullopt, std::nullopt};
  // The image adds neither text nor an extra line break.
  EXPECT_EQ(message_text(message_of({text_for("first"), image, text_for("second")})), "first\nsecond");
  // Texts meant for the user only are not the model's; adjacent texts are not joined.
  EXPECT_EQ(message_text(message_of({text_for("a"), text_for("ui", kUserOnly), text_for("b", kAssistantOnly)})),
            "a\nb");
  // No text at all gives an empty string.
  EXPECT_EQ(message_text(message_of({image})), "");
}
