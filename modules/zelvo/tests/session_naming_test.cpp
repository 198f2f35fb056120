/*
 * Checks the steps that give a session its title. The first user texts and a hint from the working
 * folder are framed into one naming request. That request is either answered by a model or turned
 * directly into a reply by simple_session_description, and session_title_from_reply makes the
 * title from the reply. The framing markers tie these steps together: the request writes them and
 * the description cuts them off again, so both sides must agree on the exact text. The last test
 * runs the chain from conversation to title.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/session_naming.hpp"

using namespace zelvo::session;
using zelvo_provider_types::ImageContent;
using zelvo_provider_types::Message;
using zelvo_provider_types::MessageContent;
using zelvo_provider_types::Role;
using zelvo_provider_types::TextContent;
using zelvo_provider_types::ThinkingContent;

namespace {

// The framing is written out here instead of being taken from the code under test, so a change of
// its wording fails these tests.
constexpr std::string_view kHintsOpening =
    "---BEGIN HINTS (optional signals like the working folder; use them only when they match the subject of the "
    "messages)---\n";
// The leading line feed ends the last user text. The description tests also use this tail as the
// exact ending that must be cut off.
constexpr std::string_view kRequestTail = "\n---END USER MESSAGES---\n\nGenerate a short title for the above messages.";

MessageContent text(std::string value) { return zelvo_provider_types::text_item(std::move(value)); }

// The audience belongs to a single item and is separate from the visibility of the whole message.
// An empty list is not the same as no annotations: it addresses no one, while an item without
// annotations is for everyone.
MessageContent text_for(std::string value, std::vector<Role> audience) {
  TextContent item{std::move(value), std::nullopt, std::nullopt};
  item.annotations = zelvo_provider_types::mcp::Annotations{std::move(audience), std::nullopt, std::nullopt};
  return item;
}

MessageContent thinking(std::string value) { return ThinkingContent{std::move(value), "sig"}; }

MessageContent image() { return ImageContent{"aGVsbG8=", "image/png", std::nullopt, std::nullopt}; }

// Visibility is set on the message, so a hidden message is left out whatever audience its items
// have.
Message message(Role role, std::vector<MessageContent> content, bool user_visible = true) {
  Message m = role == Role::User ? zelvo_provider_types::new_user_message()
                                 : zelvo_provider_types::new_assistant_message();
  m.content = std::move(content);
  m.metadata.user_visible = user_visible;
  return m;
}

Message user(std::string value) { return message(Role::User, {text(std::move(value))}); }

// Items of other kinds are skipped, so checks that need the exact number of items look at the
// content size as well.
std::vector<std::string> texts_of(const Message& m) {
  std::vector<std::string> out;
  for (const auto& item : m.content) {
    if (const auto* t = std::get_if<TextContent>(&item)) out.push_back(t->text);
  }
  return out;
}

std::string description_of(std::vector<Message> messages) {
  const auto reply = simple_session_description("zelvo-cli", messages);
  const auto texts = texts_of(reply.message);
  // A reply must hold exactly one text item. Any other number gives a marker with the count, which
  // matches no expected title and shows in the failure.
  return texts.size() == 1 ? texts.front() : "<" + std::to_string(texts.size()) + " text items>";
}

// --- first_user_message_texts ------------------------------------------------------------------

TEST(FirstUserMessageTexts, KeepsTheFirstThreeVisibleUserMessagesOnly) {
  // The assistant reply and the hidden message do not use up any of the three places, so three is
  // still taken and four is not.
  const std::vector<Message> conversation = {
      user("one"),
      message(Role::Assistant, {text("assistant reply")}),
      message(Role::User, {text("hidden from the user")}, /*user_visible=*/false),
      user("two"),
      user("three"),
      user("four"),
      user("five"),
  };
  EXPECT_EQ(first_user_message_texts(conversation), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(FirstUserMessageTexts, JoinsTheTextItemsTheUserSeesWithLineFeeds) {
  // An item is kept if it has no audience or its audience includes the user. Skipped items leave
  // no blank line: the three kept texts are joined by exactly two line feeds.
  const std::vector<Message> conversation = {message(
      Role::User, {text("first part"), thinking("private reasoning"), text_for("for the model", {Role::Assistant}),
                   image(), text_for("for the user", {Role::User}), text_for("for no one", {}),
                   text_for("for both", {Role::Assistant, Role::User})})};
  EXPECT_EQ(first_user_message_texts(conversation),
            (std::vector<std::string>{"first part\nfor the user\nfor both"}));
}

TEST(FirstUserMessageTexts, AMessageWithoutUserTextGivesAnEmptyEntryThatStillCounts) {
  // The image message and the model-only message each use one of the three places with an empty
  // text, so the fourth message is never reached.
  const std::vector<Message> conversation = {
      message(Role::User, {image(), thinking("hmm")}),
      user("second"),
      message(Role::User, {text_for("model only", {Role::Assistant})}),
      user("fourth is past the limit"),
  };
  EXPECT_EQ(first_user_message_texts(conversation), (std::vector<std::string>{"", "second", ""}));
  EXPECT_TRUE(first_user_message_texts({}).empty());
}

// --- session_naming_hints_section --------------------------------------------------------------

TEST(SessionNamingHintsSection, NamesTheLastComponentOfTheWorkingFolder) {
  const std::string pelloran =
      std::string(kHintsOpening) + "working folder: pelloran\n---END HINTS---\n\n";
  struct Case {
    std::string path;
    std::string expected;
  };
  // A slash or a dot at the end does not hide the folder name, and a relative path works too. The
  // UTF-8 literals are split after the hex escape because the following b and e are hex digits and
  // would be read as part of it.
  const std::vector<Case> cases = {
      {"/home/norrick/pelloran", pelloran},
      {"/home/norrick/pelloran/", pelloran},
      {"/home/norrick/pelloran/.", pelloran},
      {"projects/pelloran", pelloran},
      {"pelloran", pelloran},
      {"/srv/\xc3\x9c" "bersicht",
       std::string(kHintsOpening) + "working folder: \xc3\x9c" "bersicht\n---END HINTS---\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_naming_hints_section(c.path), c.expected) << c.path;
  }
}

TEST(SessionNamingHintsSection, IsEmptyWithoutANamedLastComponent) {
  // The root and `..` name no folder, and the bytes ff fe are not valid UTF-8. Each gives an empty
  // section rather than one with an empty or broken name.
  for (const std::string path : {"", "/", "//", "/home/norrick/..", "/tmp/\xff\xfe"}) {
    EXPECT_EQ(session_naming_hints_section(path), "") << path;
  }
}

// --- session_naming_request --------------------------------------------------------------------

TEST(SessionNamingRequest, FramesTheHintsAndTheUserTexts) {
  // The empty third text still adds its line, and the line feed inside the second text is kept.
  const std::vector<std::string> texts = {"Fix the login bug", "also the\ntests", ""};
  const auto hints = session_naming_hints_section("/work/zelvo");
  const auto request = session_naming_request(hints, texts);
  EXPECT_EQ(request.role, Role::User);
  EXPECT_TRUE(request.metadata.user_visible);
  EXPECT_TRUE(request.metadata.agent_visible);
  ASSERT_EQ(request.content.size(), 1U);
  // The texts are joined with line feeds. The line feed after tests comes before the empty third
  // text, and the tail brings its own, which leaves one blank line.
  EXPECT_EQ(texts_of(request),
            (std::vector<std::string>{std::string(kHintsOpening) +
                                      "working folder: zelvo\n---END HINTS---\n\n"
                                      "---BEGIN USER MESSAGES---\nFix the login bug\nalso the\ntests\n" +
                                      std::string(kRequestTail)}));
}

TEST(SessionNamingRequest, WithoutHintsStartsWithTheUserMessages) {
  const std::vector<std::string> one = {"Norrick"};
  EXPECT_EQ(texts_of(session_naming_request("", one)),
            (std::vector<std::string>{"---BEGIN USER MESSAGES---\nNorrick" + std::string(kRequestTail)}));
  // Without any text the two markers are still written, with an empty line between them.
  EXPECT_EQ(texts_of(session_naming_request("", {})),
            (std::vector<std::string>{"---BEGIN USER MESSAGES---\n" + std::string(kRequestTail)}));
}

// --- simple_session_description ----------------------------------------------------------------

TEST(SimpleSessionDescription, GivesTheRequestUserTextsOnOneLine) {
  const std::vector<Message> conversation = {
      user("Fix the\n  login bug"), user("and the\r\ntests\t please"), user("third"), user("fourth is left out")};
  // The request is built by the same two functions that a real naming request goes through, so the
  // hints and the limit of three texts are part of the test.
  const auto request =
      session_naming_request(session_naming_hints_section("/home/norrick/pelloran"),
                             first_user_message_texts(conversation));

  // The creation time is read from the clock inside the call, so it can only be checked against a
  // reading before and one after.
  const auto before = platform::unix_seconds_now();
  const auto reply = simple_session_description("zelvo-cli", std::vector<Message>{request});
  const auto after = platform::unix_seconds_now();

  // The hints are gone along with the markers, and each run of blanks, tabs and line breaks has
  // become one space, also where two messages meet.
  EXPECT_EQ(texts_of(reply.message), (std::vector<std::string>{"Fix the login bug and the tests please third"}));
  EXPECT_EQ(reply.message.role, Role::Assistant);
  EXPECT_FALSE(reply.message.id.has_value());
  EXPECT_GE(reply.message.created, before);
  EXPECT_LE(reply.message.created, after);
  EXPECT_TRUE(reply.message.metadata.user_visible);
  EXPECT_TRUE(reply.message.metadata.agent_visible);
  ASSERT_EQ(reply.message.content.size(), 1U);
  EXPECT_FALSE(std::get<TextContent>(reply.message.content.front()).annotations.has_value());
  EXPECT_EQ(reply.usage.model, "zelvo-cli");
  // No tokens are reported for this reply, only the name that was passed in as the model.
  EXPECT_EQ(reply.usage.usage, zelvo_provider_types::Usage{});
}

TEST(SimpleSessionDescription, IsSimpleTaskWhenNoUserTextIsThere) {
  // The fallback covers an empty list and messages with nothing for the user to see. It also
  // covers a framed request whose text is only white space, which is empty once the framing is cut
  // and the blanks are collapsed.
  const std::vector<std::vector<Message>> cases = {
      {},
      {message(Role::Assistant, {text("only the assistant spoke")})},
      {message(Role::User, {text("hidden")}, /*user_visible=*/false)},
      {message(Role::User, {thinking("reasoning"), image(), text_for("model only", {Role::Assistant})})},
      {session_naming_request("", std::vector<std::string>{" \n\t"})},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(description_of(cases[i]), "Simple task") << "case " << i;
  }
}

TEST(SimpleSessionDescription, TakesTheFirstUserTextOnly) {
  // The first message has no text and is passed over. In the second the model-only item is
  // skipped, and the search stops at first, so later items and messages are not joined to it.
  EXPECT_EQ(description_of({message(Role::User, {thinking("t")}),
                            message(Role::User, {text_for("model only", {Role::Assistant}), text("first"),
                                                 text("second item")}),
                            user("later message")}),
            "first");
}

TEST(SimpleSessionDescription, CutsOffTheRequestFraming) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The text starts after the first opening marker, and a second one stays as ordinary words. The
  // closing marker is cut off only at the very end, alone or as part of the full tail. When a word
  // or just line feeds come after it, it stays in the title.
  const std::vector<Case> cases = {
      {"plain words\n  without framing", "plain words without framing"},
      {"hints\n---BEGIN USER MESSAGES---\r\n\r\nhello\n---END USER MESSAGES---", "hello"},
      {"a ---BEGIN USER MESSAGES--- b ---BEGIN USER MESSAGES--- c" + std::string(kRequestTail),
       "b ---BEGIN USER MESSAGES--- c"},
      {"---BEGIN USER MESSAGES---\nx" + std::string(kRequestTail) + " thanks",
       "x ---END USER MESSAGES--- Generate a short title for the above messages. thanks"},
      {"---BEGIN USER MESSAGES---\nx\n---END USER MESSAGES---\n\n", "x ---END USER MESSAGES---"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(description_of({user(c.text)}), c.expected) << c.text;
  }
}

TEST(SimpleSessionDescription, CutsALongTextToOneHundredCharacters) {
  // Two bytes make up each accented letter, so a cut that counted bytes would end much earlier and
  // could split a letter.
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "\xc3\xa9t\xc3\xa9  ";  // "été" and two spaces
  // Collapsed: "été été ..." is 30 * 4 - 1 = 119 characters; 97 of them are kept.
  std::string expected;
  // 24 groups of four characters make 96, one more letter makes 97, and the three dots bring the
  // title to 100.
  for (int i = 0; i < 24; ++i) expected += "\xc3\xa9t\xc3\xa9 ";
  expected += "\xc3\xa9...";
  EXPECT_EQ(description_of({user(long_text)}), expected);
}

TEST(SimpleSessionDescription, LogsTheDescriptionAtDebug) {
  auto logger = zelvo_common::log_target("zelvo::providers::cli_common");
  // The capture is attached before the call and at debug level, because the line is logged while
  // the description is made.
  zelvo_testing::LogCapture capture(*logger, spdlog::level::debug);
  (void)simple_session_description("zelvo-cli", std::vector<Message>{user("Norrick  sync")});
  const auto lines = capture.at("debug");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines.front().find("Generated simple session description, skipped subprocess"), std::string::npos);
  // The log shows the finished description, with the two blanks of the message already collapsed.
  EXPECT_NE(lines.front().find("description=Norrick sync"), std::string::npos);
}

// --- strip_markup_tags -------------------------------------------------------------------------

TEST(StripMarkupTags, RemovesTaggedSpansThenLoneTags) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A span runs from an opening tag to the next closing tag and goes away with its content. The
  // two names need not match, so `<open>mismatched</close>` is removed whole. An opening tag that
  // is never closed loses only the tag and keeps its text. A tag name must start with a letter,
  // which protects comparisons such as `1 < 2`.
  const std::vector<Case> cases = {
      {"<think>\nThe user asks\nabout a list.\n</think>\nPelloran list reversal", "\nPelloran list reversal"},
      {"<reasoning kind=\"long\">a > b</reasoning>Title", "Title"},
      {"<a>1</a>2<b>3</b>4", "24"},
      {"<open>mismatched</close>rest", "rest"},
      {"Norrick <br/> plan", "Norrick  plan"},
      {"before </end> after", "before  after"},
      {"<think>still thinking, never closed", "still thinking, never closed"},
      {"<t1_x attr='v'>gone</t1_x>kept", "kept"},
      {"1 < 2 and 3 > 2", "1 < 2 and 3 > 2"},
      {"<1abc>digits cannot start a tag</1abc>", "<1abc>digits cannot start a tag</1abc>"},
      {"empty <> and </> stay", "empty <> and </> stay"},
      {"no tags here", "no tags here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_markup_tags(c.text), c.expected) << c.text;
  }
}

TEST(StripMarkupTags, HandlesLongModelOutputInOnePass) {
  // Long spans and many unclosed openings: a backtracking matcher would exhaust the stack or take
  // quadratic time here.
  const std::string reasoning(400000, 'r');
  EXPECT_EQ(strip_markup_tags("<think>" + reasoning + "\n</think>Norrick title"), "Norrick title");

  // None of these openings has a closing bracket, so none is a tag and the text must come back as
  // it was. Searching to the end again for each of the 50000 would be slow.
  std::string openings;
  for (int i = 0; i < 50000; ++i) openings += "<a ";
  EXPECT_EQ(strip_markup_tags(openings), openings);
}

// --- extract_session_title ---------------------------------------------------------------------

TEST(ExtractSessionTitle, KeepsAReplyOfAtMostEightWordsUnchanged) {
  for (const std::string reply :
       {"one two three four five six seven eight", "  Pelloran\tlogin fix  ", "", "\"quoted whole\" title"}) {
    // A short reply counts as the title already, so not even its outer blanks, its tab or its
    // quotes are touched.
    EXPECT_EQ(extract_session_title(reply), reply);
  }
}

TEST(ExtractSessionTitle, TakesTheLastQuotedPhraseOfTwoToEightWords) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Every text here has more than eight words, since a shorter one would be returned as it is. The
  // last phrase that qualifies wins: in the third case zelvo is a single word, so Norrick report
  // is taken. Double quotes, single quotes and backticks all count, the phrase is trimmed, and
  // other quotes inside it stay. The apostrophes in It's and user's open no phrase.
  const std::vector<Case> cases = {
      {"I suggest the title \"Norrick billing export\" for this chat", "Norrick billing export"},
      {"Maybe \"Pelloran login fix\" or perhaps \"Session title cleanup\" would work", "Session title cleanup"},
      {"Title: \"Norrick report\" though \"zelvo\" alone is also fine here", "Norrick report"},
      {"Run `zelvo session list` to see the sessions you have saved so far", "zelvo session list"},
      {"The title could be 'Pelloran deploy script' for the conversation above", "Pelloran deploy script"},
      {"Call it \"  Norrick sync tool \" since that matches everything discussed above", "Norrick sync tool"},
      {"It's about the 'Pelloran deploy script' changes the user's team reviews today",
       "Pelloran deploy script"},
      {"Mixed \"quote kinds 'inside a' phrase\" are taken as written here", "quote kinds 'inside a' phrase"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_session_title(c.text), c.expected) << c.text;
  }
}

