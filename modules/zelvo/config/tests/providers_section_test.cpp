/*
 * Exercises the `providers` section of the config: reading and writing single entries, saving and
 * activating a provider, finding the active one, moving older keys into the section, and finishing
 * a signup. The file tests run a Config on a temporary path and then compare the stored text, the
 * parsed tree or the revision, which tells whether a load also saved. An environment variable can
 * override the stored active provider, so tests that depend on the stored one clear those
 * variables first.
 */
#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "testing/common/hostile_inputs.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/yaml_writer.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/providers_section.hpp"
#include "zelvo/config/tests/section_test_support.hpp"

using namespace zelvo::config;
using namespace zelvo::config::test_support;
using zelvo_testing::TempDir;
using zelvo_common::YamlNode;
namespace fs = std::filesystem;

namespace {

// Follows the order of the section, so the comparisons below check order too.
std::vector<std::string> ids(const ProviderEntries& entries) {
  std::vector<std::string> out;
  for (const auto& [k, e] : entries) out.push_back(k);
  return out;
}

// The environment variables that would otherwise decide the active provider.
struct NoProviderEnv {
  platform::ScopedEnv provider{"ZELVO_PROVIDER", std::nullopt};
  platform::ScopedEnv active{"ACTIVE_PROVIDER", std::nullopt};
  platform::ScopedEnv model{"ZELVO_MODEL", std::nullopt};
};

}  // namespace

// Seven entries go in and three come out; the four others each leave one warning. An unknown
// member such as `extra` is ignored and does not spoil its entry.
TEST(ProvidersSection, ReadingDefaultsMissingMembersAndSkipsBadEntriesWithAWarning) {
  auto values = parse_text(
      "providers:\n"
      "  openai: null\n"
      "  anthropic: {model: claude, extra: ignored}\n"
      "  bad_model: {model: 5}\n"
      "  bad_flag: {enabled: \"yes\"}\n"
      "  not_a_map: [1]\n"
      "  7: {enabled: true}\n"
      "  groq: {enabled: true, model: m, configured: true}\n");
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::config::providers"));

  auto entries = read_provider_entries(*values.find("providers"));

  EXPECT_EQ(ids(entries), (std::vector<std::string>{"openai", "anthropic", "groq"}));
  // A null value is not malformed: it reads as an entry with all its members at their defaults.
  EXPECT_EQ(*find_provider_entry(entries, "openai"), ProviderEntry{});
  EXPECT_EQ(*find_provider_entry(entries, "anthropic"), (ProviderEntry{.model = "claude"}));
  EXPECT_EQ(*find_provider_entry(entries, "groq"), (ProviderEntry{.model = "m", .enabled = true, .configured = true}));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with("warning Skipping malformed provider config entry key=")) << l;
  // `value=` carries the outcome of reading the value, so a bad member shows up there as Err with
  // its message.
  EXPECT_TRUE(lines[0].starts_with("warning Skipping malformed provider config entry key=\"bad_model\" value=Err(\"invalid type"))
      << lines[0];
  // Here the key is at fault and not the value: `{enabled: true}` reads well, hence Ok.
  EXPECT_TRUE(lines[3].starts_with("warning Skipping malformed provider config entry key=7 value=Ok(")) << lines[3];
}

