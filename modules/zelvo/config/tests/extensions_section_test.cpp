/*
 * Exercises the `extensions` section of the YAML config: reading it into typed entries, saving,
 * removing and switching entries, syncing it with platform definitions, and merging it across
 * files. Tests that touch disk write YAML into a temporary directory, act through a Config built
 * on that path, and mostly parse the file again, so they judge what was stored and not what is
 * held in memory. The typed reading drops entries it cannot use while the raw tree still holds
 * them, so several tests compare both forms. The last test forks, because the loaders use a
 * registry shared by the whole process.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/extensions_section.hpp"
#include "zelvo/config/tests/section_test_support.hpp"

using namespace zelvo::config;
using namespace zelvo::config::test_support;
using zelvo_testing::TempDir;
using zelvo_common::YamlNode;
using Builtin = ExtensionConfig::Builtin;
using Platform = ExtensionConfig::Platform;

namespace {

// Keeps the order of the entries, so comparing the result with a vector checks order as well as
// membership.
std::vector<std::string> keys(const ExtensionEntries& entries) {
  std::vector<std::string> out;
  for (const auto& [k, e] : entries) out.push_back(k);
  return out;
}

void add_todo(PlatformExtensionRegistry& r) {
  r.add({.key = "todo", .name = "todo", .display_name = "Todo", .description = "Task list", .enabled_by_default = true});
}

// Gives a null pointer when the root has no such key, so a caller that dereferences the result
// needs input that has the section.
const YamlNode* section_in(const YamlNode& values) { return values.find("extensions"); }

// The fixed description matters where whole entries are compared: an entry read back must hold "d"
// as well to be equal.
ExtensionEntry builtin(std::string name, bool enabled) {
  return ExtensionEntry{ExtensionConfig(Builtin{.name = std::move(name), .description = "d"}), enabled};
}

constexpr std::string_view kMixedSection = R"(extensions:
  nameless:
    enabled: true
    type: builtin
  noflag:
    type: builtin
    name: noflag
  strflag:
    enabled: "true"
    type: builtin
    name: strflag
  5:
    enabled: true
    type: builtin
    name: five
  ghost:
    enabled: true
    type: platform
    name: ghost
  todo:
    enabled: false
    type: platform
    name: Todo
)";

}  // namespace

// Of the six entries two survive, three are logged, and `ghost` disappears without a line.
TEST(ExtensionsSection, ReadingSkipsBadEntriesWithOneLineEachAndKeepsOrder) {
  auto values = parse_text(kMixedSection);
  PlatformExtensionRegistry registry;
  add_todo(registry);
  // Has to exist before the reading, or the lines logged there would be missed.
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::config::extensions"));

  auto entries = read_extension_entries(*section_in(values), registry);

  EXPECT_EQ(keys(entries), (std::vector<std::string>{"nameless", "todo"}));
  ASSERT_NE(find_extension_entry(entries, "nameless"), nullptr);
  EXPECT_EQ(find_extension_entry(entries, "nameless")->config.name(), "nameless");
  EXPECT_TRUE(find_extension_entry(entries, "nameless")->enabled);
  EXPECT_FALSE(find_extension_entry(entries, "todo")->enabled);

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "info Skipping malformed extension config entry key=\"noflag\" error=\"missing field `enabled`\"");
  // Only the start is compared, so the wording after "invalid type" can change without breaking
  // this test.
  EXPECT_TRUE(lines[1].starts_with("info Skipping malformed extension config entry key=\"strflag\" error=\"invalid type"))
      << lines[1];
  // A key that is not a string is reported as a warning with the bare number and no error text,
  // while the string keys above give info lines with a quoted key and the error.
  EXPECT_EQ(lines[2], "warning Skipping malformed extension config entry key=5");
}

// The five texts cover no section at all, an empty value, an explicit null, a list and a scalar;
// none of them may fail or yield an entry.
TEST(ExtensionsSection, SectionThatIsNotAMappingReadsAsEmpty) {
  for (const char* text : {"other: 1\n", "extensions:\n", "extensions: null\n", "extensions: [a, b]\n", "extensions: 3\n"}) {
    auto values = parse_text(text);
    const YamlNode* section = section_in(values);
    // The first text has no section, so the null pointer is swapped for a null node before the
    // call.
    EXPECT_TRUE(read_extension_entries(section ? *section : YamlNode::null()).empty()) << text;
  }
}

TEST(ExtensionsSection, SaveReplacesInPlaceAppendsNewUnderNormalisedKeyAndKeepsOtherEntries) {
  TempDir dir;
  auto user = dir.write("config.yaml",
                        "ZELVO_MODEL: m\n"
                        "extensions:\n"
                        "  alpha: {enabled: true, type: builtin, name: alpha, description: a}\n"
                        "  broken: {type: builtin, name: broken}\n"
                        "  ghost: {enabled: true, type: platform, name: ghost, description: g}\n"
                        "  omega: {enabled: false, type: builtin, name: omega, description: o}\n"
                        "after: 1\n");
  Config config({user});
  // Taken before the saves, as the reference for the entries that must come through unchanged.
  auto before = parse_file(user);

  save_extension_entry(config, builtin("alpha", false));
  // The key is derived from the name: "Git Hub!" loses its space, goes to lower case and has "!"
  // turned into an underscore, which gives `github_`.
  save_extension_entry(config, builtin("Git Hub!", true));

  auto values = parse_file(user);
  EXPECT_EQ(keys_of(&values), (std::vector<std::string>{"ZELVO_MODEL", "extensions", "after"}));
  // `alpha` keeps its first place because it is replaced where it stands, and the new key goes
  // last. `broken` stays too, although it has no `enabled` and could not be read as an entry.
  EXPECT_EQ(keys_of(section_in(values)), (std::vector<std::string>{"alpha", "broken", "ghost", "omega", "github_"}));
  // What the typed reading cannot use is still the user's, untouched.
  EXPECT_EQ(*section_in(values)->find("broken"), *section_in(before)->find("broken"));
  EXPECT_EQ(*section_in(values)->find("ghost"), *section_in(before)->find("ghost"));
  auto entries = read_extension_entries(*section_in(values));
  EXPECT_EQ(*find_extension_entry(entries, "alpha"), builtin("alpha", false));
  // Only the key is normalised; the name inside the entry is still "Git Hub!".
  EXPECT_EQ(*find_extension_entry(entries, "github_"), builtin("Git Hub!", true));

  // Keys are matched exactly on removal: a differently written key removes nothing.
  remove_extension_entry(config, "GitHub_");
  remove_extension_entry(config, "alpha");
  values = parse_file(user);
  // `github_` is still there because "GitHub_" differs from it in case.
  EXPECT_EQ(keys_of(section_in(values)), (std::vector<std::string>{"broken", "ghost", "omega", "github_"}));
}

// A list has no keys to keep entries under, so `one` and `two` are given up and the section starts
// afresh with the saved entry.
TEST(ExtensionsSection, SectionHoldingAListIsReplacedByAMapOnSave) {
  TempDir dir;
  auto user = dir.write("config.yaml", "extensions: [one, two]\n");
  Config config({user});
  save_extension_entry(config, builtin("dev", true));
  auto values = parse_file(user);
  EXPECT_EQ(keys_of(section_in(values)), (std::vector<std::string>{"dev"}));
}

// Of the three switches only the first changes anything: `noflag` does not read as an entry, and
// `absent` is not in the section and must not be created.
TEST(ExtensionsSection, SwitchingRewritesTheEntryFromItsTypedForm) {
  TempDir dir;
  auto user = dir.write("config.yaml",
                        "extensions:\n"
                        "  nameless: {enabled: true, type: builtin, description: d, note: mine}\n"
                        "  noflag: {type: builtin, name: noflag}\n"
                        "  other: {enabled: true, type: builtin, name: other, description: o, note: kept}\n");
  Config config({user});
  auto before = parse_file(user);

  set_extension_enabled(config, "nameless", false);
  set_extension_enabled(config, "noflag", true);
  set_extension_enabled(config, "absent", true);

  auto values = parse_file(user);
  const YamlNode* section = section_in(values);
  EXPECT_EQ(keys_of(section), (std::vector<std::string>{"nameless", "noflag", "other"}));
  const YamlNode* nameless = section->find("nameless");
  EXPECT_EQ(keys_of(nameless).front(), "enabled");
  EXPECT_EQ(*nameless->find("enabled"), YamlNode::boolean(false));
  // The name supplied from the key is written out; a key no record knows is not.
  EXPECT_EQ(*nameless->find("name"), YamlNode::string("nameless"));
  EXPECT_EQ(nameless->find("note"), nullptr);
  // Switching does not repair an entry: without a stored `enabled` it cannot be read, so it is
  // left as it was and not given the flag.
  EXPECT_EQ(*section->find("noflag"), *section_in(before)->find("noflag"));
  // The extra `note` survives here, which shows that only the switched entry passes through the
  // typed form.
  EXPECT_EQ(*section->find("other"), *section_in(before)->find("other"));
}

// The save gives its caller no result to check, so the failure has to show in the log and in the
// unchanged path and revision.
TEST(ExtensionsSection, FailedLoadIsLoggedAndNothingIsWritten) {
  TempDir dir;
  // A directory where the file should be cannot be read as one.
  auto user = dir.path() / "config.yaml";
  std::filesystem::create_directories(user);
  Config config({user});
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::config::extensions"));

  save_extension_entry(config, builtin("dev", true));

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("warning Failed to save extensions config: ")) << lines[0];
  EXPECT_TRUE(std::filesystem::is_directory(user));
  // The revision rises when the file is saved, so zero means that no save took place.
  EXPECT_EQ(config.revision(), 0u);
}

TEST(ExtensionsSection, SyncAddsMissingAndRefreshesStalePlatformEntries) {
  PlatformExtensionRegistry registry;
  registry.add({.key = "developer", .name = "developer", .display_name = "Developer", .description = "Code tools",
                .enabled_by_default = true});
  registry.add({.key = "memory", .name = "memory", .display_name = "Memory", .description = "Remembers",
                .enabled_by_default = false});
  registry.add({.key = "todo", .name = "todo", .display_name = "Todo", .description = "Task list",
                .enabled_by_default = true});
  auto values = parse_text(
      "extensions:\n"
      "  todo: {enabled: false, type: platform, name: todo, description: Task list, display_name: Todo, note: mine}\n"
      "  developer: {enabled: false, type: builtin, name: developer, description: old, display_name: Developer,\n"
      "              timeout: 300, available_tools: [shell]}\n"
      "  mine: {enabled: true, type: builtin, name: mine}\n"
      "other: 1\n");
  // A copy and not a pointer, because the sync below modifies the tree this node lives in.
  const YamlNode current_todo = *section_in(values)->find("todo");

  ASSERT_TRUE(sync_platform_extensions(values, registry));

  EXPECT_EQ(keys_of(&values), (std::vector<std::string>{"extensions", "other"}));
  // Present keys keep their order, `mine` stays although no definition covers it, and the missing
  // `memory` is appended.
  EXPECT_EQ(keys_of(section_in(values)), (std::vector<std::string>{"todo", "developer", "mine", "memory"}));
  // Had this entry been rewritten from its typed form, its unknown `note` would be gone; equality
  // shows that a current entry is not touched.
  EXPECT_EQ(*section_in(values)->find("todo"), current_todo);
  auto entries = read_extension_entries(*section_in(values), registry);
  // The refresh mixes both sources: the description and `bundled` follow the definition and the
  // old timeout of 300 is cleared, while the file's `enabled: false`, its builtin type and its
  // tool list are kept, even though the definition is enabled by default.
  EXPECT_EQ(*find_extension_entry(entries, "developer"),
            (ExtensionEntry{ExtensionConfig(Builtin{.name = "developer",
                                                    .description = "Code tools",
                                                    .display_name = "Developer",
                                                    .timeout = std::nullopt,
                                                    .bundled = true,
                                                    .available_tools = {"shell"}}),
                            false}));
  // With no stored entry to respect, `enabled` comes from the definition's default, here false.
  EXPECT_EQ(*find_extension_entry(entries, "memory"),
            (ExtensionEntry{ExtensionConfig(Platform{.name = "memory",
                                                     .description = "Remembers",
                                                     .display_name = "Memory",
                                                     .bundled = true}),
                            false}));

  // Once current, nothing more changes.
  const YamlNode synced = values;
  // False means nothing was changed. Without this a caller that saves on true would rewrite the
  // file at each load.
  EXPECT_FALSE(sync_platform_extensions(values, registry));
  EXPECT_EQ(values, synced);
}

// With no definitions even a list is left as it is; with one definition, whatever cannot hold the
// entry is replaced.
TEST(ExtensionsSection, SyncBuildsTheSectionWhenAbsentOrNotAMapAndLeavesValuesAloneWithoutDefinitions) {
  PlatformExtensionRegistry empty;
  auto untouched = parse_text("extensions: [x]\n");
  EXPECT_FALSE(sync_platform_extensions(untouched, empty));
  EXPECT_EQ(untouched, parse_text("extensions: [x]\n"));

  PlatformExtensionRegistry registry;
  add_todo(registry);
  for (const char* text : {"a: 1\n", "extensions: [x]\n", "extensions:\n  todo: 7\n"}) {
    auto values = parse_text(text);
    ASSERT_TRUE(sync_platform_extensions(values, registry)) << text;
    auto entries = read_extension_entries(*section_in(values), registry);
    // Must hold before `entries[0]` is used below.
    ASSERT_EQ(keys(entries), (std::vector<std::string>{"todo"})) << text;
    EXPECT_TRUE(entries[0].second.enabled) << text;
    EXPECT_TRUE(entries[0].second.config.is<Platform>()) << text;
  }
}

TEST(ExtensionsSection, FilesMergeEntryByEntryAndFieldByField) {
  TempDir dir;
  auto machine = dir.write("machine.yaml",
                           "extensions:\n"
                           "  developer: {enabled: true, type: builtin, name: developer, timeout: 300}\n"
                           "  only_machine: {enabled: true, type: builtin, name: only_machine}\n"
                           "  replaced: {enabled: true, type: builtin, name: replaced}\n");
  auto user = dir.write("config.yaml",
                        "extensions:\n"
                        "  developer: {enabled: false}\n"
                        "  replaced: null\n"
                        "  only_user: {enabled: true, type: builtin, name: only_user}\n");
  // Order matters: the later file overrides the earlier one, so the user's file comes second.
  Config config({machine, user});

  auto merged = config.load_merged_config_values();
  const YamlNode* section = section_in(merged);
  // Keys of the first file lead in their own order, and those found only in the second follow.
  EXPECT_EQ(keys_of(section), (std::vector<std::string>{"developer", "only_machine", "replaced", "only_user"}));
  EXPECT_EQ(keys_of(section->find("developer")), (std::vector<std::string>{"enabled", "type", "name", "timeout"}));
  // An explicit null overrides the machine's entry and keeps its place; it neither removes the key
  // nor counts as "not given".
  EXPECT_EQ(*section->find("replaced"), YamlNode::null());
  auto entries = read_extension_entries(*section);
  const ExtensionEntry* developer = find_extension_entry(entries, "developer");
  ASSERT_NE(developer, nullptr);
  EXPECT_FALSE(developer->enabled);
  // The user's file sets only `enabled`, so the timeout can only have come from the machine's
  // file.
  EXPECT_EQ(developer->config.timeout(), 300u);
}

// The loaders consult the process-wide registry; a child process keeps that registration from
// reaching the other tests.
TEST(ExtensionsSection, LoadersSyncWithTheProcessRegistry) {
  TempDir dir;
  const std::string original = "extensions:\n  mine: {enabled: true, type: builtin, name: mine}\n";
  auto user = dir.write("config.yaml", original);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Assertion failures recorded in the child would not reach the parent's test run, so they are
    // counted and handed back as the exit status.
    int failures = 0;
    auto check = [&](bool ok) { failures += ok ? 0 : 1; };
    PlatformExtensionRegistry::global().add(
        {.key = "zz_test_sync", .name = "zz_test_sync", .display_name = "Z", .description = "z", .enabled_by_default = true});
    Config config({user});
    // The merged view has it at once; the file is not written for a read.
    auto merged = config.load_merged_config_values();
    check(keys_of(merged.find("extensions")) == std::vector<std::string>{"mine", "zz_test_sync"});
    // Compared as text, so even a rewrite with the same meaning would be noticed.
    check(read_file(user) == original);
    // Loading the primary file for a change stores it, once.
    check(config.load_config_values().has_value());
    check(keys_of(parse_file(user).find("extensions")) == std::vector<std::string>{"mine", "zz_test_sync"});
    check(config.revision() == 1u);
    // The second load finds the section current, so the revision must stay at 1.
    check(config.load_config_values().has_value());
    check(config.revision() == 1u);
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit status, so this is checked before WEXITSTATUS is used.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks in the child";
}