TEST(ExtractSessionTitle, FallsBackToTheFirstNonBlankLine) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // In the over-long case the quoted letters a to i are nine words, one too many. In the last case
  // the blank lines are skipped, and the chosen line is trimmed and ends before its carriage
  // return.
  const std::vector<Case> cases = {
      // A quoted single word is no candidate.
      {"The word \"zelvo\" appears in every one of these user messages",
       "The word \"zelvo\" appears in every one of these user messages"},
      // Apostrophes inside words open nothing, also after letters outside ASCII.
      {"Don't rename it, we're keeping the current name for now okay",
       "Don't rename it, we're keeping the current name for now okay"},
      {"Stra\xc3\x9f" "e'n und Wege'n sind hier das Thema der ganzen Unterhaltung",
       "Stra\xc3\x9f" "e'n und Wege'n sind hier das Thema der ganzen Unterhaltung"},
      {"Release 2'3 and build 4'5 are what the whole conversation was about",
       "Release 2'3 and build 4'5 are what the whole conversation was about"},
      // An unclosed quote and an over-long phrase give no candidate.
      {"The \"Pelloran title never closes but this text has many words",
       "The \"Pelloran title never closes but this text has many words"},
      {"Title \"a b c d e f g h i\" is too long to be taken",
       "Title \"a b c d e f g h i\" is too long to be taken"},
      {"\n  \r\n  Pelloran backlog triage  \r\nand some more words after that line", "Pelloran backlog triage"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_session_title(c.text), c.expected) << c.text;
  }
}

