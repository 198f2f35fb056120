// The compaction operations of the reply machine in whole turns: automatic compaction past the
// threshold and after a context-length refusal, the compact and clear commands, and tool-pair
// compaction; each checked against what the model was sent and what the session stored.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "testing/core/agent_error_printer.hpp"
#include "testing/core/machine_test_support.hpp"
#include "testing/core/turn_harness.hpp"
#include "zelvo/agents/context_mgmt.hpp"
#include "zelvo/agents/state_machine/ops_compaction.hpp"
#include "zelvo/agents/state_machine/ops_tool_pair_compaction.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo::agents {
namespace {

namespace pt = zelvo_provider_types;
namespace mcp = zelvo_provider_types::mcp;
using Json = nlohmann::ordered_json;
using zelvo::test_support::ScriptedReply;
using turn_testing::TurnOutcome;
using zelvo_testing::HasValue;
using zelvo_testing::run_async;

// The fixed id lets a test find the message again in the stored conversation, and the small
// `created` values put it long before the turn under test.
Message text_message(pt::Role role, std::string id, std::string text, std::int64_t created) {
  auto m = pt::with_text(role == pt::Role::User ? pt::new_user_message() : pt::new_assistant_message(), text);
  m.id = std::move(id);
  m.created = created;
  return m;
}

Message tool_request_message(std::string message_id, std::vector<std::string> call_ids, std::int64_t created) {
  auto m = pt::new_assistant_message();
  m.id = std::move(message_id);
  m.created = created;
  for (auto& call_id : call_ids) {
    mcp::CallToolRequestParams call;
    call.name = "workbench__shell";
    // Has to come before call_id is moved into the request below. The id inside the command makes
    // each call recognisable in the text sent for a summary.
    call.arguments = Json{{"command", "ls " + call_id}};
    m.content.emplace_back(pt::ToolRequest{std::move(call_id), call, std::nullopt, std::nullopt});
  }
  return m;
}

// A response carries the user role and is tied to its request only by the call id, not by the
// message id.
Message tool_response_message(std::string message_id, std::vector<std::string> call_ids, std::int64_t created) {
  auto m = pt::new_user_message();
  m.id = std::move(message_id);
  m.created = created;
  for (auto& call_id : call_ids) {
    pt::ToolResponse response;
    response.id = call_id;
    mcp::CallToolResult result;
    result.content.push_back(mcp::TextContent{"output of " + call_id, std::nullopt, std::nullopt});
    response.tool_result = result;
    m.content.emplace_back(std::move(response));
  }
  return m;
}

// Looks at the first text item only and gives an empty string if there is none. Tests that must
// see text joined from several items use concat_text instead.
std::string first_text(const Message& m) {
  for (const auto& item : m.content)
    if (const auto* t = std::get_if<pt::TextContent>(&item)) return t->text;
  return {};
}

// Lists the notification texts in the order in which the turn gave them out, so a test can compare
// the whole sequence.
std::vector<std::string> notices(const TurnOutcome& outcome) {
  std::vector<std::string> out;
  for (const auto& m : outcome.messages())
    for (const auto& item : m.content)
      if (const auto* n = std::get_if<pt::SystemNotificationContent>(&item)) out.push_back(n->msg);
  return out;
}

bool history_replaced(const TurnOutcome& outcome) {
  return std::ranges::any_of(outcome.events,
                             [](const AgentEvent& e) { return std::holds_alternative<HistoryReplacedEvent>(e); });
}

// The pointer leads into the vector that was passed in, so that vector has to be kept in a
// variable while the result is used. A message without an id never matches.
const Message* find_id(const std::vector<Message>& messages, std::string_view id) {
  for (const auto& m : messages)
    if (m.id == id) return &m;
  return nullptr;
}

const pt::ErrorContent* error_item(const Message& m) {
  for (const auto& item : m.content)
    if (const auto* e = std::get_if<pt::ErrorContent>(&item)) return e;
  return nullptr;
}

// Puts single spaces between the words and none at the end; a count of 0 gives an empty string.
std::string repeated(std::string_view word, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    if (i) out += ' ';
    out += word;
  }
  return out;
}