// One entry read from its parsed YAML value: the values by YAML kind without conversion, tags
// looked through, the first bad value in document order reported.
TEST(ProviderEntry, ReadsFromAParsedYamlValue) {
  // Each case sets one side: an entry with a null `error`, or no entry with the exact message
  // expected.
  struct Case {
    const char* yaml;
    std::optional<ProviderEntry> entry;
    const char* error;
  };
  // Some cases pin finer rules. With both `configured: x` and `enabled: y` bad, the message is
  // about "x", which comes first in the document and not in the struct. `!t model` counts as a
  // second `model`, because tags are looked through. An unknown string key such as `note` is
  // ignored, but the integer key 3 is an error. A sequence is refused even when its items would
  // fit the members by position.
  const Case cases[] = {
      {"", ProviderEntry{}, nullptr},
      {"~", ProviderEntry{}, nullptr},
      {"{}", ProviderEntry{}, nullptr},
      {"model: gpt-4o\n", ProviderEntry{.model = "gpt-4o"}, nullptr},
      {"configured: true\nmodel: m\nenabled: true\nnote: [1, {a: b}]\n",
       ProviderEntry{.model = "m", .enabled = true, .configured = true}, nullptr},
      {"!Provider\n!k model: !M m\nenabled: true\n", ProviderEntry{.model = "m", .enabled = true}, nullptr},
      {"!P {}\n", ProviderEntry{}, nullptr},
      {"enabled: \"true\"\n", std::nullopt, R"(invalid type: string "true", expected a boolean)"},
      {"enabled: 1\n", std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {"enabled: null\n", std::nullopt, "invalid type: null, expected a boolean"},
      {"model: 5\n", std::nullopt, "invalid type: integer `5`, expected a string"},
      {"model: true\n", std::nullopt, "invalid type: boolean `true`, expected a string"},
      {"model: ~\n", std::nullopt, "invalid type: null, expected a string"},
      {"configured: x\nenabled: y\n", std::nullopt, R"(invalid type: string "x", expected a boolean)"},
      {"model: m\n!t model: n\n", std::nullopt, "duplicate field `model`"},
      {"model: m\n3: x\n", std::nullopt, "invalid type: integer `3`, expected a string key"},
      {"[true, m, true]\n", std::nullopt, "invalid type: sequence, expected struct ProviderEntry"},
      {"!P [true]\n", std::nullopt, "invalid type: sequence, expected struct ProviderEntry"},
      {"enabled\n", std::nullopt, R"(invalid type: string "enabled", expected struct ProviderEntry)"},
  };
  for (const auto& c : cases) {
    // Puts the YAML text into the failures reported from inside expect_read, which would otherwise
    // not tell the cases apart.
    SCOPED_TRACE(c.yaml);
    auto r = ProviderEntry::from_yaml(parse_document(c.yaml));
    expect_read(r, c.entry, c.error);
  }
}

TEST(ProviderEntry, WritesAllThreeKeysInOrder) {
  // One entry with all defaults and one with none, so a member left out when it equals its default
  // would be noticed.
  for (const auto& entry : {ProviderEntry{}, ProviderEntry{.model = "m", .enabled = true, .configured = true}}) {
    const auto yaml = zelvo_common::to_yaml_value(entry);
    ASSERT_TRUE(yaml.is_mapping());
    EXPECT_EQ(keys_of(&yaml), (std::vector<std::string>{"enabled", "model", "configured"}));
    // What is written must read back as the same entry.
    EXPECT_EQ(ProviderEntry::from_yaml(yaml), entry);
  }
  // The empty model is quoted because a bare `model:` would be null in YAML, and null is refused
  // for this member.
  EXPECT_EQ(zelvo_common::write_yaml(zelvo_common::to_yaml_value(ProviderEntry{})),
            "enabled: false\nmodel: \"\"\nconfigured: false\n");
}

TEST(ProviderEntry, HostileYamlIsRefusedOrReadNeverMisread) {
  namespace hostile = zelvo_testing::hostile;
  // The ordered JSON type keeps the members in the order given here.
  const nlohmann::ordered_json valid = {{"enabled", true}, {"model", "m"}, {"configured", false}};
  // The JSON values are converted to YAML, so they go through the same reader as a config file's
  // entries.
  auto from_value = [](const nlohmann::ordered_json& v) { return ProviderEntry::from_yaml(zelvo_common::json_to_yaml(v)); };
  // Every member has a default, and none takes null or another kind.
  auto accepts_nothing = [](const std::string&, hostile::Kind) { return false; };
  hostile::expect_yaml_text_limits(valid, [](const YamlNode& v) { return ProviderEntry::from_yaml(v); });
  hostile::expect_wrong_kinds_handled(valid, from_value, accepts_nothing);
  hostile::expect_deep_values_handled(valid, from_value, accepts_nothing);
}

// Saving one entry rewrites the whole section from its typed form. So `openai`, whose model is a
// number, is lost, and `ollama: null` is spelled out with its defaults, while keys outside the
// section keep their values and places.
TEST(ProvidersSection, SaveWritesAllThreeMembersReplacesInPlaceAndDropsEntriesThatDoNotRead) {
  NoProviderEnv env;
  TempDir dir;
  auto user = dir.write("config.yaml",
                        "active_provider: groq\n"
                        "providers:\n"
                        "  groq: {model: old}\n"
                        "  openai: {model: 5}\n"
                        "  ollama: null\n"
                        "tail: 1\n");
  Config config({user});

  ASSERT_TRUE(save_provider_entry(config, "groq", ProviderEntry{.model = "m1", .enabled = true}));
  // Saving an entry does not activate it: `active_provider` is still `groq` afterwards.
  ASSERT_TRUE(save_provider_entry(config, "anthropic", ProviderEntry{.configured = true}));

  // The full text is compared, which fixes the layout, the order of members and the place of each
  // entry at once.
  EXPECT_EQ(read_file(user),
            "active_provider: groq\n"
            "providers:\n"
            "  groq:\n"
            "    enabled: true\n"
            "    model: m1\n"
            "    configured: false\n"
            "  ollama:\n"
            "    enabled: false\n"
            "    model: \"\"\n"
            "    configured: false\n"
            "  anthropic:\n"
            "    enabled: false\n"
            "    model: \"\"\n"
            "    configured: true\n"
            "tail: 1\n");
}

TEST(ProvidersSection, SaveReplacesASectionThatIsNotAMapAndReturnsLoadFailures) {
  NoProviderEnv env;
  TempDir dir;
  auto user = dir.write("config.yaml", "providers: [a]\n");
  Config config({user});
  ASSERT_TRUE(save_provider_entry(config, "groq", ProviderEntry{}));
  EXPECT_EQ(keys_of(parse_file(user).find("providers")), (std::vector<std::string>{"groq"}));

  // A directory in place of the file makes the load fail, and with it the save.
  auto unreadable = dir.path() / "dir.yaml";
  fs::create_directories(unreadable);
  Config broken({unreadable});
  auto r = save_provider_entry(broken, "groq", ProviderEntry{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::FileError);
  // Activation has to load the same file, so it reports failure as well.
  EXPECT_FALSE(set_active_provider(broken, "groq", "m"));
  EXPECT_TRUE(fs::is_directory(unreadable));
}

// Activating changes three members of `groq` at once: the model goes from m0 to m1, and `enabled`
// and `configured` go from false to true.
TEST(ProvidersSection, ActivatingStoresTheProviderAndItsEntry) {
  NoProviderEnv env;
  TempDir dir;
  auto user = dir.write("config.yaml",
                        "providers:\n"
                        "  groq: {enabled: false, model: m0, configured: false}\n"
                        "  openai: {enabled: true, model: gpt, configured: true}\n");
  Config config({user});

  ASSERT_TRUE(set_active_provider(config, "groq", "m1"));

  auto values = parse_file(user);
  // `active_provider` was not in the file, so it is added after the existing keys.
  EXPECT_EQ(keys_of(&values), (std::vector<std::string>{"providers", "active_provider"}));
  EXPECT_EQ(*values.find("active_provider"), YamlNode::string("groq"));
  auto entries = read_provider_entries(*values.find("providers"));
  EXPECT_EQ(ids(entries), (std::vector<std::string>{"groq", "openai"}));
  EXPECT_EQ(*find_provider_entry(entries, "groq"), (ProviderEntry{.model = "m1", .enabled = true, .configured = true}));
  // Gives the stored value only because NoProviderEnv has cleared the variables that take
  // precedence.
  EXPECT_EQ(get_active_provider(config), "groq");
}

TEST(ProvidersSection, ReadsOneProvidersEntryFromTheMergedFiles) {
  TempDir dir;
  auto machine = dir.write("machine.yaml",
                           "providers:\n"
                           "  groq: {enabled: true, model: from-machine, configured: true}\n"
                           "  openai: {model: gpt}\n");
  auto user = dir.write("config.yaml",
                        "providers:\n"
                        "  groq: {model: from-user}\n"
                        "  broken: [1, 2]\n");
  // The user's file comes second, so its fields win over the machine's.
  Config config({machine, user});
  // Entries given by both files merge field by field; the others come through as they are.
  EXPECT_EQ(read_providers_config(config, "groq"),
            (ProviderEntry{.model = "from-user", .enabled = true, .configured = true}));
  EXPECT_EQ(read_providers_config(config, "openai"), (ProviderEntry{.model = "gpt"}));
  // An entry that does not read gives the same result as one that is absent, as do a key in
  // another case and a file without the section.
  EXPECT_EQ(read_providers_config(config, "broken"), std::nullopt);
  EXPECT_EQ(read_providers_config(config, "Groq"), std::nullopt);
  Config no_section({dir.write("empty.yaml", "other: 1\n")});
  EXPECT_EQ(read_providers_config(no_section, "groq"), std::nullopt);
}

// The sources are tried in this order: the ZELVO_PROVIDER variable, the ACTIVE_PROVIDER variable,
// the stored `active_provider`, and last the stored `ZELVO_PROVIDER` key.
TEST(ProvidersSection, ActiveProviderPrecedence) {
  struct Case {
    const char* name;
    std::optional<std::string> env_provider;
    std::optional<std::string> env_active;
    const char* file;
    std::optional<std::string> expected;
  };
  // A variable that is set but empty still decides, so the first case expects an empty string and
  // not `openai`. A stored value that is not text is passed over instead: the list under
  // `active_provider` lets `old` through.
  const Case cases[] = {
      {"empty environment value wins", "", std::nullopt, "active_provider: openai\n", ""},
      {"environment over files", "groq", "anthropic", "active_provider: openai\n", "groq"},
      {"active_provider from its variable", std::nullopt, "anthropic", "active_provider: openai\n", "anthropic"},
      {"stored active_provider", std::nullopt, std::nullopt, "ZELVO_PROVIDER: old\nactive_provider: openai\n", "openai"},
      {"older layout key", std::nullopt, std::nullopt, "ZELVO_PROVIDER: old\n", "old"},
      {"not text counts as absent", std::nullopt, std::nullopt, "active_provider: [x]\nZELVO_PROVIDER: old\n", "old"},
      {"nothing", std::nullopt, std::nullopt, "other: 1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto user = dir.write("config.yaml", c.file);
    // Both variables are fixed for each case, also when absent, so the surrounding environment
    // cannot affect the outcome.
    platform::ScopedEnv provider("ZELVO_PROVIDER", c.env_provider);
    platform::ScopedEnv active("ACTIVE_PROVIDER", c.env_active);
    Config config({user});
    EXPECT_EQ(get_active_provider(config), c.expected) << c.name;
  }
}

// Legacy keys are `ZELVO_MODEL`, `ZELVO_PROVIDER` and names ending in `_configured`; they are
// collected in document order.
TEST(ProvidersSection, LegacyKeysOfAFileWithProviders) {
  auto values = parse_text("a_configured: true\nproviders: {}\nZELVO_MODEL: m\nkeep: 1\nZELVO_PROVIDER: groq\n");
  EXPECT_EQ(collect_legacy_provider_keys(values),
            (std::vector<std::string>{"a_configured", "ZELVO_MODEL", "ZELVO_PROVIDER"}));
  // Returns whether anything was removed, so the second call below gives false.
  EXPECT_TRUE(remove_legacy_provider_keys(values));
  EXPECT_EQ(keys_of(&values), (std::vector<std::string>{"providers", "keep"}));
  EXPECT_FALSE(remove_legacy_provider_keys(values));
}

TEST(ProvidersSection, MigrationOnLoad) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  // In the first case `gpt-x` goes to `openai`, the provider named beside it, and `anthropic` gets
  // an empty model. In the second both suffixes are stripped, leaving `x`, and the number 1 counts
  // as configured. When `providers` already exists no entries are made from the old keys: `groq`
  // becomes active only if nothing is stored as active, and otherwise the old keys are just
  // dropped.
  const Case cases[] = {
      {"older layout moves into providers",
       "ZELVO_PROVIDER: openai\nZELVO_MODEL: gpt-x\nanthropic_configured: true\nother: 1\n",
       "other: 1\n"
       "providers:\n"
       "  anthropic:\n    enabled: true\n    model: \"\"\n    configured: true\n"
       "  openai:\n    enabled: true\n    model: gpt-x\n    configured: true\n"
       "active_provider: openai\n"},
      {"repeated suffix",
       "x_configured_configured: 1\n",
       "providers:\n  x:\n    enabled: true\n    model: \"\"\n    configured: true\n"},
      {"providers present, provider becomes active",
       "providers: {}\nZELVO_PROVIDER: groq\n",
       "providers: {}\nactive_provider: groq\n"},
      {"providers present, active already stored",
       "active_provider: openai\nZELVO_PROVIDER: groq\nproviders: {}\nold_configured: true\n",
       "active_provider: openai\nproviders: {}\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto user = dir.write("config.yaml", c.before);
    Config config({user});
    // The load itself writes the migrated file, so it has to run before the text is compared.
    ASSERT_TRUE(config.load_config_values()) << c.name;
    EXPECT_EQ(read_file(user), c.after) << c.name;
    // The whole migration is stored as a single save.
    EXPECT_EQ(config.revision(), 1u) << c.name;
    // Migrated once: the next load finds nothing to do and does not save.
    ASSERT_TRUE(config.load_config_values()) << c.name;
    EXPECT_EQ(config.revision(), 1u) << c.name;
  }
}

// `ZELVO_MODEL` without a provider does not start a migration, and a null entry is not expanded to
// its defaults by a mere load.
TEST(ProvidersSection, NothingToMigrateLeavesTheFileAlone) {
  for (const char* text : {"ZELVO_MODEL: gpt-x\nother: 1\n", "providers:\n  a: null\nactive_provider: a\n"}) {
    TempDir dir;
    auto user = dir.write("config.yaml", text);
    Config config({user});
    auto values = config.load_config_values();
    ASSERT_TRUE(values) << text;
    EXPECT_EQ(*values, parse_text(text)) << text;
    EXPECT_EQ(read_file(user), text);
    // Zero shows that the load did not save, which equal text alone would not prove.
    EXPECT_EQ(config.revision(), 0u) << text;
  }
}

// Starts with no config file at all, so the signup has to create it along with the section.
TEST(ProvidersSection, SignupStoresTheKeyAndActivatesTheProvider) {
  NoProviderEnv env;
  // Cleared so that the key checked below is the one stored by the signup and not one from the
  // surroundings.
  platform::ScopedEnv key_env("OPENROUTER_API_KEY", std::nullopt);
  TempDir dir;
  auto user = dir.path() / "config.yaml";
  Config config({user}, SecretStore::file(dir.path() / "secrets.yaml"), nullptr, {});

  ASSERT_TRUE(finish_openrouter_signup(config, "sk-or-test"));

  EXPECT_EQ(config.get_secret<std::string>("OPENROUTER_API_KEY"), "sk-or-test");
  EXPECT_EQ(get_active_provider(config), "openrouter");
  // Read from the file itself, so the entry is known to be stored and not just held by the Config.
  auto entries = read_provider_entries(*parse_file(user).find("providers"));
  EXPECT_EQ(*find_provider_entry(entries, "openrouter"),
            (ProviderEntry{.model = "anthropic/claude-sonnet-5.5", .enabled = true, .configured = true}));
}

TEST(ProvidersSection, SignupFailureIsReturnedAsItsText) {
  NoProviderEnv env;
  TempDir dir;
  auto unreadable = dir.path() / "config.yaml";
  // The config path is a directory while the secrets path is usable, so storing the key works and
  // activating the provider fails.
  fs::create_directories(unreadable);
  Config config({unreadable}, SecretStore::file(dir.path() / "secrets.yaml"), nullptr, {});
  auto r = finish_tetrate_signup(config, "tk-test");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // The error may be shown to the user, so its text must not repeat the key.
  EXPECT_EQ(r.error().find("tk-test"), std::string::npos);
  // The key was stored before activation failed.
  EXPECT_EQ(config.get_secret<std::string>("TETRATE_API_KEY"), "tk-test");
}
