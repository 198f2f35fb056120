/*
 * Checks how messages are built, copied and cleaned for their two readers, the user and the model.
 * Builders start an empty message and append items in order; the copies then filter those items by
 * audience, while id, role, time and flags must come through untouched. Most copy tests turn the
 * resulting content into one string, so a table row shows dropping, joining and order at once. The
 * sanitizing tests feed in plain and base64 text that carries tag characters and compare what is
 * left. The tests keep no state between them, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "zelvo-common/base64.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/text_sanitize.hpp"

using namespace zelvo_provider_types;

namespace {
// These characters are invisible in an editor, so their four UTF-8 bytes are spelled out. U+E007F
// is the last code point of the tag block, which makes kTagEnd the check of the upper edge.
const std::string kTagA = "\xF3\xA0\x81\x81";  // U+E0041
const std::string kTagEnd = "\xF3\xA0\x81\xBF";  // U+E007F

// A request whose call holds an error in place of parameters. std::unexpect builds the error side,
// so tool_call.has_value() is false for whoever reads it. In JSON-RPC, -32602 is the code for
// invalid params.
ToolRequest failed_request(std::string id) {
  return ToolRequest{std::move(id), ToolResult<mcp::CallToolRequestParams>(std::unexpect, mcp::ErrorData{-32602, "bad args", std::nullopt}),
                     std::nullopt, std::nullopt};
}
}  // namespace

TEST(Message, BuildersDifferOnlyInRole) {
  auto u = new_user_message();
  auto a = new_assistant_message();
  EXPECT_EQ(u.role, Role::User);
  EXPECT_EQ(a.role, Role::Assistant);
  EXPECT_FALSE(u.id.has_value());
  EXPECT_TRUE(u.content.empty());
  EXPECT_EQ(u.metadata, MessageMetadata{});
  // The two messages are built one after the other, so their creation times may differ and one is
  // copied over. With role and time levelled, whole-message equality shows that nothing else
  // depends on the builder.
  a.role = Role::User;
  a.created = u.created;
  EXPECT_EQ(a, u);
}

TEST(Message, ConcatText) {
  struct Case {
    std::vector<MessageContent> items;
    std::string expected;
  };
  // A newline goes between text items, not after them. An image is skipped without leaving a gap,
  // so a, image, b gives "a\nb", while an empty text still takes its place: a, "", b gives
  // "a\n\nb". Without text items the result is an empty string.
  const Case cases[] = {
      {{text_item("a"), ImageContent{"AAAA", "image/png", {}, {}}, text_item("b")}, "a\nb"},
      {{text_item("a"), text_item(""), text_item("b")}, "a\n\nb"},
      {{text_item("only")}, "only"},
      {{ImageContent{"AAAA", "image/png", {}, {}}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    Message m = new_user_message();
    m.content = c.items;
    EXPECT_EQ(concat_text(m), c.expected);
  }
}

TEST(Message, WithTextCleansButDirectContentDoesNot) {
  auto m = with_text(new_user_message(), kTagA + kTagEnd);
  // Text made of nothing but tag characters still adds an item, only an empty one. The size is
  // asserted first because the next line indexes into the vector.
  ASSERT_EQ(m.content.size(), 1u);
  EXPECT_EQ(std::get<TextContent>(m.content[0]).text, "");

  // The tag sits between two letters: with_text turns the six bytes into "ab", while
  // message_with_content stores the finished item byte for byte.
  std::string dirty = "a" + kTagA + "b";
  EXPECT_EQ(std::get<TextContent>(with_text(new_user_message(), dirty).content[0]).text, "ab");
  EXPECT_EQ(std::get<TextContent>(message_with_content(new_user_message(), text_item(dirty)).content[0]).text, dirty);
}

TEST(Message, KeepsInsertionOrder) {
  auto m = with_text(new_assistant_message(), "a");
  // The message is moved in and the result assigned back, so m holds a whole message again after
  // each step. A failed request is kept as an item like any other and lands between the two texts.
  m = message_with_content(std::move(m), failed_request("t1"));
  m = with_text(std::move(m), "b");
  ASSERT_EQ(m.content.size(), 3u);
  EXPECT_EQ(std::get<TextContent>(m.content[0]).text, "a");
  const auto& req = std::get<ToolRequest>(m.content[1]);
  EXPECT_EQ(req.id, "t1");
  EXPECT_FALSE(req.tool_call.has_value());
  EXPECT_EQ(std::get<TextContent>(m.content[2]).text, "b");
}

TEST(TextSanitize, StripsTagCharactersAfterNfc) {
  EXPECT_EQ(strip_unicode_tag_chars(""), "");
  // One string covers three rules: the newline stays, the tag goes, and e followed by the
  // combining acute accent (three bytes) is composed into the two bytes C3 A9.
  EXPECT_EQ(strip_unicode_tag_chars("line\n" + kTagA + "e\xCC\x81"), "line\n\xC3\xA9");
  // Neighbours of the tag block stay: U+E0080 and U+DFFFF-range text are not tag characters.
  std::string outside = "\xF3\xA0\x82\x80";  // U+E0080
  EXPECT_EQ(strip_unicode_tag_chars(outside), outside);
}

TEST(TextSanitize, CleansToolResults) {
  mcp::CallToolResult r;
  r.content.push_back(mcp::TextContent{"x" + kTagA, {}, {}});
  r.content.push_back(mcp::EmbeddedResource{{"file:///a", "text/plain", "t" + kTagA, std::nullopt, {}}, {}, {}});
  std::string clean_blob = zelvo_common::base64_encode("plain");
  // The tag is hidden under the base64 layer, so it can only be found by decoding. The expected
  // value is therefore the encoding of "bin" alone, not an edited form of this string.
  std::string dirty_blob = zelvo_common::base64_encode("bin" + kTagA);
  // The bytes FF FE are not valid UTF-8, so this payload cannot be treated as text and has to come
  // back exactly as it went in.
  std::string binary_blob = zelvo_common::base64_encode(std::string("\xff\xfe", 2));
  r.content.push_back(mcp::EmbeddedResource{{"file:///b", std::nullopt, std::nullopt, clean_blob, {}}, {}, {}});
  r.content.push_back(mcp::EmbeddedResource{{"file:///c", std::nullopt, std::nullopt, dirty_blob, {}}, {}, {}});
  r.content.push_back(mcp::EmbeddedResource{{"file:///d", std::nullopt, std::nullopt, binary_blob, {}}, {}, {}});
  // An audio item has no text to clean. It only makes the pass meet such a kind, and no
  // expectation below looks at it.
  r.content.push_back(mcp::AudioContent{"x", "audio/wav", {}, {}});
  ToolResult<mcp::CallToolResult> result(r);
  // Works in place on the wrapped copy of r. The indexes below follow the order of the pushes: 0
  // is the text, 1 the resource with text, 2 to 4 the clean, dirty and binary blobs.
  sanitize_message_text(result);
  EXPECT_EQ(std::get<mcp::TextContent>(result->content[0]).text, "x");
  EXPECT_EQ(std::get<mcp::EmbeddedResource>(result->content[1]).resource.text, "t");
  EXPECT_EQ(std::get<mcp::EmbeddedResource>(result->content[2]).resource.blob, clean_blob);
  EXPECT_EQ(std::get<mcp::EmbeddedResource>(result->content[3]).resource.blob, zelvo_common::base64_encode("bin"));
  EXPECT_EQ(std::get<mcp::EmbeddedResource>(result->content[4]).resource.blob, binary_blob);

  // A failed result has no content to walk through, but its message is text that can be shown too,
  // so the error side must be cleaned as well.
  ToolResult<mcp::CallToolResult> error(std::unexpect, mcp::ErrorData{1, "oops" + kTagA, std::nullopt});
  sanitize_message_text(error);
  EXPECT_EQ(error.error().message, "oops");
}

TEST(TextSanitize, EmbeddedResourceRendering) {
  auto res = [](std::optional<std::string> text, std::optional<std::string> blob, std::optional<std::string> mime) {
    return mcp::EmbeddedResource{{"file:///x", std::move(mime), std::move(text), std::move(blob), {}}, {}, {}};
  };
  // What comes back is text to show, not a MIME type: the resource's own text if it has one, else
  // the decoded blob when that is valid UTF-8, else a placeholder.
  EXPECT_EQ(guess_mime_type(res("hello", std::nullopt, std::nullopt)), "hello");
  EXPECT_EQ(guess_mime_type(res(std::nullopt, zelvo_common::base64_encode("utf8 text"), std::nullopt)), "utf8 text");
  // The byte 89 cannot start a UTF-8 sequence, so the placeholder is used. Its size counts the 5
  // decoded bytes, not the 8 base64 characters. Without a MIME type, as in the next check,
  // application/octet-stream fills the gap.
  EXPECT_EQ(guess_mime_type(res(std::nullopt, zelvo_common::base64_encode(std::string("\x89PNG\xff", 5)), "image/png")),
            "[Binary content (image/png) - 5 bytes]");
  EXPECT_EQ(guess_mime_type(res(std::nullopt, zelvo_common::base64_encode(std::string("\xff", 1)), std::nullopt)),
            "[Binary content (application/octet-stream) - 1 bytes]");
}

namespace {

// A missing audience leaves the text without annotations, while an empty list sets annotations
// that name nobody. The tests need both, since the first is visible to everyone and the second to
// no one.
MessageContent text_for(std::string text, std::optional<std::vector<Role>> audience) {
  TextContent t{std::move(text), std::nullopt, std::nullopt};
  if (audience) t.annotations = mcp::Annotations{std::move(audience), std::nullopt, std::nullopt};
  return t;
}

// Writes the content as one line for the tables. A response shows how many blocks its result
// holds, with 99 marking a failed result. Images, thinking and the rest all become "other", so a
// row can check their number and place but not their kind.
std::string describe(const Message& m) {
  std::string out;
  for (const auto& item : m.content) {
    if (!out.empty()) out += " | ";
    if (const auto* t = std::get_if<TextContent>(&item)) {
      out += "text:" + t->text;
    } else if (const auto* r = std::get_if<ToolResponse>(&item)) {
      out += "response:" + std::to_string(r->tool_result ? r->tool_result->content.size() : 99);
    } else {
      out += "other";
    }
  }
  return out;
}

// An assistant message with an id and flags that differ from a new message's.
Message framed_message(std::vector<MessageContent> content) {
  Message m = new_assistant_message();
  m.id = "m1";
  m.created = 1234;
  m.metadata.user_visible = false;
  m.metadata.agent_visible = false;
  m.content = std::move(content);
  return m;
}

// A copy keeps everything of the message but its content.
void expect_same_frame(const Message& copy, const Message& original) {
  EXPECT_EQ(copy.id, original.id);
  EXPECT_EQ(copy.role, original.role);
  EXPECT_EQ(copy.created, original.created);
  EXPECT_EQ(copy.metadata, original.metadata);
}

}  // namespace

// The display copy: items the user may not see go, neighbouring texts of one audience join.
TEST(Message, MergeAdjacentTextKeepsWhatTheUserSeesAndJoinsTexts) {
  const std::vector<Role> user{Role::User};
  const std::vector<Role> assistant{Role::Assistant};
  const std::vector<Role> both{Role::User, Role::Assistant};
  mcp::CallToolResult result;
  // The filter must reach inside a tool response: of these two blocks the user may see only the
  // first, so the row with this result expects "response:1".
  result.content = {mcp::TextContent{"seen", std::nullopt, std::nullopt},
                    mcp::TextContent{"hidden", std::nullopt, mcp::Annotations{assistant, std::nullopt, std::nullopt}}};
  struct Case {
    std::vector<MessageContent> content;
    std::string merged;
  };
  // Only equal audiences join. Two texts for [User, Assistant] become "ab", but a text for [User]
  // next to one without an audience stays apart, although the user sees both. A thinking item
  // between two texts keeps them from being neighbours.
  const Case cases[] = {
      {{text_for("a", std::nullopt), text_for("b", std::nullopt), text_for("c", std::nullopt)}, "text:abc"},
      {{text_for("a", user), text_for("b", std::nullopt)}, "text:a | text:b"},
      {{text_for("a", both), text_for("b", both)}, "text:ab"},
      // the hidden text between two visible ones goes, and those two become neighbours
      {{text_for("a", std::nullopt), text_for("x", assistant), text_for("b", std::nullopt)}, "text:ab"},
      {{text_for("x", std::vector<Role>{}), text_for("a", std::nullopt)}, "text:a"},
      {{text_for("a", std::nullopt), ThinkingContent{"t", "s"}, text_for("b", std::nullopt)},
       "text:a | other | text:b"},
      {{ToolResponse{"r", result, std::nullopt}}, "response:1"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    const Message m = framed_message(c.content);
    const Message merged = merge_adjacent_text(m);
    EXPECT_EQ(describe(merged), c.merged);
    expect_same_frame(merged, m);
  }
}

// The model's copy: the same audience rule for the assistant, thinking kept, nothing joined.
TEST(Message, AgentCopyKeepsWhatTheAssistantSees) {
  const std::vector<Role> user{Role::User};
  const std::vector<Role> assistant{Role::Assistant};
  const std::vector<Role> nobody{};
  const auto image_for = [](std::optional<std::vector<Role>> audience) {
    ImageContent i{"AAAA", "image/png", std::nullopt, std::nullopt};
    if (audience) i.annotations = mcp::Annotations{std::move(audience), std::nullopt, std::nullopt};
    return MessageContent{i};
  };
  mcp::CallToolResult result;
  result.content = {mcp::TextContent{"for user", std::nullopt, mcp::Annotations{user, std::nullopt, std::nullopt}},
                    mcp::TextContent{"for model", std::nullopt, mcp::Annotations{assistant, std::nullopt, std::nullopt}},
                    mcp::TextContent{"for all", std::nullopt, std::nullopt}};
  const ToolResponse failed{"r2", ToolResult<mcp::CallToolResult>(std::unexpect, mcp::ErrorData{-1, "x", std::nullopt}),
                            std::nullopt};
  struct Case {
    std::vector<MessageContent> content;
    std::string copy;
  };
  // In the image row only the unmarked image and the one for the assistant remain, giving two
  // "other". The three-block result shrinks to 2, and a failed response passes through with its
  // error, shown as 99.
  const Case cases[] = {
      {{text_for("u", user), text_for("plain", std::nullopt)}, "text:plain"},
      {{text_for("a", assistant), text_for("b", std::nullopt)}, "text:a | text:b"},  // not joined
      {{text_for("none", nobody)}, ""},
      {{image_for(user), image_for(std::nullopt), image_for(nobody), image_for(assistant)}, "other | other"},
      {{ThinkingContent{"t", "s"}, RedactedThinkingContent{"r"}}, "other | other"},
      {{ToolResponse{"r", result, std::nullopt}, failed}, "response:2 | response:99"},
  };
  for (const auto& c : cases) {
    const Message m = framed_message(c.content);
    const Message copy = to_agent_copy(m);
    EXPECT_EQ(describe(copy), c.copy);
    expect_same_frame(copy, m);
  }
  // The table shows only a count for a response, so this part checks which blocks remain and in
  // what order. The copy needs a name because kept is a reference into it.
  Message with_result = new_user_message();
  with_result.content = {ToolResponse{"r", result, std::nullopt}};
  const Message copy = to_agent_copy(with_result);
  const auto& kept = std::get<ToolResponse>(copy.content.at(0)).tool_result->content;
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(std::get<mcp::TextContent>(kept[0]).text, "for model");
  EXPECT_EQ(std::get<mcp::TextContent>(kept[1]).text, "for all");
}

// The quick answer agrees with the copy for every item and every pair of items.
TEST(Message, AgentSeesWholeExactlyWhenTheCopyIsTheSame) {
  const auto for_roles = [](std::vector<Role> audience) {
    return mcp::Annotations{std::move(audience), std::nullopt, std::nullopt};
  };
  // The last entry has annotations with a priority but no audience list, a state that differs both
  // from no annotations and from an empty list.
  const std::vector<std::optional<mcp::Annotations>> audiences = {
      std::nullopt, for_roles({Role::User}), for_roles({Role::Assistant}), for_roles({}),
      mcp::Annotations{std::nullopt, 0.5, std::nullopt}};
  std::vector<MessageContent> items;
  for (const auto& a : audiences) {
    items.push_back(TextContent{"t", std::nullopt, a});
    items.push_back(ImageContent{"AAAA", "image/png", std::nullopt, a});
    mcp::CallToolResult result;
    // The annotation goes on the block inside the result, so the response item itself can survive
    // while its content is trimmed. The quick check has to notice that as well.
    result.content = {mcp::TextContent{"out", std::nullopt, a}};
    items.push_back(ToolResponse{"r", result, std::nullopt});
  }
  items.push_back(ToolResponse{"e", ToolResult<mcp::CallToolResult>(std::unexpect, mcp::ErrorData{-1, "x", std::nullopt}),
                               std::nullopt});
  items.push_back(ThinkingContent{"t", "s"});
  items.push_back(ErrorContent{MessageErrorKind::Other, "e"});
  // The index items.size() stands for "no item". With 18 items, i = j = 18 gives the empty
  // message, i = j below that a single item, and i < j < 18 a pair. Since j starts at i, each pair
  // is tried in one order only.
  for (std::size_t i = 0; i <= items.size(); ++i) {
    for (std::size_t j = i; j <= items.size(); ++j) {
      std::vector<MessageContent> content;
      if (i < items.size()) content.push_back(items[i]);
      if (j < items.size() && j != i) content.push_back(items[j]);
      const Message m = framed_message(content);
      // Comparing the copy with the original defines the right answer, so a new filter rule in
      // to_agent_copy needs its match in agent_sees_whole, or some pair fails here.
      EXPECT_EQ(agent_sees_whole(m), to_agent_copy(m) == m) << describe(m);
    }
  }
}

TEST(Message, GeneratedIdOnlyForAMessageWithout) {
  Message named = new_user_message();
  named.id = "abc";
  EXPECT_EQ(with_generated_id(named).id, "abc");

  const auto first = with_generated_id(new_user_message()).id.value_or("");
  const auto second = with_generated_id(new_user_message()).id.value_or("");
  // 40 characters are the 4 of "msg_" and the 36 of a UUID with hyphens. A missing id became ""
  // above and stops the test here, before the index below could run past the end.
  ASSERT_EQ(first.size(), 40u);
  EXPECT_TRUE(first.starts_with("msg_"));
  // Offset 14 inside the UUID follows 8 digits, a hyphen, 4 digits and a hyphen, which is where
  // the version digit stands.
  EXPECT_EQ(first[4 + 14], '4');  // a version-4 UUID
  EXPECT_NE(first, second);

  // Replacing: a message that has an id gets a new one all the same.
  const auto replaced = message_with_generated_id(named).id.value_or("");
  EXPECT_NE(replaced, "abc");
  ASSERT_EQ(replaced.size(), 40u);
  EXPECT_TRUE(replaced.starts_with("msg_"));
  EXPECT_NE(message_with_generated_id(named).id, replaced);
}

TEST(Message, ErrorKindComesFromTheFirstErrorOrCreditsNotice) {
  const auto kind_of = [](std::vector<MessageContent> content) {
    Message m = new_assistant_message();
    m.content = std::move(content);
    return message_error_kind(m);
  };
  // These two notices differ in type, and only the one for exhausted credits counts as an error;
  // an inline message alone leaves the kind unset.
  const SystemNotificationContent credits{SystemNotificationType::CreditsExhausted, "out", std::nullopt};
  const SystemNotificationContent inline_note{SystemNotificationType::InlineMessage, "hi", std::nullopt};
  EXPECT_EQ(kind_of({text_item("fine")}), std::nullopt);
  EXPECT_EQ(kind_of({inline_note}), std::nullopt);
  EXPECT_EQ(kind_of({text_item("x"), credits}), MessageErrorKind::CreditsExhausted);
  // Position decides, not rank: the error wins here because it comes first, and in the next check
  // the same kind of pair, turned round, yields the credits notice.
  EXPECT_EQ(kind_of({ErrorContent{MessageErrorKind::Authentication, "no"}, credits}), MessageErrorKind::Authentication);
  EXPECT_EQ(kind_of({credits, ErrorContent{MessageErrorKind::Other, "x"}}), MessageErrorKind::CreditsExhausted);
}
