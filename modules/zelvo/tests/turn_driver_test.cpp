/*
 * Runs whole turns of the state machine loop against a real session store and checks which hooks
 * fire, how usage adds up, what lands on the span and which conversations are refused. A test adds
 * messages to the fixture's session, then run_turn drives a scripted operation that spends one
 * usage report per step until none is left. Hook calls and the final usage are kept in the
 * fixture, so successive turns of one test share them. A separate table exercises accumulate_usage
 * directly.
 */
#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "testing/core/machine_test_support.hpp"
#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/agents/state_machine/session.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_update.hpp"

using namespace zelvo::agents;
using namespace zelvo::agents::test_support;
using zelvo::hooks::HookContext;
using zelvo::hooks::HookEvent;
using zelvo::session::test_support::TempDir;
using zelvo_testing::run_async;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;
namespace session = zelvo::session;

namespace {

// Stands in for real plugins: it runs nothing and keeps a copy of the context of each event, in
// the order they fire.
class RecordingHooks : public zelvo::hooks::PluginHooks {
 public:
  boost::asio::awaitable<void> run_hook_event(const HookContext& context) const override {
    seen.push_back(context);
    co_return;
  }
  // Mutable because run_hook_event is const in the interface but has to record. Tests clear it
  // between turns to see one turn's events alone.
  mutable std::vector<HookContext> seen;
};

// A real session store with one session, and a machine whose one operation answers each user
// message with a reply carrying a usage record.
struct DriverFixture {
  TempDir dir;
  std::shared_ptr<session::SessionStore> store = std::make_shared<session::SessionStore>(dir.path());
  std::string id;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::vector<std::string> log;

  DriverFixture() {
    auto created = run_async(session::create_session(*store, "/work/project", "s", session::SessionType::User,
                                                     zelvo::config::ZelvoMode::Auto));
    EXPECT_THAT(created, HasValue());
    id = created->id;
  }

  void add(Message m) {
    auto added = run_async(session::add_message(*store, id, std::move(m)));
    // ASSERT_THAT returns from the enclosing function on failure, which is why this helper returns
    // void; the calling test itself goes on.
    ASSERT_THAT(added, HasValue());
  }

  AgentResult<Session> run_turn(std::vector<session::InferenceUsage> usages, zelvo::tracing::SpanPtr span = nullptr) {
    auto replier = std::make_shared<ScriptedOperation>("replier", &log);
    // Shared ownership lets the const lambda below shrink the list, and keeps what is left from
    // one step to the next.
    auto remaining = std::make_shared<std::vector<session::InferenceUsage>>(std::move(usages));
    replier->on_step = [remaining](const Session& s, const StepContext&) -> boost::asio::awaitable<AgentResult<std::optional<Step>>> {
      // An empty step means the operation has nothing to do. That is the case when the reports are
      // used up or when the last message is not the user's, as after its own final reply.
      if (remaining->empty() || s.conversation->back().role != zelvo_provider_types::Role::User)
        co_return std::optional<Step>{};
      Step step;
      // The order of effects matters: the reply comes first, its usage next, and a possible
      // "continue" last, so that the conversation again ends with a user message. With two reports
      // the first step adds "done" and "continue", the second just "done", and the loop then finds
      // nothing to do.
      step.effects.push_back(append(assistant_text("done")));
      step.effects.push_back(session::UsageWrite{remaining->front()});
      remaining->erase(remaining->begin());
      // Asks for more input so that the next usage report gets its own step.
      if (!remaining->empty()) step.effects.push_back(append(user_text("continue")));
      co_return step;
    };
    ReplyMachine machine({OperationEntry::plain(replier)}, {});
    StateMachineSession machine_session(store, id);
    TurnEvents turn;
    turn.ctx.span = span;
    auto result = run_async(machine_run_loop(machine_session, machine, turn.ctx, hooks));
    // Read before machine_session goes out of scope, and also when the loop failed, so the fixture
    // then holds whatever had been counted up to that point.
    last_usage = machine_session.usage();
    return result;
  }

  std::vector<HookEvent> hook_events() const {
    std::vector<HookEvent> out;
    for (const auto& c : hooks->seen) out.push_back(c.event);
    return out;
  }

