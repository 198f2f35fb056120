/*
 * Checks how a prompt template's built-in text and a user's copy under config/prompts work
 * together. The entry lookup describes a built-in along with a usable override, whereas loading
 * returns the one text to use and prefers the user's copy. User files are found through an
 * environment variable, so each test creates a ConfigRoot first and writes its files beneath it.
 */
#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/prompt_template.hpp"
#include "zelvo/prompt_template_entry.hpp"

using zelvo::PromptTemplateEntry;
using zelvo::prompt_template_entry;
using zelvo_testing::TempDir;

namespace {

// Points ZELVO_PATH_ROOT at a temporary directory, so a developer's own prompts don't affect the
// tests. Member order matters: root's initialiser reads dir, and root is destroyed before the
// directory it names.
struct ConfigRoot {
  TempDir dir;
  platform::ScopedEnv root{"ZELVO_PATH_ROOT", dir.path().string()};
};

}  // namespace

TEST(PromptTemplateEntry, BuiltInOnly) {
  ConfigRoot env;
  auto entry = prompt_template_entry("system.md");
  ASSERT_TRUE(entry);
  const std::string builtin(*zelvo::get_prompt_template("system.md"));
  EXPECT_EQ(*entry, (PromptTemplateEntry{"system.md", "Main system prompt that defines zelvo's personality and behavior",
                                         builtin, std::nullopt, false}));
  // Without an override the userContent key is left out, not written as null.
  nlohmann::ordered_json expected = {{"name", "system.md"},
                                     {"description", "Main system prompt that defines zelvo's personality and behavior"},
                                     {"defaultContent", builtin},
                                     {"isCustomized", false}};
  EXPECT_EQ(zelvo_common::to_json_value(*entry), expected);
}

TEST(PromptTemplateEntry, UserOverride) {
  ConfigRoot env;
  env.dir.write("config/prompts/system.md", "You are terse.\n");
  auto entry = prompt_template_entry("system.md");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->user_content, "You are terse.\n");
  EXPECT_TRUE(entry->is_customized);
  EXPECT_EQ(zelvo_common::to_compact_json(PromptTemplateEntry{"a.md", "d", "x", "y", true}),
            R"({"name":"a.md","description":"d","defaultContent":"x","userContent":"y","isCustomized":true})");
}

TEST(PromptTemplateEntry, OverrideThatIsNotTextIsIgnored) {
  ConfigRoot env;
  // One case is a lone 0xE9 byte after "caf", which isn't valid UTF-8; the other puts a directory
  // where the file should be. The unary plus turns both lambdas into the same function pointer
  // type, which the braced list needs.
  for (auto make : {+[](const TempDir& d) { d.write("config/prompts/system.md", "caf\xe9"); },
                    +[](const TempDir& d) { std::filesystem::create_directories(d.path() / "config/prompts/system.md"); }}) {
    // Both cases use the same path, so the first one's file has to go before a directory can take
    // its place.
    std::filesystem::remove_all(env.dir.path() / "config");
    make(env.dir);
    auto entry = prompt_template_entry("system.md");
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->user_content);
    EXPECT_FALSE(entry->is_customized);
  }
}

// Names are matched exactly, including case, and a user file can't create an entry.
// load_prompt_template differs: it does return a user file that has no built-in.
TEST(PromptTemplateEntry, NoEntryWithoutAnExactBuiltInName) {
  ConfigRoot env;
  // An override file of the name makes no difference.
  for (const char* name : {"System.md", "SYSTEM.MD", "system", "Compaction.md", "unknown.md"}) {
    env.dir.write(std::filesystem::path("config/prompts") / name, "user text");
    EXPECT_FALSE(prompt_template_entry(name)) << name;
  }
  EXPECT_FALSE(prompt_template_entry(""));
}

TEST(PromptTemplateEntry, CompactionPromptsAreListed) {
  ConfigRoot env;
  // Overriding the summary alone shows that a similar name doesn't mark compaction.md as
  // customised. The placeholder comes back unrendered.
  env.dir.write("config/prompts/compaction_summary.md", "{{ user_intent }}");
  auto prompt = prompt_template_entry("compaction.md");
  ASSERT_TRUE(prompt);
  EXPECT_FALSE(prompt->is_customized);
  EXPECT_EQ(prompt->default_content, *zelvo::get_prompt_template("compaction.md"));
  auto summary = prompt_template_entry("compaction_summary.md");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->user_content, "{{ user_intent }}");
}

TEST(LoadPromptTemplate, UserCopyThenBuiltIn) {
  ConfigRoot env;
  auto builtin = zelvo::load_prompt_template("compaction.md");
  ASSERT_TRUE(builtin) << builtin.error();
  EXPECT_EQ(*builtin, *zelvo::get_prompt_template("compaction.md"));

  env.dir.write("config/prompts/compaction.md", "Summarise: {{ messages }}");
  EXPECT_EQ(zelvo::load_prompt_template("compaction.md"), "Summarise: {{ messages }}");

  // A user file with no built-in of its name is still the answer.
  env.dir.write("config/prompts/mine.md", "own");
  EXPECT_EQ(zelvo::load_prompt_template("mine.md"), "own");

  auto missing = zelvo::load_prompt_template("nothing.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Built-in template 'nothing.md' not found");

  // A directory in place of the file is an error here, although this name has a built-in. The
  // entry lookup ignores the same kind of override.
  std::filesystem::create_directories(env.dir.path() / "config/prompts/compaction_summary.md");
  auto unreadable = zelvo::load_prompt_template("compaction_summary.md");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("Failed to read user template: ")) << unreadable.error();
}