// --- session_title_from_reply ------------------------------------------------------------------

TEST(SessionTitleFromReply, CleansAModelReplyIntoATitle) {
  struct Case {
    std::vector<MessageContent> content;
    std::string expected;
  };
  // The text items are joined with nothing between them, so Norrick and Sync become one word.
  // Joining comes before tags are removed, which is why a think span split over two items still
  // disappears. The quoted title is looked for only after that.
  const std::vector<Case> cases = {
      {{text("<think>\nThe user wants\na title.\n</think>\n\n"), text("Pelloran  release\nnotes")},
       "Pelloran release notes"},
      {{thinking("ignored reasoning"), text("Norrick"), image(), text("Sync")}, "NorrickSync"},
      {{text("<think>split across"), text(" items</think> Audit log")}, "Audit log"},
      {{text("<title>Norrick sync\n")}, "Norrick sync"},
      {{text("<think>x</think>I would call this session \"Pelloran audit trail\" based on the messages.")},
       "Pelloran audit trail"},
      {{}, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(session_title_from_reply(message(Role::Assistant, cases[i].content)), cases[i].expected)
        << "case " << i;
  }
}

TEST(SessionTitleFromReply, CutsALongReplyTo97CharactersAndDots) {
  // White space is collapsed before the title is picked. Otherwise this reply of more than eight
  // words would be cut down to its first line, a single abcdefghi.
  std::string reply;
  for (int i = 0; i < 20; ++i) reply += "abcdefghi\n";  // 20 words, 199 characters once collapsed
  std::string expected;
  // Nine words with their blanks are 90 characters, and seven more letters make 97.
  for (int i = 0; i < 9; ++i) expected += "abcdefghi ";
  expected += "abcdefg...";
  const auto title = session_title_from_reply(message(Role::Assistant, {text(reply)}));
  EXPECT_EQ(title, expected);
  EXPECT_EQ(title.size(), 100U);

  // These 150 letters are one word of 300 bytes. The cut keeps 97 letters, not 97 bytes, so no
  // letter is split.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xc3\xa9";
  std::string accents_cut;
  for (int i = 0; i < 97; ++i) accents_cut += "\xc3\xa9";
  EXPECT_EQ(session_title_from_reply(message(Role::Assistant, {text(accents)})), accents_cut + "...");
}

TEST(SessionTitleFromReply, AnOutsideAgentReplyOfAShortFirstMessageIsTheName) {
  // The first message has exactly eight words once its line break is collapsed, so it passes as a
  // title unchanged. With more words, title picking would search it for a quoted phrase.
  const std::vector<Message> conversation = {user("how do I\n   reverse a list in zelvo?"),
                                             message(Role::Assistant, {text("Like this.")})};
  const auto request =
      session_naming_request(session_naming_hints_section("/home/norrick/pelloran"),
                             first_user_message_texts(conversation));
  const auto reply = simple_session_description("zelvo-cli", std::vector<Message>{request});
  EXPECT_EQ(session_title_from_reply(reply.message), "how do I reverse a list in zelvo?");
}

}  // namespace
