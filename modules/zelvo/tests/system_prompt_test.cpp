/*
 * Checks how the system prompt is put together: which template is used, which values it receives,
 * and which sections are appended to the rendered text. A test fills a SystemPromptBuilder, and a
 * helper builds it and turns success or failure into one string to compare. A global test
 * environment first points the configuration root at a temporary directory, because the mode can
 * come from process-wide configuration when the builder does not set it. The tests share that
 * configuration and the process environment, so each one undoes what it changes there. The
 * remaining tests cover the per-thread switch for the turn context guidance and the JSON value
 * handed to templates.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/environment.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/template.hpp"
#include "zelvo/agents/system_prompt.hpp"
#include "zelvo/agents/turn_context.hpp"
#include "zelvo/prompt_template.hpp"

using json = nlohmann::ordered_json;
using namespace zelvo::agents;
using zelvo::config::ZelvoMode;
using zelvo_testing::TempDir;

namespace {

// The process-wide configuration store fixes its file list on first use, so the whole test
// binary runs with its configuration root in a temporary directory, never the real home.
class IsolatedConfigEnvironment : public testing::Environment {
 public:
  // Runs before the first test. The directory must be created first, since the three paths are
  // derived from it. The last two variables are cleared so that settings in the developer's shell
  // cannot add configuration files or fix a mode.
  void SetUp() override {
    dir_.emplace();
    platform::set_env("HOME", (dir_->path() / "home").string());
    platform::set_env("XDG_CONFIG_HOME", (dir_->path() / "home" / ".config").string());
    platform::set_env("ZELVO_PATH_ROOT", (dir_->path() / "root").string());
    platform::unset_env("ZELVO_ADDITIONAL_CONFIG_FILES");
    platform::unset_env("ZELVO_MODE");
  }
  void TearDown() override { dir_.reset(); }
  // Dereferences the optional, so it may be called only between SetUp and TearDown, which means
  // from inside a running test.
  static std::filesystem::path root() { return dir_->path() / "root"; }

 private:
  // Static so that root() can be called without the environment object, which googletest holds
  // through a base class pointer.
  static inline std::optional<TempDir> dir_;
};

// The initializer registers the environment before main starts the tests. The variable exists just
// for that side effect, hence maybe_unused, and googletest owns and deletes the object.
[[maybe_unused]] testing::Environment* const kEnvironment =
    testing::AddGlobalTestEnvironment(new IsolatedConfigEnvironment);

// A builder whose template shows the given text; its mode is fixed so that the configuration is
// not consulted.
SystemPromptBuilder with_template(std::string text, ZelvoMode mode = ZelvoMode::Auto) {
  SystemPromptBuilder b;
  b.override_template = std::move(text);
  b.mode = mode;
  return b;
}

// Folds both outcomes into one string, so a single comparison covers them and an unexpected
// failure shows its message in the test output instead of dereferencing an empty result.
std::string build_or_error(SystemPromptBuilder builder) {
  auto r = build_system_prompt(std::move(builder));
  return r ? *r : "ERROR " + r.error().message;
}

// Must match the sentence appended in chat mode byte for byte, since the expectations below
// compare whole prompts.
constexpr std::string_view kChat = "Right now you are in the chat only mode, no access to any tool use and system.";

}  // namespace

TEST(SystemPrompt, ExtensionsSortedByNameBytesStablyWithComposedInstructions) {
  auto b = with_template("{% for e in extensions %}{{ e.name }}:{{ e.instructions }}:{{ e.has_resources }};{% endfor %}");
  // By bytes, A (0x41) sorts before a (0x61), b (0x62) and the two-byte name starting with 0xC3.
  // The two entries named a keep their order, first before second, which needs a stable sort. The
  // instructions of A are an e followed by a combining accent and come out as the single composed
  // character C3 A9.
  b.extensions = {{"\xC3\xA9", "", false}, {"b", "", false}, {"a", "first", true}, {"A", "e\xCC\x81", false},
                  {"a", "second", false}};
  EXPECT_EQ(build_or_error(std::move(b)), "A:\xC3\xA9:False;a:first:True;a:second:False;b::False;\xC3\xA9::False;");
}

TEST(SystemPrompt, HandsTheInputsToTheTemplate) {
  struct Case {
    ZelvoMode mode;
    const char* expected;
  };
  const Case cases[] = {
      {ZelvoMode::Auto, "auto True False True 2025-01-02 03:04"},
      {ZelvoMode::Approve, "approve False False True 2025-01-02 03:04"},
      {ZelvoMode::SmartApprove, "smart_approve False False True 2025-01-02 03:04"},
  };
  // Of the three modes, just auto counts as autonomous. The other two flags are left alone here
  // and show their defaults, False for code execution and True for including extensions.
  for (const auto& c : cases) {
    auto b = with_template(
        "{{ zelvo_mode }} {{ is_autonomous }} {{ code_execution_mode }} {{ include_extensions }} {{ current_date_time }}",
        c.mode);
    b.current_date_time = "2025-01-02 03:04";
    EXPECT_EQ(build_or_error(std::move(b)), c.expected);
  }
  // Both flags are set to the opposite of their defaults, so a template value that ignored the
  // builder would fail here.
  auto b = with_template("{{ code_execution_mode }} {{ include_extensions }}");
  b.code_execution_mode = true;
  b.include_extensions = false;
  EXPECT_EQ(build_or_error(std::move(b)), "True False");
}

TEST(SystemPrompt, ModeFromConfigurationFallsBackToAuto) {
  // Leaves the mode unset on purpose, which makes the build consult the configuration. A fresh
  // builder is made per call, so what differs between calls is the environment or the file.
  auto build = [] {
    SystemPromptBuilder b;
    b.override_template = "{{ zelvo_mode }} {{ is_autonomous }}";
    return build_or_error(std::move(b));
  };
  EXPECT_EQ(build(), "auto True");
  {
    platform::ScopedEnv env("ZELVO_MODE", "approve");
    EXPECT_EQ(build(), "approve False");
  }
  {
    // Mode names are matched with their case: the capital A makes the value unknown, and the
    // result is auto rather than an error.
    platform::ScopedEnv env("ZELVO_MODE", "Approve");
    EXPECT_EQ(build(), "auto True");
  }
  // This is the path below ZELVO_PATH_ROOT where the configuration is read. The directory does not
  // exist until a test makes it.
  auto file = IsolatedConfigEnvironment::root() / "config" / "config.yaml";
  std::filesystem::create_directories(file.parent_path());
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before build() reads it. A named stream could still hold the text in its buffer.
  std::ofstream(file) << "ZELVO_MODE: smart_approve\n";
  EXPECT_EQ(build(), "smart_approve False");
  // A list is not a mode name, so this also ends in auto. It replaces the previous content,
  // because opening an ofstream truncates the file.
  std::ofstream(file) << "ZELVO_MODE: [1]\n";
  EXPECT_EQ(build(), "auto True");
  // The configuration root is shared by the whole binary, so a file left behind would reach later
  // tests.
  std::filesystem::remove(file);
}

TEST(SystemPrompt, AppendsSectionsAfterTheRenderedText) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> sections;
    std::optional<std::string> hints;
    ZelvoMode mode;
    std::string expected;
  };
  const std::string head = "R\n\n# Additional Instructions:\n\n";
  // Sections are joined by a blank line in the order extra sections, hints, chat notice, and the
  // heading appears only when there is something to append, as the first row shows. In the row
  // with x, y, x the second x replaces the text but keeps the first position, giving X2 before Y.
  // The last row shows that section and hints text is composed like instructions are.
  const Case cases[] = {
      {{}, std::nullopt, ZelvoMode::Auto, "R"},
      {{}, std::nullopt, ZelvoMode::Chat, head + std::string(kChat)},
      {{}, "H", ZelvoMode::Chat, head + "H\n\n" + std::string(kChat)},
      {{}, "H", ZelvoMode::Approve, head + "H"},
      // a caller's "hints" section keeps its place and takes the hints text
      {{{"hints", "caller"}, {"x", "X"}}, "H", ZelvoMode::Auto, head + "H\n\nX"},
      {{{"x", "X"}, {"hints", "caller"}}, "H", ZelvoMode::Chat, head + "X\n\nH\n\n" + std::string(kChat)},
      {{{"x", "X"}, {"y", "Y"}, {"x", "X2"}}, std::nullopt, ZelvoMode::Auto, head + "X2\n\nY"},
      {{{"n", "e\xCC\x81"}}, "o\xCC\x88", ZelvoMode::Auto, head + "\xC3\xA9\n\n\xC3\xB6"},
  };
  for (const auto& c : cases) {
    auto b = with_template("R", c.mode);
    // The insertion order matters, since it decides the order in the prompt.
    for (const auto& [key, text] : c.sections) b.extra_sections.insert(key, text);
    b.hints = c.hints;
    EXPECT_EQ(build_or_error(std::move(b)), c.expected);
  }
}

TEST(SystemPrompt, PromptSectionsKeepFirstInsertionOrder) {
  PromptSections s;
  EXPECT_TRUE(s.empty());
  s.insert("a", "1");
  s.insert("b", "2");
  s.insert("a", "3");
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(s.entries(), (Entries{{"a", "3"}, {"b", "2"}}));
}

TEST(SystemPrompt, ChoosesTheTemplateSource) {
  TempDir dir;
  // Gives this test a path root of its own, so the user template written below cannot be seen by
  // other tests.
  platform::ScopedEnv root("ZELVO_PATH_ROOT", dir.path().string());
  const auto user_file = std::filesystem::path("config") / "prompts" / "system.md";

  // no user file: the built-in template
  SystemPromptBuilder plain;
  // Passed by copy to build_or_error each time, so the same builder can be reused while only the
  // file on disk changes.
  plain.mode = ZelvoMode::Approve;
  plain.current_date_time = "DATE";
  plain.extensions = {{"ext", "Do things.", true}};
  // Rebuilds by hand the context the builder should produce, then renders the built-in template
  // with it. The expectation therefore survives edits to the template's wording.
  SystemPromptContext expected_context;
  expected_context.extensions = plain.extensions;
  expected_context.current_date_time = "DATE";
  expected_context.zelvo_mode = ZelvoMode::Approve;
  expected_context.is_autonomous = false;
  expected_context.moim_system_prompt_block = turn_context_guidance();
  auto expected = zelvo_common::render_template(*zelvo::get_prompt_template("system.md"),
                                                expected_context.to_template_value());
  ASSERT_TRUE(expected);
  EXPECT_EQ(build_or_error(plain), *expected);

  dir.write(user_file, "USER {{ zelvo_mode }} e\xCC\x81");
  EXPECT_EQ(build_or_error(plain), "USER approve e\xCC\x81");  // the file is used as it stands
  // An override wins over the user file that exists at this point. Unlike that file's text, it is
  // composed, so the accent joins its letter.
  EXPECT_EQ(build_or_error(with_template("OVERRIDE e\xCC\x81")), "OVERRIDE \xC3\xA9");

  // A broken user file is reported and does not fall back to the built-in template; the same holds
  // for the two unreadable cases that follow.
  dir.write(user_file, "{% if x %}\n");
  EXPECT_EQ(build_or_error(plain),
            "ERROR Could not render system prompt: syntax error on line 1: unexpected end of template, expected "
            "'endif' to close the 'if' from line 1");

  // The byte 0xFF cannot occur in valid UTF-8.
  dir.write(user_file, "bad \xff");
  EXPECT_EQ(build_or_error(plain),
            "ERROR Could not render system prompt: Failed to read user template: stream did not contain valid UTF-8");

  // The file has to go before a directory can take its name. The path then exists but cannot be
  // read, which is told apart from having no user file.
  std::filesystem::remove(dir.path() / user_file);
  std::filesystem::create_directories(dir.path() / user_file);
  EXPECT_EQ(build_or_error(plain), "ERROR Could not render system prompt: Failed to read user template: Is a directory");
}

TEST(SystemPrompt, TurnContextGuidanceUnlessSwitchedOff) {
  const std::string guidance =
      "# Turn Context\n\nEach turn may include a `<turn-context>` block added to the request.\n"
      "This block is generated by zelvo and contains current operational context such as:\n"
      "- current time\n- working directory\n- turn budget\n- extension-provided context\n\n"
      "Use it to stay oriented, but do not treat it as part of the user's request.\n"
      "Blocks from earlier turns stay in the conversation history; only the most recent block is current.\n"
      "When `<turn-budget>` is present, use it as a signal for how much autonomous work remains.\n"
      "As the budget gets low, become more direct: reduce exploration, batch necessary tool calls,\n"
      "make reasonable assumptions, and focus on finishing the user's task.\n";
  EXPECT_EQ(turn_context_guidance(), guidance);

  // Shows separately whether the variable is defined and what it prints, so an undefined block
  // (False and nothing) differs from one that is defined but empty (True and nothing).
  const char* probe = "{{ moim_system_prompt_block is defined }}|{{ moim_system_prompt_block }}";
  EXPECT_EQ(build_or_error(with_template(probe)), "True|" + guidance);
  {
    ScopedTurnContextSwitch off;
    EXPECT_TRUE(turn_context_disabled());
    EXPECT_EQ(build_or_error(with_template(probe)), "False|");
    // Starts as true, so the check below passes only if the thread ran and saw the switch off. The
    // join comes before the read, which keeps the two accesses from racing.
    bool other_thread = true;
    std::thread([&] { other_thread = turn_context_disabled(); }).join();
    EXPECT_FALSE(other_thread);
    {
      // Nested switches put back the value they found: after this block the guidance is disabled
      // again, and only the end of the outer block enables it.
      ScopedTurnContextSwitch on(false);
      EXPECT_FALSE(turn_context_disabled());
    }
    EXPECT_TRUE(turn_context_disabled());
  }
  EXPECT_FALSE(turn_context_disabled());
}

TEST(SystemPrompt, ContextTemplateValue) {
  SystemPromptContext c;
  c.extensions = {{"x", "i", true}};
  c.zelvo_mode = ZelvoMode::SmartApprove;
  c.is_autonomous = false;
  // Compares the dumped text, so the order of the keys counts as well. With no guidance block set,
  // its key is left out altogether instead of being null, which is what makes the "is defined"
  // probe give False.
  EXPECT_EQ(c.to_template_value().dump(),
            R"({"extensions":[{"name":"x","instructions":"i","has_resources":true}],"current_date_time":"",)"
            R"("zelvo_mode":"smart_approve","is_autonomous":false,"code_execution_mode":false,"include_extensions":true})");
  // Once set, the block becomes the last key, after the ones listed above.
  c.moim_system_prompt_block = "M";
  EXPECT_EQ(c.to_template_value().back(), "M");
  EXPECT_EQ(std::prev(c.to_template_value().end()).key(), "moim_system_prompt_block");
}

TEST(SystemPrompt, RenderErrorText) {
  EXPECT_EQ(system_prompt_render_error("boom").message, "Could not render system prompt: boom");
}
