/*
 * Checks the built-in prompt templates: which ones exist, how they are looked up, and that the
 * system prompt renders as intended. The first test pins names, order and descriptions, along with
 * some details of the texts. The second parses system.md once and renders that one parsed template
 * with many contexts, counting section headings to see that each switch affects its own part.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "testing/expected_matchers.hpp"
#include "zelvo-common/template.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo/agents/system_prompt.hpp"
#include "zelvo/prompt_template.hpp"

using json = nlohmann::ordered_json;
using zelvo::agents::ExtensionInfo;
using zelvo::agents::SystemPromptContext;
using zelvo::config::ZelvoMode;
using zelvo_testing::HasValue;

// The order of the list is part of the check, since the entries are compared by index.
TEST(PromptTemplates, LooksUpBuiltInsByExactName) {
  auto all = zelvo::prompt_templates();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].name, "system.md");
  EXPECT_EQ(all[0].description, "Main system prompt that defines zelvo's personality and behavior");
  EXPECT_EQ(all[1].name, "compaction.md");
  EXPECT_EQ(all[1].description, "Prompt for summarizing conversation history when context limits are reached");
  EXPECT_EQ(all[2].name, "compaction_summary.md");
  EXPECT_EQ(all[2].description, "Renders the structured compaction output into the post-compaction context");
  EXPECT_EQ(all[3].name, "permission_judge.md");
  EXPECT_EQ(all[3].description, "Prompt for analyzing tool operations for read-only detection");
  EXPECT_EQ(all[4].name, "session_name.md");
  EXPECT_EQ(all[4].description, "System prompt for generating short session names from conversation history");
  for (const auto& t : all) {
    auto found = zelvo::get_prompt_template(t.name);
    ASSERT_TRUE(found) << t.name;
    // Equal data pointers show that the lookup returns a view of the same stored text, not a copy.
    EXPECT_EQ(found->data(), t.text.data());
  }
  EXPECT_EQ(zelvo::get_prompt_template("compaction.md")->size(), 2881u);
  // The naming prompt's lines end with a carriage return and a line feed, its last one included.
  const auto naming = std::string(*zelvo::get_prompt_template("session_name.md"));
  EXPECT_TRUE(naming.starts_with("Generate a short title (four words or less) for this conversation.\r\n\r\n"));
  EXPECT_TRUE(naming.ends_with("Tokyo weather\r\n"));
  // If the line endings were converted to plain line feeds, the carriage returns would vanish and
  // these counts would differ.
  EXPECT_EQ(std::ranges::count(naming, '\n'), std::ranges::count(naming, '\r'));
  auto system = zelvo::get_prompt_template("system.md");
  ASSERT_TRUE(system);
  EXPECT_EQ(system->data(), all[0].text.data());
  EXPECT_FALSE(system->empty());
  // A name in other case, one without its file extension and an empty one must all fail.
  EXPECT_FALSE(zelvo::get_prompt_template("System.md"));
  EXPECT_FALSE(zelvo::get_prompt_template("system"));
  EXPECT_FALSE(zelvo::get_prompt_template(""));
}

// The built-in system prompt must render for every combination of the values it reads and show
// each of them where it should.
TEST(PromptTemplates, BuiltInSystemPromptUsesItsContext) {
  auto text = zelvo::get_prompt_template("system.md");
  ASSERT_TRUE(text);
  ASSERT_TRUE(zelvo_common::is_valid_utf8(*text));
  auto parsed = zelvo_common::Template::parse(*text);
  ASSERT_THAT(parsed, HasValue());

  SystemPromptContext context;
  context.current_date_time = "2025-03-04 05:06:07";
  // The two extensions exercise different branches: developer has instructions and offers no
  // resources, while notes offers resources and has empty instructions.
  context.extensions = {{"developer", "Use the shell.\n", false}, {"notes", "", true}};
  context.moim_system_prompt_block = zelvo::agents::turn_context_guidance();
  // Moves on by one character after a hit, so overlapping matches count: a run of four newlines
  // holds three in a row twice. Comparing counts also catches a section rendered twice, which a
  // plain search would miss.
  auto count = [](const std::string& s, std::string_view what) {
    std::size_t n = 0;
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };

  // Four modes and three switches give 4 x 2 x 2 x 2 = 32 renderings.
  for (auto mode : {ZelvoMode::Auto, ZelvoMode::Approve, ZelvoMode::SmartApprove, ZelvoMode::Chat}) {
    for (bool include : {false, true}) {
      for (bool code : {false, true}) {
        for (bool moim : {false, true}) {
          SystemPromptContext c = context;
          c.zelvo_mode = mode;
          // Derived from the mode, so the loop doesn't produce contradictory contexts such as an
          // autonomous Chat.
          c.is_autonomous = mode == ZelvoMode::Auto;
          c.include_extensions = include;
          c.code_execution_mode = code;
          if (!moim) c.moim_system_prompt_block.reset();
          auto out = parsed->render(c.to_template_value());
          ASSERT_THAT(out, HasValue());
          // Adds the whole rendered prompt to a failure message, as a wrong count alone doesn't
          // show what went wrong.
          SCOPED_TRACE(*out);
          EXPECT_NE(out->find("The current date and time is 2025-03-04 05:06:07."), std::string::npos);
          // Chat mode has no approval section; the other three modes show it once.
          EXPECT_EQ(count(*out, "# Tool approval"), mode == ZelvoMode::Chat ? 0u : 1u);
          EXPECT_EQ(count(*out, "# Code execution"), code ? 1u : 0u);
          EXPECT_EQ(count(*out, "## developer\n\n### Instructions\n\nUse the shell.\n"), include ? 1u : 0u);
          EXPECT_EQ(count(*out, "## notes\n\nnotes offers resources"), include ? 1u : 0u);
          // Counted over the whole text, this shows that developer isn't given the resources line
          // as well.
          EXPECT_EQ(count(*out, "offers resources"), include ? 1u : 0u);
          EXPECT_EQ(count(*out, "`<turn-context>`"), moim ? 1u : 0u);
          // Sections that are switched off must not leave gaps: three newlines in a row would mean
          // two blank lines together.
          EXPECT_EQ(count(*out, "\n\n\n"), 0u);
          EXPECT_NE(out->back(), '\n');
        }
      }
    }
  }

  // With the list emptied, the template must say that no extensions are active.
  context.extensions.clear();
  auto none = parsed->render(context.to_template_value());
  ASSERT_TRUE(none);
  EXPECT_NE(none->find("Extensions give you tools and context. None are active"), std::string::npos);
}