  zelvo_provider_types::Usage last_usage;
};

session::InferenceUsage report(std::optional<std::int32_t> input, std::optional<std::int32_t> output,
                               std::optional<std::int32_t> total) {
  session::InferenceUsage u;
  u.model = "m";
  u.usage.input_tokens = input;
  u.usage.output_tokens = output;
  u.usage.total_tokens = total;
  return u;
}

TEST(TurnDriver, RunsSessionStartOnlyOnTheFirstTurnAndUserPromptSubmitOnEachFreshTurn) {
  DriverFixture f;
  f.add(user_text("first question"));
  // One report is enough for one reply, which leaves the question answered for the later turns of
  // this test.
  ASSERT_TRUE(f.run_turn({report(1, 1, 2)}));
  ASSERT_EQ(f.hook_events(), (std::vector<HookEvent>{HookEvent::SessionStart, HookEvent::UserPromptSubmit}));
  EXPECT_EQ(f.hooks->seen[0].working_dir, "/work/project");
  EXPECT_EQ(f.hooks->seen[1].message, "first question");

  f.hooks->seen.clear();
  f.add(user_text("second question"));
  ASSERT_TRUE(f.run_turn({report(1, 1, 2)}));
  EXPECT_EQ(f.hook_events(), std::vector<HookEvent>{HookEvent::UserPromptSubmit});

  // The user's question is already answered: the turn is a resumed one.
  f.hooks->seen.clear();
  ASSERT_TRUE(f.run_turn({}));
  EXPECT_TRUE(f.hooks->seen.empty());
}

TEST(TurnDriver, AnEntryHookMarkOnAnEarlierMessageSuppressesSessionStart) {
  DriverFixture f;
  auto marked = assistant_text("welcome");
  marked.metadata.user_visible = false;
  marked.metadata.operations.emplace();
  (*marked.metadata.operations)["entry_hook"] = nlohmann::ordered_json{{"session_start", true}};
  f.add(marked);
  auto no_text = zelvo_provider_types::new_user_message();
  zelvo_provider_types::ImageContent image;
  image.data = "aGk=";
  image.mime_type = "image/png";
  // The prompt holds an image and no text, so there is a fresh user message but nothing for
  // UserPromptSubmit to carry.
  no_text.content.emplace_back(image);
  f.add(no_text);
  ASSERT_TRUE(f.run_turn({}));
  EXPECT_TRUE(f.hooks->seen.empty());  // no SessionStart, and no prompt text to submit
}

TEST(TurnDriver, AccumulatesTheTurnsUsageAndRecordsItOnTheSpan) {
  DriverFixture f;
  f.add(user_text("hi"));
  auto span = std::make_shared<zelvo::tracing::Span>(
      "turn", std::initializer_list<std::string_view>{"gen_ai.agent.name", "gen_ai.usage.input_tokens",
                                                      "gen_ai.usage.output_tokens", "trace_input", "trace_output",
                                                      "gen_ai.output.messages"});
  // Message content is captured on the span under this setting. It is unset right after the run,
  // before any assertion can leave the test early, so later tests in the process do not inherit
  // it.
  platform::set_env("OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT", "True");
  auto result = f.run_turn({report(10, 5, std::nullopt), report(std::nullopt, std::nullopt, 30)}, span);
  platform::unset_env("OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT");
  ASSERT_THAT(result, HasValue());
  EXPECT_EQ(f.last_usage.input_tokens, 10);
  EXPECT_EQ(f.last_usage.output_tokens, 5);
  // The first report has no total, so 10 + 5 = 15 is derived; the second brings only a total of
  // 30, giving 45 while input and output stay at 10 and 5.
  EXPECT_EQ(f.last_usage.total_tokens, 45);
  EXPECT_EQ(span->attribute("gen_ai.agent.name"), nlohmann::ordered_json("zelvo"));
  EXPECT_EQ(span->attribute("gen_ai.usage.input_tokens"), nlohmann::ordered_json(10));
  // The input is the message that started the turn, not the "continue" added between the two
  // steps.
  EXPECT_EQ(span->attribute("trace_input"), nlohmann::ordered_json("hi"));
  EXPECT_EQ(span->attribute("trace_output"), nlohmann::ordered_json("done"));
  // The attribute is a string containing JSON text, not a JSON array, and lists one "done"
  // although two replies were made.
  EXPECT_EQ(span->attribute("gen_ai.output.messages"),
            nlohmann::ordered_json(R"([{"role":"assistant","content":"done","finish_reason":"stop"}])"));
}

TEST(TurnDriver, FailsWithoutAKickoffMessage) {
  DriverFixture f;
  f.add(assistant_text("only the agent spoke"));
  auto result = f.run_turn({});
  ASSERT_THAT(result, ErrorIs("state machine conversation has no kickoff message"));
}

TEST(TurnDriver, FailsForAnUnknownSession) {
  DriverFixture f;
  // The constructor has already created a real session, so the store itself works and just the
  // lookup of this id misses.
  f.id = "20990101_1";
  auto result = f.run_turn({});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("Session not found"), std::string::npos);
}

TEST(AccumulateUsage, AddsPresentCountsAndDerivesTheTotal) {
  using zelvo_provider_types::Usage;
  struct Case {
    Usage total;
    Usage add;
    Usage expected;
  };
  const auto u = [](std::optional<std::int32_t> in, std::optional<std::int32_t> out, std::optional<std::int32_t> tot) {
    Usage x;
    x.input_tokens = in;
    x.output_tokens = out;
    x.total_tokens = tot;
    return x;
  };
  // A count missing on both sides stays missing, yet counts as zero when a total is derived:
  // output 7 alone gives total 7 and no input. In the last row the input is already the largest
  // 32-bit value, so adding 1 leaves it there instead of wrapping. Its expected total is that same
  // maximum, not 1 + 1 = 2, because the counts already held enter the total even though no total
  // was stored with them.
  const std::vector<Case> cases{
      {u({}, {}, {}), u({}, {}, {}), u({}, {}, {})},
      {u({}, {}, {}), u(10, 5, {}), u(10, 5, 15)},
      {u(10, 5, 15), u({}, {}, 30), u(10, 5, 45)},
      {u({}, {}, {}), u({}, 7, {}), u({}, 7, 7)},
      {u({}, {}, {}), u(4, {}, {}), u(4, {}, 4)},
      {u(2147483647, 1, {}), u(1, 1, {}), u(2147483647, 2, 2147483647)},
  };
  for (const auto& c : cases) {
    // accumulate_usage changes its first argument in place, and the table row is const, so it
    // works on a copy.
    auto total = c.total;
    accumulate_usage(total, c.add);
    EXPECT_EQ(total, c.expected);
  }
}

}  // namespace