class CompactionTurnTest : public turn_testing::TurnHarness {
 protected:
  // A failed ASSERT returns from this method only, so the test that called it goes on and is
  // marked as failed.
  void seed(const std::string& session_id, const std::vector<Message>& messages) {
    for (const auto& m : messages) ASSERT_THAT(run_async(session::add_message(*store, session_id, m)), HasValue());
  }
  // A long earlier exchange, from long ago.
  void seed_history(const std::string& session_id) {
    // Two messages of 1200 words each are well past the 400 tokens that some tests set as
    // threshold, and far below the limit of 100000. Only tests that lower the threshold or script
    // a refusal therefore see a compaction they did not ask for.
    seed(session_id, {text_message(pt::Role::User, "old-q", "tell me " + repeated("lorem", 1200), 1000),
                      text_message(pt::Role::Assistant, "old-a", "here " + repeated("ipsum", 1200), 1001)});
  }
  // Queues a reply that is nothing but an error. Replies are used in the order they are pushed, so
  // a test has to push errors and texts in the order of the calls it expects.
  void push_error(pt::ProviderError error) { provider->push(ScriptedReply{{}, std::move(error), false}); }

  // Fixes the context limit for each test, so that a threshold of 0.004 means 400 tokens whichever
  // model is configured.
  platform::ScopedEnv context_limit{"ZELVO_CONTEXT_LIMIT", "100000"};
};

TEST_F(CompactionTurnTest, PastTheThresholdTheConversationIsCompactedBeforeTheModelCall) {
  services->turn_settings->auto_compact_threshold = 0.004;  // 400 tokens of 100000
  const auto id = new_session(config::ZelvoMode::Auto);
  seed_history(id);
  // The first reply answers the call for the summary, the second the model call that follows in
  // the same turn.
  provider->push_text("the summary of it all");
  provider->push_text("the answer");
  auto outcome = run_turn(id, "next question");
  ASSERT_FALSE(outcome.start_error);
  ASSERT_FALSE(outcome.stream_error) << outcome.stream_error->message;

  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The old exchange is not sent as messages: it stands as text in the system prompt, and the
  // single message is the fixed request for a summary.
  ASSERT_EQ(calls[0].messages.size(), 1u);
  EXPECT_EQ(first_text(calls[0].messages[0]), kCompactionRequestText);
  EXPECT_NE(calls[0].system_prompt.find("[user]: tell me lorem"), std::string::npos);
  EXPECT_TRUE(calls[0].tools.empty());
  // The model's next call sees the request again and none of the old exchange.
  ASSERT_FALSE(calls[1].messages.empty());
  for (const auto& m : calls[1].messages) EXPECT_EQ(first_text(m).find("lorem"), std::string::npos);
  // The model's next call opens with the summary, and the request comes after it.
  EXPECT_EQ(calls[1].messages.front().role, pt::Role::User);
  const std::string opening = pt::concat_text(calls[1].messages.front());
  const auto summary_at = opening.find("the summary of it all");
  EXPECT_NE(summary_at, std::string::npos);
  const std::string closing = pt::concat_text(calls[1].messages.back());
  // The newline in front requires the request to begin a line of its own, after some other text in
  // the same message.
  const auto request_at = closing.find("\nnext question");
  EXPECT_NE(request_at, std::string::npos) << closing;
  // If the summary and the request were joined into one message, the two positions refer to the
  // same string and can be compared. With more than one message they are offsets into different
  // strings and say nothing about the order.
  if (calls[1].messages.size() == 1) {
    EXPECT_LT(summary_at, request_at);
  }

  // The threshold of 0.004 * 100000 = 400 tokens is shown in thousands, hence "0k".
  EXPECT_EQ(notices(outcome), (std::vector<std::string>{
                                  "Exceeded auto-compact threshold of 0k tokens. Performing auto-compaction...",
                                  std::string(kCompactingNotice), std::string(kCompactionComplete)}));
  EXPECT_TRUE(history_replaced(outcome));

  const auto conversation = stored(id);
  // Compaction deletes nothing: the old messages stay for the user and are only hidden from the
  // model.
  for (const auto* old : {find_id(conversation, "old-q"), find_id(conversation, "old-a")}) {
    ASSERT_NE(old, nullptr);
    EXPECT_TRUE(old->metadata.user_visible);
    EXPECT_FALSE(old->metadata.agent_visible);
  }
  EXPECT_EQ(conversation.back().role, pt::Role::Assistant);
  EXPECT_EQ(first_text(conversation.back()), "the answer");
  // The summary stands for the old exchange, for the model only.
  EXPECT_TRUE(std::ranges::any_of(conversation, [](const Message& m) {
    return m.role == pt::Role::User && m.metadata.agent_visible && !m.metadata.user_visible &&
           pt::concat_text(m).find("the summary of it all") != std::string::npos;
  }));
  // Every earlier message is still there, in its place.
  EXPECT_EQ(conversation[0].id, "old-q");
  EXPECT_EQ(conversation[1].id, "old-a");
}

