/*
 * Runs compact_conversation against a scripted provider that gives prepared replies and records
 * its calls, so that both the request sent and the conversation returned can be checked. A test
 * creates a ConfigRoot before it compacts, since the prompt templates are looked up below that
 * directory. A successful result holds the earlier messages first, hidden from the agent, and then
 * the summary; an automatic run may add a copy of the latest request and the newest turn context.
 * Scripted errors drive the other path, in which tool responses are removed step by step or the
 * error ends the run.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/conversations/sample_conversation.hpp"
#include "testing/core/scripted_provider.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo/agents/context_mgmt.hpp"
#include "zelvo/prompt_template.hpp"

namespace zelvo::agents {
namespace {

namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;
using test_support::ScriptedProvider;
using test_support::ScriptedReply;
using zelvo_testing::run_async;
using zelvo_testing::TempDir;

// Prompt files come from a configuration directory of the test's own.
struct ConfigRoot {
  // Must stay above root, whose initialiser reads dir.path(). Members are destroyed in reverse
  // order, so root is also gone before the directory object is.
  TempDir dir;
  platform::ScopedEnv root{"ZELVO_PATH_ROOT", dir.path().string()};
};

// The role decides which constructor supplies the default metadata; id, time and content are then
// replaced by fixed values that the tests can compare.
pt::Message message(pt::Role role, std::string id, std::vector<pt::MessageContent> content, std::int64_t created) {
  pt::Message m = role == pt::Role::User ? pt::new_user_message() : pt::new_assistant_message();
  m.id = std::move(id);
  m.created = created;
  m.content = std::move(content);
  return m;
}

// The id ties the call to the tool_response with the same id. The tool name is fixed because the
// transcript shows it, as in tool_request(developer__shell).
pt::MessageContent tool_request(std::string id, std::string command) {
  pt::mcp::CallToolRequestParams call;
  call.name = "developer__shell";
  call.arguments = Json{{"command", std::move(command)}};
  return pt::ToolRequest{std::move(id), std::move(call), std::nullopt, std::nullopt};
}

pt::MessageContent tool_response(std::string id, std::string output) {
  pt::mcp::CallToolResult result;
  result.content.push_back(pt::mcp::TextContent{std::move(output), {}, {}});
  return pt::ToolResponse{std::move(id), std::move(result), std::nullopt};
}

// The turn_context flag, not the role, sets this apart from a user's request. Such messages are
// left out of the transcript, and the newest one is carried over after an automatic compaction.
pt::Message turn_context(std::string id, std::string text, std::int64_t created) {
  auto m = message(pt::Role::User, std::move(id), {pt::text_item(std::move(text))}, created);
  m.metadata.turn_context = true;
  return m;
}

// A working session: two requests with tool calls, turn context before the second, and the
// second request holding an image beside its text.
std::vector<pt::Message> working_conversation() {
  std::vector<pt::Message> c;
  c.push_back(message(pt::Role::User, "m1", {pt::text_item("what is in this folder?")}, 100));
  c.push_back(message(pt::Role::Assistant, "m2", {pt::text_item("Let me check."), tool_request("t1", "ls")}, 101));
  c.push_back(message(pt::Role::User, "m3", {tool_response("t1", "a.txt\nb.txt")}, 102));
  c.push_back(message(pt::Role::Assistant, "m4", {pt::text_item("Two files.")}, 103));
  c.push_back(turn_context("m5", "<turn-context>old</turn-context>", 104));
  // The image comes before the text. The transcript shows both, the image as its type alone, while
  // the request copy made after compaction keeps just the text.
  c.push_back(message(pt::Role::User, "m6",
                      {pt::ImageContent{"aGk=", "image/png", {}, {}}, pt::text_item("now count the lines")}, 105));
  // A tool call after the latest request is what makes this conversation mid-task; without m7 and
  // m8 it counts as fresh.
  c.push_back(message(pt::Role::Assistant, "m7", {tool_request("t2", "wc -l a.txt")}, 106));
  c.push_back(message(pt::Role::User, "m8", {tool_response("t2", "3 a.txt")}, 107));
  // The second turn context has other text than m5, so a test can tell which of the two was
  // carried over.
  c.push_back(turn_context("m9", "<turn-context>new</turn-context>", 108));
  c.back().metadata.user_visible = false;
  return c;
}

// The analysis block and the code fence are dropped, and the JSON inside is rendered through the
// summary template into kRenderedSummary.
constexpr std::string_view kSummaryReply =
    "<analysis>\n- counted lines\n</analysis>\n```json\n{\"user_intent\": [\"Count the lines\"], "
    "\"current_work\": \"counting\"}\n```";
// The lines end in \r\n, as they do in the built-in prompt that the first test checks, so the
// comparison is exact down to the line ends.
constexpr std::string_view kRenderedSummary =
    "# Conversation Summary\r\n\r\n## User Intent\r\n- Count the lines\r\n\r\n## Current Work\r\ncounting";

// The id given to the text becomes the id of the summary message. Usage travels as an item of its
// own without a message, and is left out when the caller passes none.
ScriptedReply summary_reply(std::string_view text, std::optional<pt::Usage> usage) {
  ScriptedReply reply;
  reply.items.push_back(test_support::text_delta(std::string(text), "summary-1"));
  if (usage) {
    pt::ProviderUsage u;
    u.model = "summariser-1";
    u.usage = *usage;
    reply.items.push_back(pt::StreamDelta{std::nullopt, std::move(u)});
  }
  return reply;
}

// The reply carries no items, just the error that the call is to end with.
ScriptedReply failure(pt::ProviderError error) {
  ScriptedReply reply;
  reply.open_error = std::move(error);
  return reply;
}

// The three counts are independent, so a test can leave one out or pass a total that does not
// match the other two.
pt::Usage usage(std::optional<std::int32_t> input, std::optional<std::int32_t> output,
                std::optional<std::int32_t> total) {
  pt::Usage u;
  u.input_tokens = input;
  u.output_tokens = output;
  u.total_tokens = total;
  return u;
}

// The session id is fixed because the first test looks for it in the recorded call.
std::expected<CompactionResult, CompactionError> compact(const ScriptedProvider& provider,
                                                         const std::vector<pt::Message>& conversation, bool manual,
                                                         const pt::ModelConfig& model = pt::bare_model_config("m-1")) {
  return run_async(compact_conversation(provider, "session-7", model, conversation, manual));
}

std::string text_of(const pt::Message& m) { return pt::concat_text(m); }

TEST(CompactConversation, AutomaticCompactionBuildsTheNewConversation) {
  ConfigRoot env;
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::context_mgmt"));
  ScriptedProvider provider;
  // The reported total of 1500 differs on purpose from 1000 + 200. The result must say 1200, which
  // shows that the total is worked out anew and not copied.
  provider.push(summary_reply(kSummaryReply, usage(1000, 200, 1500)));
  const auto conversation = working_conversation();
  auto model = pt::bare_model_config("m-1");
  // A setting that compaction has no reason to change; it must reach the provider alongside the
  // changed thinking and cache settings.
  model.temperature = 0.5f;

  const auto result = compact(provider, conversation, false, model);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(log.at("info"), std::vector<std::string>{"Performing message compaction"});

  // The request: the transcript in the system prompt, one fixed user message, no tools, the
  // session in scope, thinking off and prompt caching disabled.
  const auto calls = provider.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.session_id, "session-7");
  EXPECT_TRUE(call.tools.empty());
  ASSERT_EQ(call.messages.size(), 1u);
  EXPECT_EQ(text_of(call.messages[0]), "Please summarize the conversation history provided in the system prompt.");
  EXPECT_EQ(call.messages[0].role, pt::Role::User);
  EXPECT_TRUE(call.messages[0].metadata.user_visible);
  EXPECT_TRUE(call.messages[0].metadata.agent_visible);
  EXPECT_EQ(pt::thinking_effort_from_config(call.model), pt::ThinkingEffort::Off);
  EXPECT_EQ(pt::request_param_bool(call.model, "disable_prompt_cache"), true);
  EXPECT_EQ(call.model.temperature, 0.5f);
  EXPECT_EQ(call.model.model_name, "m-1");
  // The items of one message are joined by line breaks under a single role label, so m6 becomes
  // "[user]: [image: image/png]" followed by "now count the lines". The turn contexts m5 and m9
  // are missing, and tool arguments appear as compact JSON.
  const std::string transcript =
      "[user]: what is in this folder?\n[assistant]: Let me check.\ntool_request(developer__shell): "
      "{\"command\":\"ls\"}\n[user]: tool_response: a.txt\nb.txt\n[assistant]: Two files.\n[user]: [image: "
      "image/png]\nnow count the lines\n[assistant]: tool_request(developer__shell): {\"command\":\"wc -l "
      "a.txt\"}\n[user]: tool_response: 3 a.txt";
  EXPECT_TRUE(call.system_prompt.starts_with("## Task Context\r\n"));
  // Searching for the heading before the transcript and the text after it pins both ends, so an
  // extra message at either end would fail.
  EXPECT_NE(call.system_prompt.find("**Conversation History:**\r\n" + transcript + "\r\n\r\nWrap reasoning"),
            std::string::npos)
      << call.system_prompt;
  EXPECT_EQ(call.system_prompt.find("turn-context"), std::string::npos);
  // The model's own copy of the settings is untouched.
  EXPECT_FALSE(model.request_params);

  // The reply record: the total is the sum of the two counts.
  EXPECT_EQ(result->usage.model, "summariser-1");
  EXPECT_EQ(result->usage.usage, usage(1000, 200, 1200));

  // Every earlier message stays, hidden from the model only; then the summary with the note,
  // the request copy and the newest turn context.
  const auto& out = result->conversation;
  // Nine earlier messages and three new ones make twelve, with the summary at index 9, the request
  // copy at 10 and the turn context at 11.
  ASSERT_EQ(out.size(), conversation.size() + 3);
  // Whole messages are compared, so agent_visible is the one field that may differ. The user
  // visibility set earlier stays, such as the false on m9.
  for (std::size_t i = 0; i < conversation.size(); ++i) {
    auto expected = conversation[i];
    expected.metadata.agent_visible = false;
    EXPECT_EQ(out[i], expected) << i;
  }
  const auto& summary = out[conversation.size()];
  EXPECT_EQ(summary.role, pt::Role::User);
  EXPECT_EQ(summary.id, "summary-1");
  EXPECT_FALSE(summary.metadata.user_visible);
  EXPECT_TRUE(summary.metadata.agent_visible);
  // The counts are returned beside the conversation in result->usage and are not attached to the
  // summary message.
  EXPECT_FALSE(summary.metadata.usage);
  ASSERT_EQ(summary.content.size(), 2u);
  EXPECT_EQ(std::get<pt::TextContent>(summary.content[0]).text, kRenderedSummary);
  EXPECT_EQ(std::get<pt::TextContent>(summary.content[1]).text, kContinueMidTask);
  // The lengths pin the wording of the three notes, so an edit to a text needs its number here
  // changed too.
  EXPECT_EQ(kContinueMidTask.size(), 237u);
  EXPECT_EQ(kContinueFresh.size(), 253u);
  EXPECT_EQ(kContinueManual.size(), 275u);

  const auto& request_copy = out[conversation.size() + 1];
  EXPECT_EQ(request_copy.role, pt::Role::User);
  // The copy has no id, and upsert_compacted_conversation refuses a message without one. An id
  // must be given before this conversation can be stored through that call.
  EXPECT_FALSE(request_copy.id);
  EXPECT_FALSE(request_copy.metadata.user_visible);
  EXPECT_TRUE(request_copy.metadata.agent_visible);
  ASSERT_EQ(request_copy.content.size(), 1u);
  EXPECT_EQ(text_of(request_copy), "now count the lines");

  const auto& context = out[conversation.size() + 2];
  EXPECT_TRUE(context.metadata.turn_context);
  EXPECT_FALSE(context.id);
  EXPECT_EQ(text_of(context), "<turn-context>new</turn-context>");
  // The turn context must not be dated before the messages it follows, or sorting by time would
  // move it ahead of them.
  EXPECT_GE(context.created, request_copy.created);
  EXPECT_GE(context.created, summary.created);
  EXPECT_FALSE(context.metadata.user_visible);
  EXPECT_TRUE(context.metadata.agent_visible);
}

// The note at the end of the summary depends on what came after the latest request, unless the
// compaction was manual. A manual run adds the summary alone, although its conversation holds both
// a request and turn context.
TEST(CompactConversation, ContinuationTextFollowsHowTheCompactionStarted) {
  ConfigRoot env;
  auto fresh = working_conversation();
  // Removes indices 6 and 7, the tool call m7 and its response m8, so that m6 is followed by m9
  // alone.
  fresh.erase(fresh.begin() + 6, fresh.begin() + 8);  // only turn context after the last request
  // The user message here holds nothing but a tool response, so it does not count as a request.
  // Nothing is copied, and the tool activity still makes the run mid-task.
  auto no_request = std::vector<pt::Message>{
      message(pt::Role::Assistant, "a1", {tool_request("t1", "ls")}, 1),
      message(pt::Role::User, "u1", {tool_response("t1", "x")}, 2),
  };
  const struct {
    const char* name;
    std::vector<pt::Message> conversation;
    bool manual;
    std::string_view continuation;
    std::size_t added;  // messages after the earlier ones
  } cases[] = {
      {"mid-task", working_conversation(), false, kContinueMidTask, 3},
      {"fresh", fresh, false, kContinueFresh, 3},
      {"manual", working_conversation(), true, kContinueManual, 1},
      {"no request to copy", no_request, false, kContinueMidTask, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider for each case keeps an unused reply or a recorded call from reaching the next
    // one.
    ScriptedProvider provider;
    provider.push(summary_reply(kSummaryReply, usage(1, 1, 2)));
    const auto result = compact(provider, c.conversation, c.manual);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->conversation.size(), c.conversation.size() + c.added);
    const auto& summary = result->conversation[c.conversation.size()];
    ASSERT_FALSE(summary.content.empty());
    // The note is the last content item, behind the summary text.
    EXPECT_EQ(std::get<pt::TextContent>(summary.content.back()).text, c.continuation);
    // If the number of visible messages equals the number added, and the conversation grew by just
    // that many, the agent sees none of the history twice.
    const auto visible = std::count_if(result->conversation.begin(), result->conversation.end(),
                                       [](const pt::Message& m) { return m.metadata.agent_visible; });
    EXPECT_EQ(static_cast<std::size_t>(visible), c.added);
  }
  EXPECT_TRUE(kContinueManual.starts_with("Your context was compacted at the user's request."));
}

TEST(CompactConversation, ContextLengthRefusalsShortenTheTranscript) {
  ConfigRoot env;
  ScriptedProvider provider;
  // One refusal for each of the five attempts. The last attempt has removed both tool responses,
  // so there is nothing more to cut and the run ends with an error.
  for (int i = 0; i < 5; ++i) provider.push(failure(pt::ProviderError::context_length_exceeded("too long")));
  const auto conversation = working_conversation();
  const auto result = compact(provider, conversation, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "Failed to compact: context limit exceeded even after removing all tool responses");
  const auto calls = provider.calls();
  ASSERT_EQ(calls.size(), 5u);
  // Counts the transcript's tool responses by their label. Requests are written as "tool_request("
  // and so are not counted.
  auto responses = [](const std::string& prompt) {
    std::size_t n = 0;
    for (auto at = prompt.find("tool_response:"); at != std::string::npos; at = prompt.find("tool_response:", at + 1))
      ++n;
    return n;
  };
  // Two tool responses: 0 % keeps both, 10-50 % remove one (just below the middle), 100 % both.
  EXPECT_EQ(responses(calls[0].system_prompt), 2u);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(responses(calls[static_cast<std::size_t>(i)].system_prompt), 1u);
  // The response removed first is that of t1, the earlier of the two; the one for t2 is still in
  // the prompt.
  EXPECT_EQ(calls[1].system_prompt.find("a.txt\nb.txt"), std::string::npos);
  EXPECT_EQ(responses(calls[4].system_prompt), 0u);
  // Removal affects the responses alone: the calls stay in the transcript even at the last step.
  EXPECT_NE(calls[4].system_prompt.find("tool_request(developer__shell)"), std::string::npos);
}

TEST(CompactConversation, ProviderFailuresEndTheCompaction) {
  ConfigRoot env;
  // Has no tool responses, so a context length error leaves nothing to shorten and must end the
  // run at the first attempt.
  const std::vector<pt::Message> plain{message(pt::Role::User, "u", {pt::text_item("hi")}, 1),
                                       message(pt::Role::Assistant, "a", {pt::text_item("hello")}, 2)};
  const struct {
    const char* name;
    std::vector<pt::Message> conversation;
    pt::ProviderError error;
    std::string message;
    // Errors that compaction passes on keep the provider's error inside; the context length
    // message is compaction's own and holds none.
    bool carries_provider_error;
  } cases[] = {
      {"too long without tool responses", plain, pt::ProviderError::context_length_exceeded("big"),
       "Failed to compact: the base prompt (system prompt, tool schemas, and conversation) exceeds the model's "
       "effective context window, and there are no tool responses to remove. Use a model or configuration with a "
       "larger usable context, disable some extensions to reduce the tool-schema payload, or start a new session.",
       false},
      {"rate limit", working_conversation(), pt::ProviderError::rate_limit_exceeded("slow down"),
       "Rate limit exceeded: slow down", true},
      {"credits", working_conversation(), pt::ProviderError::credits_exhausted("empty", "https://top.up"),
       "Credits exhausted: empty", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProvider provider;
    provider.push(failure(c.error));
    // A good reply waits behind the error. A retry would therefore succeed, and the single
    // recorded call shows that none was made.
    provider.push(summary_reply(kSummaryReply, std::nullopt));
    const auto result = compact(provider, c.conversation, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(provider.calls().size(), 1u);
    if (c.carries_provider_error) {
      ASSERT_NE(result.error().find_provider_error(), nullptr);
      EXPECT_EQ(*result.error().find_provider_error(), c.error);
    } else {
      EXPECT_EQ(result.error().find_provider_error(), nullptr);
    }
  }
}

// A reply whose JSON is cut off does not fail the compaction. The raw text, analysis tags
// included, becomes the summary, and the continuation note still follows it as the second item.
TEST(CompactConversation, UnreadableSummaryStaysAsTheModelWroteIt) {
  ConfigRoot env;
  ScriptedProvider provider;
  const std::string raw = "<analysis>x</analysis>\n```json\n{\"user_intent\": [\"cut off";
  provider.push(summary_reply(raw, usage(10, 5, 15)));
  const auto conversation = working_conversation();
  const auto result = compact(provider, conversation, true);
  ASSERT_TRUE(result) << result.error().message;
  const auto& summary = result->conversation[conversation.size()];
  ASSERT_EQ(summary.content.size(), 2u);
  EXPECT_EQ(std::get<pt::TextContent>(summary.content[0]).text, raw);
}

TEST(CompactConversation, MissingCountsAreEstimated) {
  ConfigRoot env;
  ScriptedProvider provider;
  // Only a total is reported, and it is not used: with both parts missing they are estimated, and
  // the total is their sum. The input estimate alone must exceed 500, so 99 cannot be the result.
  provider.push(summary_reply("Plain summary text.", usage(std::nullopt, std::nullopt, 99)));
  const auto result = compact(provider, working_conversation(), false);
  ASSERT_TRUE(result) << result.error().message;
  const auto& u = result->usage.usage;
  ASSERT_TRUE(u.input_tokens && u.output_tokens && u.total_tokens);
  // The system prompt alone is hundreds of tokens; "Plain summary text." a handful.
  EXPECT_GT(*u.input_tokens, 500);
  EXPECT_GT(*u.output_tokens, 0);
  EXPECT_LT(*u.output_tokens, 10);
  EXPECT_EQ(*u.total_tokens, *u.input_tokens + *u.output_tokens);

  // A count that the provider did report is kept. The input stays 7, the output is estimated, and
  // the total is 7 plus that estimate.
  ScriptedProvider only_input;
  only_input.push(summary_reply("x", usage(7, std::nullopt, std::nullopt)));
  const auto partial = compact(only_input, working_conversation(), false);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->usage.usage.input_tokens, 7);
  EXPECT_EQ(partial->usage.usage.total_tokens, 7 + *partial->usage.usage.output_tokens);
}

TEST(CompactConversation, UserPromptFilesTakeThePlaceOfTheBuiltInOnes) {
  ConfigRoot env;
  // The template ends in a line break that the sent prompt lacks: "[user]: hi" is the end of the
  // expected text.
  env.dir.write("config/prompts/compaction.md", "Summarise:\n{{ messages }}\n");
  env.dir.write("config/prompts/compaction_summary.md", "GOALS {{ user_intent | join(', ') }}");
  ScriptedProvider provider;
  provider.push(summary_reply(kSummaryReply, usage(1, 1, 2)));
  const std::vector<pt::Message> conversation{message(pt::Role::User, "u", {pt::text_item("hi")}, 1)};
  const auto result = compact(provider, conversation, false);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(provider.calls().at(0).system_prompt, "Summarise:\n[user]: hi");
  // Index 1 is the summary, behind the single earlier message. text_of also returns the
  // continuation note, so just the first 20 characters are compared: 6 for "GOALS " and 14 for
  // "Count the line".
  EXPECT_EQ(text_of(result->conversation.at(1)).substr(0, 20), "GOALS Count the line");
}

// The prompt template is needed before the request can be built, so a broken user file must stop
// the run and not be replaced by the built-in one.
TEST(CompactConversation, BrokenPromptFilesFailWithoutAModelCall) {
  const struct {
    const char* name;
    bool directory;
    std::string text;
    std::string prefix;
  } cases[] = {
      {"unreadable", true, "", "Failed to read user template: "},
      {"syntax error", false, "{% if %}", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, since the first puts a directory at the very path where the
    // second writes a file.
    ConfigRoot env;
    if (c.directory) {
      // A directory under the template's name exists but cannot be read as a file, which gives a
      // read error without relying on file permissions.
      std::filesystem::create_directories(env.dir.path() / "config/prompts/compaction.md");
    } else {
      env.dir.write("config/prompts/compaction.md", c.text);
    }
    ScriptedProvider provider;
    // A usable reply is ready, so an empty call list means that the run stopped before it reached
    // the provider.
    provider.push(summary_reply(kSummaryReply, std::nullopt));
    const auto result = compact(provider, working_conversation(), false);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with(c.prefix)) << result.error().message;
    EXPECT_TRUE(provider.calls().empty());
  }
}

// Compacts a very long session in one call and checks that no earlier message is lost, moved or
// altered apart from its agent visibility.
TEST(CompactConversation, TenThousandMessageSessionStaysWhole) {
  ConfigRoot env;
  const auto conversation = zelvo_testing::working_session(3334);
  ASSERT_GE(conversation.size(), 10000u);
  ScriptedProvider provider;
  provider.record_messages = false;
  // The total is left out and must come back as 180000 + 900 = 180900.
  provider.push(summary_reply(kSummaryReply, usage(180000, 900, std::nullopt)));
  const auto result = compact(provider, conversation, false);
  ASSERT_TRUE(result) << result.error().message;
  const auto& out = result->conversation;
  ASSERT_EQ(out.size(), conversation.size() + 2);  // summary and request copy; no turn context

  // Collects the ids from both sides of the tool calls. Equal sets mean that no call in the result
  // lacks its response and no response lacks its call.
  std::set<std::string> requests, responses;
  for (std::size_t i = 0; i < conversation.size(); ++i) {
    ASSERT_EQ(out[i].id, conversation[i].id);
    ASSERT_EQ(out[i].content, conversation[i].content);
    ASSERT_EQ(out[i].metadata.user_visible, conversation[i].metadata.user_visible);
    ASSERT_FALSE(out[i].metadata.agent_visible);
    for (const auto& item : out[i].content) {
      if (const auto* r = std::get_if<pt::ToolRequest>(&item)) requests.insert(r->id);
      if (const auto* r = std::get_if<pt::ToolResponse>(&item)) responses.insert(r->id);
    }
  }
  EXPECT_EQ(requests, responses);
  // The latest request is the third message from the end; its text must be in the copy that
  // follows the summary.
  EXPECT_EQ(text_of(out[conversation.size() + 1]), text_of(conversation[conversation.size() - 3]));
  // The transcript holds every message that is not turn context.
  const auto calls = provider.calls();
  const auto& prompt = calls.at(0).system_prompt;
  // Counts lines that begin with a bracket, as the role labels do. A line inside a message may
  // begin that way too, so the check is a lower bound, and the added 1 allows for a first label
  // without a line break before it.
  std::size_t roles = 0;
  for (auto at = prompt.find("\n["); at != std::string::npos; at = prompt.find("\n[", at + 1)) ++roles;
  EXPECT_GE(roles + 1, conversation.size());
  EXPECT_EQ(result->usage.usage.total_tokens, 180900);
}

}  // namespace
}  // namespace zelvo::agents
