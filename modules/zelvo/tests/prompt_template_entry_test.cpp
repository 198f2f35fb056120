#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/prompt_template.hpp"
#include "zelvo/prompt_template_entry.hpp"

using zelvo::PromptTemplateEntry;
using zelvo::prompt_template_entry;
using zelvo_testing::TempDir;

namespace {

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
  for (auto make : {+[](const TempDir& d) { d.write("config/prompts/system.md", "caf\xe9"); },
                    +[](const TempDir& d) { std::filesystem::create_directories(d.path() / "config/prompts/system.md"); }}) {
    std::filesystem::remove_all(env.dir.path() / "config");
    make(env.dir);
    auto entry = prompt_template_entry("system.md");
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->user_content);
    EXPECT_FALSE(entry->is_customized);
  }
}

TEST(PromptTemplateEntry, NoEntryWithoutAnExactBuiltInName) {
  ConfigRoot env;
  // compaction.md is a catalogue name whose built-in text this program does not carry yet. An
  // override file of the name makes no difference.
  for (const char* name : {"System.md", "SYSTEM.MD", "system", "compaction.md", "unknown.md"}) {
    env.dir.write(std::filesystem::path("config/prompts") / name, "user text");
    EXPECT_FALSE(prompt_template_entry(name)) << name;
  }
  EXPECT_FALSE(prompt_template_entry(""));
}