TEST_F(CompactionTurnTest, ARequestPastTheThresholdOnItsOwnIsCompactedOnceThenSentToTheModel) {
  services->turn_settings->auto_compact_threshold = 0.004;
  const auto id = new_session(config::ZelvoMode::Auto);
  seed_history(id);
  provider->push_text("the summary");
  provider->push_text("the answer");
  // The 1000 words of the request alone are past the 400 tokens, so the threshold is still
  // exceeded after the old exchange has been summarised. A second compaction would take the reply
  // meant as the answer, and the turn would never settle.
  run_turn(id, "please read " + repeated("dolor", 1000));
  EXPECT_EQ(provider->calls().size(), 2u);
  EXPECT_EQ(provider->remaining(), 0u);
  EXPECT_EQ(first_text(stored(id).back()), "the answer");
}

TEST_F(CompactionTurnTest, ARefusalAsTooLongIsCompactedAndTriedAgainTwiceAtMost) {
  const auto id = new_session(config::ZelvoMode::Auto);
  seed_history(id);
  // The replies alternate: refusal, summary, refusal, summary, refusal. The threshold keeps its
  // default here, so the refusals alone set off the compactions.
  push_error(pt::ProviderError::context_length_exceeded("prompt is too long"));
  provider->push_text("summary one");
  push_error(pt::ProviderError::context_length_exceeded("prompt is too long"));
  provider->push_text("summary two");
  push_error(pt::ProviderError::context_length_exceeded("prompt is too long"));
  auto outcome = run_turn(id, "next question");
  ASSERT_FALSE(outcome.start_error);
  // Three model calls and two summaries. The third refusal gets no summary, which is what bounds
  // the retries.
  EXPECT_EQ(provider->calls().size(), 5u);
  EXPECT_EQ(provider->remaining(), 0u);

  const auto conversation = stored(id);
  std::size_t refusals = 0;
  for (const auto& m : conversation) {
    const auto* e = error_item(m);
    if (!e || e->kind != pt::MessageErrorKind::ContextLengthExceeded) continue;
    ++refusals;
    // Refusals are stored for the user but kept from the model, so a retry does not carry the
    // error text along.
    EXPECT_FALSE(m.metadata.agent_visible);
    EXPECT_TRUE(m.metadata.user_visible);
  }
  EXPECT_EQ(refusals, 3u);
  // The third refusal stays for the user as the turn's last word.
  ASSERT_NE(error_item(conversation.back()), nullptr);
  EXPECT_EQ(error_item(conversation.back())->kind, pt::MessageErrorKind::ContextLengthExceeded);
}

TEST_F(CompactionTurnTest, ARefusalThenOneCompactionAndTheModelAnswers) {
  const auto id = new_session(config::ZelvoMode::Auto);
  seed_history(id);
  push_error(pt::ProviderError::context_length_exceeded("prompt is too long"));
  provider->push_text("short summary");
  provider->push_text("the answer");
  auto outcome = run_turn(id, "next question");
  const auto calls = provider->calls();
  // The refused call, the summary and the retry, which makes calls[2] the one to look at below.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& m : calls[2].messages) EXPECT_EQ(error_item(m), nullptr) << "the refusal reached the model";
  // The model sees the summary and then the request.
  const std::string view = pt::concat_text(calls[2].messages.back());
  // A missing summary gives npos, the largest value, and fails here. A missing request would also
  // give npos and let this line pass, so the next line checks for it separately.
  EXPECT_LT(view.find("short summary"), view.find("\nnext question")) << view;
  EXPECT_NE(view.find("\nnext question"), std::string::npos) << view;
  EXPECT_EQ(first_text(stored(id).back()), "the answer");
  EXPECT_TRUE(history_replaced(outcome));
}

