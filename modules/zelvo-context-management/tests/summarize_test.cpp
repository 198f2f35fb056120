/*
 * Follows the compaction of a conversation from its messages to the finished summary.
 * select_transcript_messages leaves out a share of the tool responses and render_transcript turns
 * the rest into text with role prefixes. On the way back apply_structured_summary reads the
 * model's reply, renders it through a template and puts the result in place of the reply's
 * content, or leaves the reply alone when reading or rendering fails. The small builders at the
 * top supply the messages, and a log capture checks the warnings.
 */
#include "zelvo-context-management/summarize.hpp"

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"
#include "zelvo-common/log.hpp"

namespace zelvo_context_management {
namespace {

namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;

// Starts from a fresh message and replaces its content as a whole, so the items passed in are all
// it holds. A role other than User gives an assistant message.
pt::Message message_of(pt::Role role, std::vector<pt::MessageContent> content) {
  pt::Message m = role == pt::Role::User ? pt::new_user_message() : pt::new_assistant_message();
  m.content = std::move(content);
  return m;
}

pt::MessageContent text(std::string t) { return pt::text_item(std::move(t)); }

// Passing nullopt makes a call without arguments, which the transcript prints as null.
pt::MessageContent request(std::string name, std::optional<Json> arguments) {
  pt::mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return pt::ToolRequest{"call_1", std::move(call), std::nullopt, std::nullopt};
}

// Uses the same fixed id as request(), so in a conversation with several calls the ids cannot tell
// one response from another.
pt::MessageContent response(std::vector<pt::mcp::Content> content) {
  pt::mcp::CallToolResult result;
  result.content = std::move(content);
  return pt::ToolResponse{"call_1", std::move(result), std::nullopt};
}

pt::mcp::TextContent result_text(std::string t) { return pt::mcp::TextContent{std::move(t), {}, {}}; }
pt::mcp::ImageContent result_image() { return pt::mcp::ImageContent{"aGk=", "image/png", {}, {}}; }

// Messages 0..count-1, the odd ones holding a tool response; returns the conversation and the
// positions of the responses.
std::vector<pt::Message> with_responses(std::size_t responses) {
  // Request i sits at index 2i and its response at 2i + 1; removed_responses counts on this
  // layout.
  std::vector<pt::Message> out;
  for (std::size_t i = 0; i < responses; ++i) {
    out.push_back(message_of(pt::Role::Assistant, {request("shell", Json{{"n", i}})}));
    out.push_back(message_of(pt::Role::User, {response({result_text("r" + std::to_string(i))})}));
  }
  return out;
}

// Which response numbers (0-based among the responses) the selection dropped.
std::vector<std::size_t> removed_responses(const std::vector<pt::Message>& messages, std::uint32_t percentage) {
  // The selection holds pointers into `messages`, not copies, so the vector must stay alive and
  // unchanged while they are used. Membership is therefore tested by address, not by equal
  // content.
  const auto selected = select_transcript_messages(messages, percentage);
  std::vector<std::size_t> removed;
  // Responses sit at the odd indexes, and integer division gives their number back: index 5 is
  // response 2.
  for (std::size_t i = 1; i < messages.size(); i += 2) {
    if (std::ranges::find(selected, &messages[i]) == selected.end()) removed.push_back(i / 2);
  }
  // The requests always stay.
  for (std::size_t i = 0; i < messages.size(); i += 2) EXPECT_NE(std::ranges::find(selected, &messages[i]), selected.end());
  // The messages lie in one array, so ascending addresses mean that the selection keeps the order
  // of the conversation.
  EXPECT_TRUE(std::ranges::is_sorted(selected));
  return removed;
}

TEST(TranscriptSelection, RemovesToolResponsesOutwardsFromTheMiddle) {
  // The share is rounded down, but a percentage above 0 asks for at least one response: 50% of 5
  // removes 2, and 10% of 5 still removes 1. Removal starts just below the middle and spreads to
  // both sides, so 20% of 10 takes 4 and 5, and 50% takes 2 to 6. A lone response stays at 50% and
  // goes only at 100%.
  const struct {
    std::size_t responses;
    std::uint32_t percentage;
    std::vector<std::size_t> removed;
  } cases[] = {
      {5, 0, {}},           {5, 10, {1}},           {5, 20, {1}},       {5, 50, {1, 2}},
      {5, 100, {0, 1, 2, 3, 4}}, {4, 100, {0, 1, 2, 3}}, {4, 50, {1, 2}},    {1, 10, {}},
      {1, 20, {}},          {1, 50, {}},            {1, 100, {0}},      {10, 50, {2, 3, 4, 5, 6}},
      {10, 20, {4, 5}},     {0, 100, {}},
  };
  for (const auto& c : cases) {
    const auto messages = with_responses(c.responses);
    EXPECT_EQ(removed_responses(messages, c.percentage), c.removed)
        << c.responses << " responses at " << c.percentage << "%";
  }
}

TEST(TranscriptSelection, WithoutToolResponsesEverythingStays) {
  const std::vector<pt::Message> messages{message_of(pt::Role::User, {text("a")}),
                                          message_of(pt::Role::Assistant, {text("b")})};
  EXPECT_EQ(select_transcript_messages(messages, 100).size(), 2u);
  // An empty conversation is valid input and gives an empty selection.
  EXPECT_EQ(select_transcript_messages(std::span<const pt::Message>(), 50).size(), 0u);
}

TEST(TranscriptContent, EveryKind) {
  // Calls and results can carry an error in place of their value; both render as a fixed [error],
  // without the error's own message.
  pt::ToolResult<pt::mcp::CallToolRequestParams> bad_call = std::unexpected(pt::mcp::ErrorData{-1, "bad", {}});
  pt::ToolResult<pt::mcp::CallToolResult> bad_result = std::unexpected(pt::mcp::ErrorData{-1, "bad", {}});
  const struct {
    pt::MessageContent item;
    // nullopt means that the item adds nothing to the transcript, as with the two kinds of
    // thinking content.
    std::optional<std::string> text;
  } cases[] = {
      {text("plain\ntext"), "plain\ntext"},
      {pt::ImageContent{"aGk=", "image/png", {}, {}}, "[image: image/png]"},
      {pt::DocumentContent{"ZA==", "application/pdf", std::nullopt}, "[document: application/pdf]"},
      {pt::DocumentContent{"ZA==", "application/pdf", "r.pdf"}, "[document: r.pdf (application/pdf)]"},
      {pt::ToolRequest{"c", std::move(bad_call), {}, {}}, "tool_request: [error]"},
      {request("developer__shell", Json{{"command", "ls"}, {"a", "\"q\"\n"}}),
       R"(tool_request(developer__shell): {"command":"ls","a":"\"q\"\n"})"},
      {request("t", std::nullopt), "tool_request(t): null"},
      {request("t", Json{{"bad", std::string("\xff")}}), "tool_request(t): <<invalid json>>"},
      {pt::ToolResponse{"c", std::move(bad_result), {}}, "tool_response: [error]"},
      {response({result_text("a"), result_image(), result_text("b")}), "tool_response: a\nb"},
      {response({result_image()}), "tool_response: [non-text content]"},
      {pt::ToolConfirmationRequest{"c", "shell", Json::object(), std::nullopt}, "tool_confirmation_request: shell"},
      {pt::ActionRequired{pt::ToolConfirmationData{"c", "shell", Json::object(), std::nullopt}},
       "action_required(tool_confirmation): shell"},
      {pt::ActionRequired{pt::ElicitationData{"e", "Which one?", Json::object()}},
       "action_required(elicitation): Which one?"},
      {pt::ActionRequired{pt::ElicitationResponseData{"e1", Json::object(), pt::ElicitationAction::Accept}},
       "action_required(elicitation_response): e1"},
      {pt::ActionRequired{pt::ToolConfirmationResponseData{"c1", pt::Permission::AllowOnce}},
       "action_required(tool_confirmation_response): c1"},
      {pt::SystemNotificationContent{pt::SystemNotificationType::InlineMessage, "note", std::nullopt},
       "system_notification: note"},
      {pt::ErrorContent{pt::MessageErrorKind::Other, "boom"}, "error: boom"},
      {pt::ThinkingContent{"hmm", "sig"}, std::nullopt},
      {pt::RedactedThinkingContent{"x"}, std::nullopt},
  };
  // Two rows need care when the renderer changes. The byte 0xff is not valid UTF-8, and nlohmann's
  // dump() throws on it by default, so the arguments have to come out as <<invalid json>> instead.
  // In a tool response the image is skipped next to text, and the non-text placeholder appears
  // only when no text is left.
  for (const auto& c : cases) EXPECT_EQ(render_transcript_content(c.item), c.text);
}

TEST(TranscriptMessage, RolePrefixAndEmptyMessages) {
  // The thinking item is left out before the lines are joined, so no blank line precedes "only".
  EXPECT_EQ(render_transcript_message(message_of(pt::Role::User, {pt::ThinkingContent{"t", ""}, text("only")})),
            "[user]: only");
  // A message with nothing to show still gets a line, so the reader of the transcript sees that
  // this role had a turn.
  EXPECT_EQ(render_transcript_message(message_of(pt::Role::Assistant, {pt::ThinkingContent{"t", ""}})),
            "[assistant]: <empty message>");
  EXPECT_EQ(render_transcript_message(message_of(pt::Role::User, {})), "[user]: <empty message>");
  EXPECT_EQ(render_transcript_message(message_of(pt::Role::Assistant, {text("one"), text("two")})),
            "[assistant]: one\ntwo");
}

TEST(Transcript, JoinsTheSelectedMessages) {
  const std::vector<pt::Message> messages{
      message_of(pt::Role::User, {text("what is in this folder?")}),
      message_of(pt::Role::Assistant, {text("Let me check."), request("developer__shell", Json{{"command", "ls"}})}),
      message_of(pt::Role::User, {response({result_text("a.txt\nb.txt")})}),
  };
  EXPECT_EQ(render_transcript(messages, 0),
            "[user]: what is in this folder?\n[assistant]: Let me check.\ntool_request(developer__shell): "
            "{\"command\":\"ls\"}\n[user]: tool_response: a.txt\nb.txt");
  // The last message held nothing but the response, so it disappears together with its [user]
  // prefix, while the request that led to it stays.
  EXPECT_EQ(render_transcript(messages, 100),
            "[user]: what is in this folder?\n[assistant]: Let me check.\ntool_request(developer__shell): "
            "{\"command\":\"ls\"}");
}

TEST(CodeFence, FenceIsLongerThanAnyRunInside) {
  // The fence is one backtick longer than the longest run in the text and at least three long: a
  // run of four gives five. Line feeds at the end are cut before the closing fence is added on its
  // own line, but a carriage return is kept, so "x \r\n" comes out with its line end unchanged.
  const struct {
    std::string text;
    std::string fenced;
  } cases[] = {
      {"limit = 10", "```\nlimit = 10\n```"},
      {"a ``` b ```` c", "`````\na ``` b ```` c\n`````"},
      {"x\n\n\n", "```\nx\n```"},
      {"x \r\n", "```\nx \r\n```"},
      {"", "```\n\n```"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_fence(c.text), c.fenced);
}

std::string builtin(std::string_view name) {
  for (const auto& p : compaction_prompts()) {
    if (p.name == name) return std::string(p.text);
  }
  // The ASSERT macros return void and cannot be used in a function with a result, hence the
  // recorded failure and the empty string.
  ADD_FAILURE() << "no built-in " << name;
  return {};
}

TEST(CompactionPrompts, BuiltInTextsWithCrlfLines) {
  const auto prompt = builtin("compaction.md");
  // The size counts the carriage returns too, so a checkout or build step that converts the line
  // ends changes it. An edit to the prompt has to update this number.
  EXPECT_EQ(prompt.size(), 2881u);
  EXPECT_TRUE(prompt.starts_with("## Task Context\r\n"));
  EXPECT_TRUE(prompt.ends_with("- No new ideas unless user confirmed\r\n"));
  EXPECT_NE(prompt.find("{{ messages }}"), std::string::npos);
  const auto summary = builtin("compaction_summary.md");
  EXPECT_TRUE(summary.starts_with("{#\r\n"));
  EXPECT_TRUE(summary.ends_with("{% endif %}\r\n"));
  // The first line feed must directly follow a carriage return: the pair is found one position
  // before the line feed itself.
  EXPECT_EQ(summary.find("\n", 0), summary.find("\r\n", 0) + 1);
}

TEST(StructuredSummaryRendering, BuiltInTemplateExample) {
  StructuredSummary summary;
  summary.user_intent = {"Fix the build"};
  summary.files = {FileActivity{"app/settings.ini", "Raised the limit", "limit = 10"}};
  summary.next_step = "Run the tests";
  const auto rendered = render_structured_summary(builtin("compaction_summary.md"), summary);
  ASSERT_TRUE(rendered) << rendered.error();
  // The template's own lines end in \r\n, while code_fence adds bare \n, so both occur in the
  // result. Sections without entries are missing along with their headings, and no line break
  // remains at the end.
  EXPECT_EQ(*rendered,
            "# Conversation Summary\r\n\r\n## User Intent\r\n- Fix the build\r\n\r\n## Files + Code\r\n### "
            "app/settings.ini\r\nRaised the limit\r\n```\nlimit = 10\n```\r\n\r\n## Next Step\r\nRun the tests");
}

TEST(StructuredSummaryRendering, EverySectionAndAFileWithoutPath) {
  StructuredSummary summary;
  summary.user_intent = {"a"};
  summary.technical_concepts = {"b"};
  // Without a path the "###" heading is left out, and without key_code there is no fence, which
  // leaves the summary line alone.
  summary.files = {FileActivity{"", "touched", std::nullopt}};
  summary.errors_and_fixes = {"c"};
  summary.problem_solving = {"d"};
  summary.user_messages = {"e"};
  summary.pending_tasks = {"f"};
  summary.current_work = "g";
  const auto rendered = render_structured_summary(builtin("compaction_summary.md"), summary);
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_EQ(*rendered,
            "# Conversation Summary\r\n\r\n## User Intent\r\n- a\r\n\r\n## Technical Concepts\r\n- b\r\n\r\n## "
            "Files + Code\r\ntouched\r\n\r\n## Errors + Fixes\r\n- c\r\n\r\n## Problem Solving\r\n- d\r\n\r\n## User "
            "Messages\r\n- e\r\n\r\n## Pending Tasks\r\n- f\r\n\r\n## Current Work\r\ng");
}

TEST(StructuredSummaryRendering, ExtraFieldsAndSlicesReachTheTemplate) {
  StructuredSummary summary;
  summary.user_intent = {"one", "two", "three", "four"};
  // An extra field is reachable in the template under its own key, just like the known ones.
  summary.extra_fields = {{"ticket", Json("ZEL-7")}};
  // The slice stops before "four", and the unset next_step counts as false, so no "x" is printed.
  const auto rendered = render_structured_summary(
      "{% for i in user_intent[:3] %}{{ i }},{% endfor %}\n{{ ticket }}{% if next_step %}x{% endif %}", summary);
  ASSERT_TRUE(rendered) << rendered.error();
  // The line break after a statement tag is dropped.
  EXPECT_EQ(*rendered, "one,two,three,ZEL-7");
}

TEST(PromptTemplate, ErrorsAreReturned) {
  // A statement without its condition, an unknown filter and a surplus argument to code_fence all
  // come back as a failed result, not as an exception.
  EXPECT_FALSE(render_prompt_template("{% if %}", Json::object()));
  EXPECT_FALSE(render_prompt_template("{{ x | not_a_filter }}", Json{{"x", "a"}}));
  EXPECT_FALSE(render_prompt_template("{{ x | code_fence(1) }}", Json{{"x", "a"}}));
  // White space around the rendered text is trimmed, and the value is inserted without HTML
  // escaping.
  const auto ok = render_prompt_template("  \n{{ messages }}\n  ", Json{{"messages", "<t>&"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "<t>&");
}

constexpr std::string_view kFullReply =
    "<analysis>\nchecked everything\n</analysis>\n```json\n{\"user_intent\": [\"Fix the build\"], "
    "\"technical_concepts\": [], \"files\": [], \"errors_and_fixes\": [], \"problem_solving\": [], "
    "\"user_messages\": [], \"pending_tasks\": [], \"current_work\": \"building\", \"next_step\": null}\n```";

TEST(ApplyStructuredSummary, ReplacesTheContentAndKeepsTheRest) {
  // The first 40 bytes end in "</analysis", so the cut parts the closing tag from its last
  // character and the joining line break lands inside it. The JSON block has to be found even so.
  auto reply = message_of(pt::Role::Assistant, {text(std::string(kFullReply.substr(0, 40))),
                                                text(std::string(kFullReply.substr(40)))});
  reply.id = "r1";
  reply.created = 77;
  reply.metadata.user_visible = false;
  // Two text items are joined with "\n" before reading; the split falls inside the scratch part.
  auto expected_meta = reply.metadata;
  apply_structured_summary(reply, builtin("compaction_summary.md"));
  ASSERT_EQ(reply.content.size(), 1u);
  const auto& t = std::get<pt::TextContent>(reply.content[0]);
  EXPECT_FALSE(t.annotations.has_value());
  // The empty lists and the null next_step of the reply leave no headings behind.
  EXPECT_EQ(t.text, "# Conversation Summary\r\n\r\n## User Intent\r\n- Fix the build\r\n\r\n## Current Work\r\nbuilding");
  EXPECT_EQ(reply.id, "r1");
  EXPECT_EQ(reply.created, 77);
  EXPECT_EQ(reply.metadata, expected_meta);
}

TEST(ApplyStructuredSummary, KeepsTheRawReplyWhenNothingReadsOrRenders) {
  // The capture lives through the whole loop and keeps collecting, so each case compares against
  // the number of warnings taken just before its call.
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo_context_management::summarize"),
                                spdlog::level::warn);
  const struct {
    std::string reply;
    std::string template_text;
    // nullopt stands for silence: a reply that cannot be read is kept without a warning. A warning
    // is due only when the reply was read but the template failed or gave nothing but white space.
    std::optional<std::string> warning;
  } cases[] = {
      {"no json here at all", "{{ user_intent }}", std::nullopt},
      {"```json\n{\"user_intent\": [\"a\"", "{{ user_intent }}", std::nullopt},
      {std::string(kFullReply), "{% if %}", "Failed to render structured compaction summary, keeping raw output: "},
      {std::string(kFullReply), " \r\n {% if false %}x{% endif %}\t",
       "Structured compaction summary rendered empty (broken template override?), keeping raw output"},
  };
  for (const auto& c : cases) {
    // The thinking item would be lost if the content were replaced, so comparing with the copy
    // shows that the reply was left whole.
    auto reply = message_of(pt::Role::Assistant, {text(c.reply), pt::ThinkingContent{"t", "s"}});
    const auto before = reply;
    const auto lines_before = log.at("warning").size();
    apply_structured_summary(reply, c.template_text);
    EXPECT_EQ(reply, before);
    const auto lines = log.at("warning");
    if (c.warning) {
      ASSERT_EQ(lines.size(), lines_before + 1);
      // Only the beginning is compared, because the render failure's message goes on with the
      // error text after the colon.
      EXPECT_TRUE(lines.back().starts_with(*c.warning)) << lines.back();
    } else {
      EXPECT_EQ(lines.size(), lines_before);
    }
  }
}

}  // namespace
}  // namespace zelvo_context_management
