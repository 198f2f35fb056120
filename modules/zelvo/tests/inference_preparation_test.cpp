/*
 * Checks what goes into a model request: which tools are offered and in what order, the
 * turn-context message, the system prompt, and the session reload and lease renewal done
 * beforehand. Free functions are tested directly; the PreparationTest fixture drives
 * AgentInferencePreparation through run_async with hand-built sessions and conversations. The
 * fixture shares its slot and chain with the preparation object, so a test can place an extension
 * lease in the slot before a call and read the permission inspector after it. The last two tests
 * build their own objects, one on a session store in a temporary directory and one with the
 * default preparation.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <ctime>

#include "platform/environment.hpp"
#include "testing/core/machine_test_support.hpp"
#include "testing/core/model_call_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/agents/extension_manager.hpp"
#include "zelvo/agents/model_call/inference_preparation.hpp"
#include "zelvo/agents/state_machine/tool_confirmation.hpp"
#include "zelvo/agents/turn_context.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/security/security_inspectors.hpp"
#include "zelvo/session/messages.hpp"

using namespace zelvo::agents;
using namespace zelvo::agents::test_support;
namespace session = zelvo::session;

namespace {

ToolDefinition tool(std::string name, std::optional<Json> meta = std::nullopt) {
  ToolDefinition t;
  t.name = std::move(name);
  t.meta = std::move(meta);
  return t;
}

std::vector<std::string> names(const std::vector<ToolDefinition>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// Sets the local time zone for the guard's lifetime.
class ScopedZone {
 public:
  // tzset() makes the C library read TZ again; changing the variable alone need not affect later
  // local-time conversions.
  explicit ScopedZone(const char* zone) { env_.emplace("TZ", zone); tzset(); }
  ~ScopedZone() {
    // The override has to end before tzset() runs. Left to member destruction, which comes after
    // this body, tzset() would still read the test's zone. That is why env_ is an optional.
    env_.reset();
    tzset();
  }

 private:
  std::optional<platform::ScopedEnv> env_;
};

constexpr std::int64_t kKickoff = 1714551451;  // 2024-05-01 08:17:31 UTC

TEST(ModelCallTools, CodeModeVisibilityAndOrder) {
  zelvo::config::PlatformExtensionInfo direct;
  direct.name = "Direct Tools Ext";
  direct.key = zelvo::config::name_to_key(direct.name);
  direct.bare_tool_names = true;
  zelvo::config::PlatformExtensionRegistry::global().add(direct);

  // The input is unsorted on purpose. "hidden" is visible to the app only, so neither list below
  // has it, while "shown" names the model too.
  const std::vector<ToolDefinition> tools{
      tool("b"),
      tool("recipe__final_output"),
      tool("a", Json{{"zelvo_extension", "Direct Tools Ext"}}),
      tool("B", Json{{"ui", {{"resourceUri", "ui://app"}}}}),
      tool("hidden", Json{{"ui", {{"visibility", Json::array({"app"})}}}}),
      tool("shown", Json{{"ui", {{"visibility", Json::array({"app", "model"})}}}}),
      tool("marked_final", Json{{"zelvo_extension", "other"}}),
  };
  // Sorting is by byte value, so "B" (66) comes before "a" (97); a case-insensitive sort would
  // give a different list.
  EXPECT_EQ(names(model_call_tools(tools, false)),
            (std::vector<std::string>{"B", "a", "b", "marked_final", "recipe__final_output", "shown"}));
  // Three tools survive code mode, each for its own reason: "B" has a UI resource, "a" belongs to
  // the extension registered above with bare tool names, and recipe__final_output is known by its
  // name. The plain "b" and "shown" drop out, as does "marked_final", whose extension is not
  // registered here.
  EXPECT_EQ(names(model_call_tools(tools, true)), (std::vector<std::string>{"B", "a", "recipe__final_output"}));

  // The final-output name counts only without an extension mark: the same name marked as coming
  // from "recipe" is not offered.
  auto marked = tool("recipe__final_output", Json{{"zelvo_extension", "recipe"}});
  EXPECT_FALSE(offered_in_code_mode(marked));
  // A resourceUri that is a number rather than a string does not count as a UI resource.
  EXPECT_FALSE(offered_in_code_mode(tool("app", Json{{"ui", {{"resourceUri", 5}}}})));
}

TEST(TurnContextMessage, LocalMinuteEscapedDirectoryAndNotes) {
  // POSIX zone strings count the offset westward, so "-02:30" means two and a half hours ahead of
  // UTC: 08:17 UTC becomes 10:47 local time.
  ScopedZone zone("XYZ-02:30");
  const auto built =
      build_turn_context_message("/work/a<b&c>", kKickoff, {"budget: 3 turns", "  ", "<note> & more"}, 32000, true);
  ASSERT_TRUE(built.has_value());
  const auto& m = *built;
  // Seconds are cut to 00, so the text changes at most once a minute. The directory is escaped,
  // the notes are copied as they are, and the blank note leaves no trace.
  EXPECT_EQ(pt::concat_text(m),
            "<turn-context>\n<current-time>2024-05-01 10:47:00 +02:30</current-time>\n"
            "<working-directory>/work/a&lt;b&amp;c&gt;</working-directory>\n\nbudget: 3 turns\n\n<note> & more\n"
            "</turn-context>");
  EXPECT_EQ(m.role, pt::Role::User);
  EXPECT_FALSE(m.metadata.user_visible);
  EXPECT_TRUE(m.metadata.agent_visible);
  EXPECT_TRUE(m.metadata.turn_context);
  // The system prompt's time ignores the local zone, still set here, and is cut to the hour:
  // 08:17:31 becomes 08:00 UTC.
  EXPECT_EQ(system_prompt_hour(std::chrono::system_clock::from_time_t(kKickoff)), "2024-05-01 08:00 +00:00");

  // Small contexts carry no block; the limit itself does. Without context texts: four lines.
  EXPECT_FALSE(build_turn_context_message("/w", kKickoff, {}, 31999, true).has_value());
  // With the last argument false, a context of 31999 does not suppress the message.
  EXPECT_TRUE(build_turn_context_message("/w", kKickoff, {}, 31999, false).has_value());
  const auto plain = build_turn_context_message("/w", kKickoff, {}, 32000, true);
  ASSERT_TRUE(plain.has_value());
  // Three newlines separate the opening tag, time, directory and closing tag, so neither a blank
  // line nor a trailing newline is left when there are no notes.
  EXPECT_EQ(std::ranges::count(pt::concat_text(*plain), '\n'), 3);
  {
    // 128000 is far above the limit, so only the switch can be what suppresses the message.
    ScopedTurnContextSwitch off;
    EXPECT_FALSE(build_turn_context_message("/w", kKickoff, {}, 128000, true).has_value());
  }
  EXPECT_EQ(turn_context_element("a", "x<&>"), "<a>x&lt;&amp;&gt;</a>");
}

// Holds the slot and chain that preparation() hands to each object it builds, so state written
// through one of them can be seen from the test body.
class PreparationTest : public ::testing::Test {
 protected:
  std::shared_ptr<ToolConfirmationEntry> slot = std::make_shared<ToolConfirmationEntry>();
  std::shared_ptr<ToolInspectionChain> chain =
      new_tool_inspection_chain(zelvo::security::security_inspectors(), nullptr);

  AgentInferencePreparation preparation(std::size_t limit = 128000) {
    AgentInferencePreparation::Options options;
    // Store and manager are null: these tests only call prepare_request, and prepare_session is
    // tested further down with real ones.
    options.lease = OperationLeaseSource{nullptr, nullptr, slot};
    options.inspectors = chain;
    options.model_context_limit = limit;
    return AgentInferencePreparation(std::move(options));
  }

  Session session_in(std::string dir) {
    Session s;
    s.id = "s1";
    s.working_dir = std::move(dir);
    return s;
  }

  // The fixed creation time keeps the message independent of when the test runs.
  Conversation kicked_off() {
    auto kickoff = user_text("hello");
    kickoff.created = kKickoff;
    return {kickoff};
  }

  // A failure is recorded and an empty request returned, so the test carries on. Tests that expect
  // an error call run_async themselves.
  ModelRequest prepare(AgentInferencePreparation& p, const Session& s, const Conversation& c, ModelCallContext ctx) {
    auto r = run_async(p.prepare_request(s, c, ctx));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? std::move(*r) : ModelRequest{};
  }
};

TEST_F(PreparationTest, TurnContextIsAddedWhenItChanges) {
  auto p = preparation();
  auto conversation = kicked_off();
  ModelCallContext ctx;
  ctx.turn_notes = {"note one"};
  auto first = prepare(p, session_in("/w"), conversation, ctx);
  ASSERT_EQ(first.extra_messages.size(), 1u);
  EXPECT_NE(pt::concat_text(first.extra_messages[0]).find("note one"), std::string::npos);

  // stored with the reply, it makes the next identical one unnecessary
  conversation.push_back(first.extra_messages[0]);
  conversation.push_back(assistant_text("working"));
  conversation.push_back(user_text("tool output"));
  // This user-role message is hidden from the user, like a tool result, and the context stored
  // before it must still be found.
  conversation.back().metadata.user_visible = false;
  EXPECT_TRUE(prepare(p, session_in("/w"), conversation, ctx).extra_messages.empty());
  ctx.turn_notes = {"note two"};
  EXPECT_EQ(prepare(p, session_in("/w"), conversation, ctx).extra_messages.size(), 1u);
  // The stored note is put back so that the directory is the only difference in the last check.
  ctx.turn_notes = {"note one"};
  EXPECT_EQ(prepare(p, session_in("/elsewhere"), conversation, ctx).extra_messages.size(), 1u);
}

TEST_F(PreparationTest, TurnContextLeftOutForSmallModelsAndWhenSwitchedOff) {
  auto small = preparation(31999);
  EXPECT_TRUE(prepare(small, session_in("/w"), kicked_off(), {}).extra_messages.empty());
  auto big = preparation(32000);
  EXPECT_EQ(prepare(big, session_in("/w"), kicked_off(), {}).extra_messages.size(), 1u);
  // The same object has just added a context, so the switch must take effect per request and not
  // only at construction.
  ScopedTurnContextSwitch off;
  EXPECT_TRUE(prepare(big, session_in("/w"), kicked_off(), {}).extra_messages.empty());
}

TEST_F(PreparationTest, SystemPromptAndTools) {
  auto p = preparation();
  auto s = session_in("/w");
  s.system_prompt_override = "Custom prompt at {{ current_date_time }}";
  ModelCallContext ctx;
  ctx.system_prompt_sections = {{"first", "Section one."}, {"second", "Section two."}};
  ctx.tools = {tool("b"), tool("a")};
  const auto request = prepare(p, s, kicked_off(), ctx);
  EXPECT_TRUE(request.system_prompt.starts_with("Custom prompt at ")) << request.system_prompt;
  // The match starts at the end of the rendered time and runs through both sections, which pins
  // the heading and blank lines without depending on the date or hour.
  EXPECT_NE(request.system_prompt.find(" +00:00\n\n# Additional Instructions:\n\nSection one.\n\nSection two."),
            std::string::npos)
      << request.system_prompt;
  EXPECT_EQ(names(request.tools), (std::vector<std::string>{"a", "b"}));

  // A template that cannot be rendered fails the whole request; the raw text is not sent in its
  // place.
  s.system_prompt_override = "{% if %}";
  const auto broken = run_async(p.prepare_request(s, kicked_off(), ctx));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message.starts_with("Could not render system prompt: ")) << broken.error().message;
}

TEST_F(PreparationTest, TheHintFilesOfTheWorkingDirectoryJoinTheSystemPrompt) {
  zelvo_testing::TempDir dir;
  platform::ScopedEnv root("ZELVO_PATH_ROOT", (dir.path() / "home").string());
  dir.write("project/.git/HEAD", "ref: refs/heads/main\n");
  // The @style.md reference is expected to be replaced by that file's content, framed by marker
  // lines.
  dir.write("project/AGENTS.md", "Use tabs. See @style.md");
  dir.write("project/style.md", "Short lines.");
  auto p = preparation();
  auto s = session_in((dir.path() / "project").string());
  s.system_prompt_override = "Base";
  ModelCallContext ctx;
  ctx.system_prompt_sections = {{"first", "Section one."}};
  const std::string head =
      "\n\n# Additional Instructions:\n\nSection one.\n\n### Project Hints\nThese are hints for working on the "
      "project in this directory.\n";
  auto request = prepare(p, s, kicked_off(), ctx);
  // ends_with also pins the order: base prompt, sections, then hints, with nothing after them.
  EXPECT_TRUE(request.system_prompt.ends_with(
      head + "Use tabs. See --- Content from style.md ---\nShort lines.\n--- End of style.md ---"))
      << request.system_prompt;
  // The files are read again for every request: an edit counts on the next one.
  dir.write("project/AGENTS.md", "Use spaces.");
  request = prepare(p, s, kicked_off(), ctx);
  EXPECT_TRUE(request.system_prompt.ends_with(head + "Use spaces.")) << request.system_prompt;
}

TEST_F(PreparationTest, CodeModeFromTheLeaseAndReadOnlyToolsInSmartApprove) {
  // Code mode is not an option of the preparation object; it follows from the lease in the slot
  // holding the code_execution extension. The entry needs no client for that, hence the nullptr.
  auto code = std::make_shared<ExtensionEntry>(ExtensionEntry{
      "code_execution", "code_execution",
      zelvo::config::ExtensionConfig(zelvo::config::ExtensionConfig::Builtin{.name = "code_execution"}), nullptr, {}});
  slot->set_extension_lease(std::make_shared<ExtensionLease>("s1", std::nullopt,
                                                             std::vector<std::shared_ptr<const ExtensionEntry>>{code}));
  ToolDefinition reader = tool("developer__read");
  reader.annotations = pt::mcp::ToolAnnotations{};
  reader.annotations->read_only_hint = true;
  ModelCallContext ctx;
  ctx.tools = {reader, tool("recipe__final_output")};

  auto p = preparation();
  auto s = session_in("/w");
  EXPECT_EQ(names(prepare(p, s, kicked_off(), ctx).tools), std::vector<std::string>{"recipe__final_output"});
  // This has to be checked before the mode changes, since the chain is shared by both calls. The
  // first prepare, without SmartApprove, must not have recorded the tool.
  EXPECT_FALSE(chain->permission_inspector()->is_read_only_tool("developer__read"));
  s.zelvo_mode = zelvo::config::ZelvoMode::SmartApprove;
  prepare(p, s, kicked_off(), ctx);
  // The hint is recorded from the tools passed in, even though code mode leaves this one out of
  // the request.
  EXPECT_TRUE(chain->permission_inspector()->is_read_only_tool("developer__read"));
}

TEST(AgentPreparationSession, ReloadsTheSessionAndRenewsTheLease) {
  TempDir dir;
  auto store = std::make_shared<session::SessionStore>(dir.path());
  const auto created = created_session(*store);
  ASSERT_TRUE(run_async(session::add_message(*store, created.id, user_text("hi"))));
  // Every attempt to create a client fails, so the successful calls below cannot depend on a
  // running extension.
  auto manager = std::make_shared<ExtensionManager>(
      [](const zelvo::config::ExtensionConfig& c)
          -> boost::asio::awaitable<std::expected<std::shared_ptr<zelvo_mcp::ExtensionClient>, std::string>> {
        co_return std::unexpected("no extension " + c.name());
      });
  auto slot = std::make_shared<ToolConfirmationEntry>();
  AgentInferencePreparation::Options options;
  options.lease = OperationLeaseSource{store, manager, slot};
  AgentInferencePreparation p(std::move(options));

  Session snapshot = created;
  auto without = run_async(p.prepare_session(snapshot));
  ASSERT_TRUE(without.has_value()) << without.error().message;
  // The result has two layers: the outer one tells failure from success, the inner one whether a
  // reloaded session came back.
  ASSERT_TRUE(without->has_value());
  EXPECT_FALSE((*without)->conversation.has_value());
  ASSERT_NE(slot->extension_lease(), nullptr);
  EXPECT_EQ(slot->extension_lease()->session_id(), created.id);

  // An empty but present conversation asks for the messages to be loaded. The one message expected
  // below is the stored "hi", which the snapshot itself does not hold.
  snapshot.conversation = Conversation{};
  auto with = run_async(p.prepare_session(snapshot));
  ASSERT_TRUE(with.has_value());
  ASSERT_TRUE((*with)->conversation.has_value());
  EXPECT_EQ((*with)->conversation->size(), 1u);

  snapshot.id = "missing";
  auto missing = run_async(p.prepare_session(snapshot));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("Session not found"), std::string::npos) << missing.error().message;
}

// The default preparation joins sections with a blank line and adds no heading, keeps the tools in
// the order given (z before a), and ignores turn notes. Its prepare_session succeeds with no
// session to swap in.
TEST(DefaultPreparation, SectionsJoinedToolsUnchanged) {
  DefaultInferencePreparation p;
  ModelCallContext ctx;
  ctx.system_prompt_sections = {{"k1", "one"}, {"k2", "two"}};
  ctx.tools = {tool("z"), tool("a")};
  ctx.turn_notes = {"ignored"};
  const auto r = run_async(p.prepare_request(Session{}, {}, ctx));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->system_prompt, "one\n\ntwo");
  EXPECT_EQ(names(r->tools), (std::vector<std::string>{"z", "a"}));
  EXPECT_TRUE(r->extra_messages.empty());
  EXPECT_FALSE(run_async(p.prepare_session(Session{}))->has_value());
}

}  // namespace