TEST_F(CompactionTurnTest, AFailedSummaryLeavesTheConversationAsItWasAndTellsTheUser) {
  services->turn_settings->auto_compact_threshold = 0.004;
  const auto id = new_session(config::ZelvoMode::Auto);
  seed_history(id);
  push_error(pt::ProviderError::server_error("upstream is down"));
  auto outcome = run_turn(id, "next question");
  // Only the summary was asked for: after it fails, the turn ends without a model call.
  EXPECT_EQ(provider->calls().size(), 1u);

  const auto conversation = stored(id);
  // The two seeded messages, the request and the error message. The first three stay visible to
  // the model, so a later turn can start from the same conversation.
  ASSERT_EQ(conversation.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(conversation[i].metadata.agent_visible) << i;
  const auto& failure = conversation.back();
  EXPECT_FALSE(failure.metadata.agent_visible);
  EXPECT_TRUE(failure.metadata.user_visible);
  ASSERT_NE(error_item(failure), nullptr);
  EXPECT_EQ(error_item(failure)->message,
            "Ran into this error trying to compact: Server error: upstream is down.\n\nPlease try again or create a "
            "new session");
  EXPECT_EQ(error_item(failure)->kind, pt::MessageErrorKind::Other);
  EXPECT_FALSE(history_replaced(outcome));
}

TEST_F(CompactionTurnTest, AtThresholdOneOrZeroNothingIsCompactedAutomatically) {
  // Both ends of the range switch the automatic compaction off. In particular 0.0 does not mean
  // that every conversation is past the threshold.
  for (const double threshold : {1.0, 0.0}) {
    services->turn_settings->auto_compact_threshold = threshold;
    const auto id = new_session(config::ZelvoMode::Auto);
    seed_history(id);
    provider->push_text("the answer");
    run_turn(id, "next question");
    EXPECT_EQ(provider->remaining(), 0u);
    EXPECT_TRUE(stored(id)[0].metadata.agent_visible) << threshold;
  }
  // The provider serves both rounds, so this is one call for each threshold.
  EXPECT_EQ(provider->calls().size(), 2u);
}

TEST_F(CompactionTurnTest, CompactCommandCompactsAndEndsTheTurn) {
  // Switches the automatic compaction off, so the one call seen below can only come from the
  // command.
  services->turn_settings->auto_compact_threshold = 1.0;
  const auto id = new_session(config::ZelvoMode::Auto);
  seed_history(id);
  // The only reply queued, as the command ends the turn without asking the model for an answer.
  provider->push_text("the summary");
  auto outcome = run_turn(id, "/compact");
  ASSERT_EQ(provider->calls().size(), 1u);
  EXPECT_EQ(first_text(provider->calls()[0].messages.at(0)), kCompactionRequestText);
  EXPECT_TRUE(history_replaced(outcome));

  const auto conversation = stored(id);
  for (const auto& m : conversation) {
    // The command is hidden along with the old exchange, so the model never sees "/compact" as
    // something the user said.
    if (m.id == "old-q" || m.id == "old-a" || first_text(m) == "/compact") {
      EXPECT_FALSE(m.metadata.agent_visible);
    }
  }
  const auto& done = conversation.back();
  EXPECT_EQ(first_text(done), kCompactionComplete);
  EXPECT_TRUE(done.metadata.user_visible);
  EXPECT_FALSE(done.metadata.agent_visible);
  const auto shown = outcome.messages();
  // Guards the size() - 2 below, which would wrap around to a huge index if fewer than two
  // messages were shown.
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(first_text(shown[shown.size() - 2]), "/compact");
  EXPECT_FALSE(shown[shown.size() - 2].metadata.agent_visible);
  EXPECT_EQ(first_text(shown.back()), kCompactionComplete);
  // The summary is what the model sees from now on.
  const bool summary_kept = std::ranges::any_of(conversation, [](const Message& m) {
    return m.metadata.agent_visible && first_text(m).find("the summary") != std::string::npos;
  });
  EXPECT_TRUE(summary_kept);
}

TEST_F(CompactionTurnTest, CompactCommandOutOfCreditsHidesTheCommandAndShowsTheNotice) {
  const auto id = new_session(config::ZelvoMode::Auto);
  seed_history(id);
  // This error is shown as a notification that carries the top-up address, and not as the error
  // text that other failures get.
  push_error(pt::ProviderError::credits_exhausted("no credits", "https://example.com/top-up"));
  auto outcome = run_turn(id, "/compact");
  EXPECT_EQ(provider->calls().size(), 1u);
  EXPECT_FALSE(history_replaced(outcome));

  const auto conversation = stored(id);
  // The two seeded messages, the command and the notice. Nothing was summarised, so the old
  // exchange must stay visible to the model, and only the command is hidden from it.
  ASSERT_EQ(conversation.size(), 4u);
  EXPECT_TRUE(conversation[0].metadata.agent_visible);
  EXPECT_EQ(first_text(conversation[2]), "/compact");
  EXPECT_FALSE(conversation[2].metadata.agent_visible);
  EXPECT_TRUE(conversation[2].metadata.user_visible);
  // std::get throws if the content is of another type, so this line also checks that a
  // notification was stored.
  const auto& notice = std::get<pt::SystemNotificationContent>(conversation[3].content.at(0));
  EXPECT_EQ(notice.notification_type, pt::SystemNotificationType::CreditsExhausted);
  EXPECT_EQ(notice.data, (Json{{"top_up_url", "https://example.com/top-up"}}));
  EXPECT_FALSE(conversation[3].metadata.agent_visible);
}

TEST_F(CompactionTurnTest, ClearLeavesTheModelNothingAndTheUserTheCommand) {
  const auto id = new_session(config::ZelvoMode::Auto);
  seed_history(id);
  auto outcome = run_turn(id, "/clear");
  EXPECT_TRUE(provider->calls().empty());
  EXPECT_TRUE(history_replaced(outcome));
  const auto conversation = stored(id);
  // Unlike compaction, clearing removes the old messages from the store. Only the command and its
  // confirmation are left, both for the user alone.
  ASSERT_EQ(conversation.size(), 2u);
  EXPECT_EQ(first_text(conversation[0]), "/clear");
  EXPECT_TRUE(conversation[0].metadata.user_visible);
  EXPECT_FALSE(conversation[0].metadata.agent_visible);
  EXPECT_EQ(first_text(conversation[1]), kConversationCleared);
  EXPECT_EQ(conversation[1].role, pt::Role::Assistant);
  EXPECT_FALSE(conversation[1].metadata.agent_visible);
  const auto shown = outcome.messages();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(first_text(shown[0]), "/clear");
  EXPECT_EQ(first_text(shown[1]), kConversationCleared);

  // The next turn starts afresh.
  provider->push_text("hello again");
  run_turn(id, "hi");
  ASSERT_EQ(provider->calls().size(), 1u);
  // Neither the command nor its confirmation may reach the model, so the new request stands by
  // itself.
  ASSERT_EQ(provider->calls()[0].messages.size(), 1u);
  EXPECT_EQ(first_text(provider->calls()[0].messages[0]), "hi");
}

TEST_F(CompactionTurnTest, CommandsAreMatchedExactly) {
  services->turn_settings->auto_compact_threshold = 1.0;
  const auto id = new_session(config::ZelvoMode::Auto);
  provider->push_text("an ordinary answer");
  // The capital letter makes this ordinary text: it goes to the model and stays visible to it.
  run_turn(id, "/Clear");
  EXPECT_EQ(provider->calls().size(), 1u);
  EXPECT_TRUE(stored(id)[0].metadata.agent_visible);
}

class ToolPairTurnTest : public CompactionTurnTest {
 protected:
  // `pairs` tool calls from long ago, each request and answer in a message of its own.
  void seed_pairs(const std::string& session_id, int pairs) {
    // Times rise by one from message to message. With 26 pairs the last response has 1002 + 50 =
    // 1052 and the closing answer 1001 + 52 = 1053, so ordering by time agrees with the order of
    // storing.
    std::vector<Message> messages{text_message(pt::Role::User, "q0", "work through the files", 1000)};
    for (int i = 0; i < pairs; ++i) {
      const auto n = std::to_string(i);
      messages.push_back(tool_request_message("req-" + n, {"call-" + n}, 1001 + 2 * i));
      messages.push_back(tool_response_message("res-" + n, {"call-" + n}, 1002 + 2 * i));
    }
    messages.push_back(text_message(pt::Role::Assistant, "a0", "done", 1001 + 2 * pairs));
    seed(session_id, messages);
  }
};

TEST_F(ToolPairTurnTest, OffByDefaultNothingIsSummarised) {
  const auto id = new_session(config::ZelvoMode::Auto);
  // 40 pairs would be plenty to summarise if the setting were on, so the single call shows that it
  // is off by default.
  seed_pairs(id, 40);
  provider->push_text("the answer");
  run_turn(id, "next");
  EXPECT_EQ(provider->calls().size(), 1u);
  for (const auto& m : stored(id)) EXPECT_TRUE(m.metadata.agent_visible);
}

TEST_F(ToolPairTurnTest, TheOldestPairsPastTheCutoffAreSummarisedInPlace) {
  services->turn_settings->tool_pair_summarization = true;
  // With 26 calls and a cutoff of 15 the limit of 15 + 10 = 25 is passed by one, so the 10 oldest
  // pairs are summarised and 16 are left.
  services->turn_settings->tool_call_cutoff = 15;
  const auto id = new_session(config::ZelvoMode::Auto);
  seed_pairs(id, 26);
  // One reply for each chosen pair, in the order of the pairs. The fourth fails, to show that one
  // failure neither stops the others nor touches its own pair.
  for (int i = 0; i < 10; ++i) {
    if (i == 3)
      push_error(pt::ProviderError::server_error("busy"));
    else
      provider->push_text("summary of call-" + std::to_string(i));
  }
  provider->push_text("the answer");
  auto outcome = run_turn(id, "next");
  ASSERT_FALSE(outcome.start_error);
  const auto calls = provider->calls();
  // Ten calls for summaries, the failed one included, and then the model call of the turn at index
  // 10.
  ASSERT_EQ(calls.size(), 11u);
  EXPECT_EQ(calls[0].system_prompt, kToolPairSummaryPrompt);
  ASSERT_EQ(calls[0].messages.size(), 1u);
  EXPECT_EQ(first_text(calls[0].messages[0]),
            "[assistant]: tool_request(workbench__shell): {\"command\":\"ls call-0\"}\n"
            "[user]: tool_response: output of call-0");
  EXPECT_TRUE(calls[0].tools.empty());

  const auto conversation = stored(id);
  for (int i = 0; i < 26; ++i) {
    const auto n = std::to_string(i);
    // Pair 3 lost its summary to the error, so it has to look like the pairs that were never
    // chosen.
    const bool summarised = i < 10 && i != 3;
    const auto request = std::ranges::find_if(conversation, [&](const Message& m) { return m.id == "req-" + n; });
    ASSERT_NE(request, conversation.end());
    // Every request keeps its response right after it, both still there for the user.
    ASSERT_NE(request + 1, conversation.end());
    EXPECT_EQ((request + 1)->id, "res-" + n);
    EXPECT_TRUE(request->metadata.user_visible);
    EXPECT_EQ(request->metadata.agent_visible, !summarised) << n;
    EXPECT_EQ((request + 1)->metadata.agent_visible, !summarised) << n;
    if (!summarised) continue;
    // The summary goes directly after its response, so the conversation keeps its order.
    ASSERT_NE(request + 2, conversation.end());
    const auto& summary = *(request + 2);
    EXPECT_EQ(first_text(summary), "summary of call-" + n);
    EXPECT_TRUE(summary.id && summary.id->starts_with("msg_"));
    // The summary takes the time of the response it follows and not the time of its making, which
    // would set it after later messages.
    EXPECT_EQ(summary.created, (request + 1)->created);
    // The reverse of the pair it replaces: the model sees the summary and not the pair, the user
    // the pair and not the summary.
    EXPECT_FALSE(summary.metadata.user_visible);
    EXPECT_TRUE(summary.metadata.agent_visible);
  }
  // The model's call after the step sees the summaries instead of the pairs.
  const auto& view = calls[10].messages;
  const auto asks = [](const Message& m, std::string_view call) {
    return std::ranges::any_of(m.content, [&](const pt::MessageContent& item) {
      const auto* request = std::get_if<pt::ToolRequest>(&item);
      return request && request->id == call;
    });
  };
  EXPECT_TRUE(std::ranges::none_of(view, [&](const Message& m) { return asks(m, "call-0"); }));
  // The pair whose summary failed still reaches the model in full.
  EXPECT_TRUE(std::ranges::any_of(view, [&](const Message& m) { return asks(m, "call-3"); }));
  // Summaries next to each other reach the model as one assistant turn.
  EXPECT_TRUE(std::ranges::any_of(view, [](const Message& m) {
    return pt::concat_text(m).find("summary of call-0") != std::string::npos;
  }));
  EXPECT_EQ(first_text(stored(id).back()), "the answer");
}

TEST(SelectToolPairs, OlderCallsMustExceedTheCutoffByMoreThanTen) {
  std::vector<Message> conversation;
  // All these messages share the id "m", which does no harm, as the selection gives back call ids.
  for (int i = 0; i < 26; ++i) conversation.push_back(tool_request_message("m", {"c" + std::to_string(i)}, i));
  // 26 calls are more than 15 + 10, so the ten oldest are chosen, c0 to c9.
  EXPECT_EQ(select_tool_pairs(conversation, 15, 0).size(), 10u);
  EXPECT_EQ(select_tool_pairs(conversation, 15, 0).front(), "c0");
  EXPECT_EQ(select_tool_pairs(conversation, 15, 0).back(), "c9");
  // With one call set aside 25 are left, which is not more than 25. Setting aside 100, more than
  // there are, must give nothing and not wrap below zero.
  EXPECT_TRUE(select_tool_pairs(conversation, 15, 1).empty());
  EXPECT_TRUE(select_tool_pairs(conversation, 15, 100).empty());
  // Adding ten to the largest value would wrap around to 9, and 26 calls would then seem past the
  // limit.
  EXPECT_TRUE(select_tool_pairs(conversation, std::numeric_limits<std::uint64_t>::max(), 0).empty());
  conversation.pop_back();
  // 25 calls are exactly at the limit, which is not enough. The hidden call added next brings the
  // messages to 26, but the calls that count stay at 25.
  EXPECT_TRUE(select_tool_pairs(conversation, 15, 0).empty());
  // Calls the model no longer sees do not count.
  conversation.push_back(tool_request_message("m", {"hidden"}, 30));
  conversation.back().metadata.agent_visible = false;
  EXPECT_TRUE(select_tool_pairs(conversation, 15, 0).empty());
}

TEST(FindToolPair, TheRequestAndTheResponseOrAnError) {
  // The call "a" has both halves, while "b" shares its request message but has no response, and
  // "c" was never answered.
  const std::vector<Message> conversation{tool_request_message("r", {"a", "b"}, 1),
                                          tool_response_message("s", {"a"}, 2),
                                          tool_request_message("t", {"c"}, 3)};
  auto pair = find_tool_pair(conversation, "a");
  ASSERT_TRUE(pair);
  ASSERT_EQ(pair->size(), 2u);
  EXPECT_EQ((*pair)[0].id, "r");
  // The pair is made of whole messages, so the request that comes back for "a" also holds the call
  // "b".
  EXPECT_EQ((*pair)[1].id, "s");
  // A call without a response and an id that never occurs give the same error, which names the id
  // asked for.
  for (const auto* missing : {"b", "c", "zzz"}) {
    auto failed = find_tool_pair(conversation, missing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "No agent-visible tool pair found for tool id: " + std::string(missing));
  }
}

TEST(ToolPairStep, SiblingsAnsweredElsewhereAndPairsWithoutIdsAreSkipped) {
  zelvo::agents::test_support::TurnEvents turn;
  auto provider = std::make_shared<zelvo::test_support::ScriptedProvider>();
  // The cutoff of 0 means that more than ten calls are enough for the step to choose some.
  ToolPairCompactionOperation op(pt::ModelConfig{}, provider, 0, true);
  Conversation conversation{text_message(pt::Role::User, "q", "go", 1)};
  // Two calls asked together and answered apart, then one pair stored without ids.
  conversation.push_back(tool_request_message("r", {"x", "y"}, 2));
  conversation.push_back(tool_response_message("s1", {"x"}, 3));
  // Hiding the shared request for the sake of x would leave this response to y without the call it
  // answers.
  conversation.push_back(tool_response_message("s2", {"y"}, 4));
  // Nine more calls make eleven, just past the limit of ten. With fewer, nothing would be chosen
  // and the test would pass without reaching the cases it is about.
  for (int i = 0; i < 9; ++i) {
    auto n = std::to_string(i);
    conversation.push_back(tool_request_message("", {"n" + n}, 5));
    // An empty string is still an id, so it has to be reset for the message to have none.
    conversation.back().id.reset();
    conversation.push_back(tool_response_message("", {"n" + n}, 5));
    conversation.back().id.reset();
  }
  conversation.push_back(text_message(pt::Role::User, "q2", "again", 9));
  Session session;
  session.id = "s";
  auto step = run_async(op.step(session, conversation, turn.ctx));
  ASSERT_TRUE(step);
  // False says that the step changed nothing. No reply is queued, and the empty list of calls
  // shows that no summary was even asked for.
  EXPECT_FALSE(*step);
  EXPECT_TRUE(provider->calls().empty());
}

TEST(CompactionErrorMessage, TextKindAndTheCreditsNotice) {
  struct Case {
    // Built either from plain text or from a provider error. Authentication and context length
    // errors keep their kind in the message, while plain text and the rate limit come out as
    // Other.
    CompactionError error;
    std::string text;
    pt::MessageErrorKind kind;
  };
  const std::vector<Case> cases{
      {CompactionError{"Failed to compact: context limit exceeded even after removing all tool responses"},
       "Ran into this error trying to compact: Failed to compact: context limit exceeded even after removing all "
       "tool responses.\n\nPlease try again or create a new session",
       pt::MessageErrorKind::Other},
      {CompactionError{pt::ProviderError::authentication("bad key")},
       "Ran into this error trying to compact: Authentication error: bad key.\n\nPlease try again or create a new "
       "session",
       pt::MessageErrorKind::Authentication},
      {CompactionError{pt::ProviderError::context_length_exceeded("long")},
       "Ran into this error trying to compact: Context length exceeded: long.\n\nPlease try again or create a new "
       "session",
       pt::MessageErrorKind::ContextLengthExceeded},
      {CompactionError{pt::ProviderError::rate_limit_exceeded("slow down")},
       "Ran into this error trying to compact: Rate limit exceeded: slow down.\n\nPlease try again or create a new "
       "session",
       pt::MessageErrorKind::Other},
  };
  for (const auto& c : cases) {
    const auto m = compaction_error_message(c.error);
    EXPECT_EQ(m.role, pt::Role::Assistant);
    EXPECT_FALSE(m.id);
    EXPECT_TRUE(m.metadata.user_visible);
    // The message is for the user alone, so a failed compaction does not become part of what the
    // model reads later.
    EXPECT_FALSE(m.metadata.agent_visible);
    ASSERT_EQ(m.content.size(), 1u);
    EXPECT_EQ(std::get<pt::ErrorContent>(m.content[0]), (pt::ErrorContent{c.kind, c.text}));
  }
  const auto credits = compaction_error_message(CompactionError{pt::ProviderError::credits_exhausted("gone")});
  const auto& notice = std::get<pt::SystemNotificationContent>(credits.content.at(0));
  EXPECT_EQ(notice.notification_type, pt::SystemNotificationType::CreditsExhausted);
  // Without an address the key is still there and holds null, so a reader of the notice can count
  // on finding it.
  EXPECT_EQ(notice.data, (Json{{"top_up_url", nullptr}}));
}

TEST(ThresholdNotice, TokensAtTheThresholdInThousands) {
  // 128000 * 0.8 = 102400 tokens, shown as 102k.
  EXPECT_EQ(threshold_notice_text(128000, 0.8),
            "Exceeded auto-compact threshold of 102k tokens. Performing auto-compaction...");
  EXPECT_EQ(threshold_notice_text(1000000, 0.225),
            "Exceeded auto-compact threshold of 225k tokens. Performing auto-compaction...");
  // 500 * 0.5 = 250 tokens, less than one thousand, so the text says 0k.
  EXPECT_EQ(threshold_notice_text(500, 0.5), "Exceeded auto-compact threshold of 0k tokens. Performing auto-compaction...");
}

}  // namespace
}  // namespace zelvo::agents
