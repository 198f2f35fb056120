/*
 * Exercises how an extension's configuration is made ready to run: reserved variable names are
 * dropped, written values are merged with those fetched by key, and references to them are
 * replaced in some of its fields. The plain tests call Envs and the substitution directly, while
 * the fixture tests go through merge_environment or the whole resolve_extension_config. The
 * fixture clears the process variables in use, and each test then writes its own secrets file and
 * sets what it needs. Order matters there, since a set variable wins over a stored secret, and a
 * value written in the configuration wins over both.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/agents/extension/envs.hpp"
#include "zelvo/agents/extension/extension_environment.hpp"
#include "zelvo/config/config.hpp"

namespace {

using namespace zelvo::agents::extension;
using zelvo::config::Config;
using zelvo::config::ExtensionConfig;
using zelvo::config::SecretStore;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The target under which the code under test logs; a LogCapture attached to another one would miss
// the warnings expected below.
spdlog::logger& extension_log() { return *zelvo_common::log_target("zelvo::agents::extension"); }

// A store whose secrets are `secrets_yaml` in a file of its own, with the variables the tests
// use unset in the process environment.
class ExtensionEnvironment : public ::testing::Test {
 protected:
  // Runs before each test, so a value left in the developer's shell can't win over the secrets
  // file. A new variable name used by a test belongs in this list too. A test's own ScopedEnv is a
  // local and is destroyed before the ones kept here.
  void SetUp() override {
    for (const char* name : {"ZELVO_T_API_KEY", "ZELVO_T_TOKEN", "ZELVO_T_GH", "ZELVO_T_NUM", "ZELVO_T_MISSING",
                             "ZELVO_T_SECRET", "ZELVO_T_NOT_TEXT", "ZELVO_T_ID"}) {
      unset_.push_back(std::make_unique<platform::ScopedEnv>(name, std::nullopt));
    }
  }

  // The same path serves as the secret store and as the last argument, and config.yaml is named
  // but not written here. Every call uses one file name, so a second call within a test replaces
  // the text of the first.
  std::unique_ptr<Config> store(std::string_view secrets_yaml) {
    auto file = dir_.write("secrets.yaml", secrets_yaml);
    return std::make_unique<Config>(std::vector<std::filesystem::path>{dir_.path() / "config.yaml"},
                                    SecretStore::file(file), nullptr, file);
  }

  // Holds the secrets file, so it must outlive each Config; the tests keep theirs in locals, which
  // go before the fixture's members.
  zelvo_testing::TempDir dir_;
  std::vector<std::unique_ptr<platform::ScopedEnv>> unset_;
};

// The constructor does the filtering, and the warning shows the name as it was written, "Path",
// not a folded form. "path_extra" passes, because a reserved name has to match in full, not as a
// prefix.
TEST(Envs, DropsReservedNamesWithOneWarningEach) {
  zelvo_testing::LogCapture log(extension_log());
  Envs envs({{"Path", "/bin"}, {"path_extra", "x"}});
  EXPECT_EQ(envs.get_env(), (TextMap{{"path_extra", "x"}}));
  EXPECT_THAT(log.at("warning"), ElementsAre("Skipping disallowed env var: Path"));

  // Same byte length and equal with A-Z folded: reserved; anything else is kept.
  for (const char* name : {"PATH", "path", "comspec", "ComSpec", "ld_preload", "NODE_options", "Temp", "tmp",
                           "go111module", "userprofile"}) {
    EXPECT_TRUE(is_reserved_env_name(name)) << name;
  }
  // The last name is P, the two bytes of one accented letter, then TH: five bytes against the four
  // of PATH, so it can't match. The entries with a space show that names aren't trimmed first.
  for (const char* name : {"PATH_EXTRA", "MYPATH", "PATH ", " PATH", "PAT", "HOME", "NODE_OPTIONS2", "P\xC3\x84TH"}) {
    EXPECT_FALSE(is_reserved_env_name(name)) << name;
  }
}

TEST(Envs, CopiesAreIndependentAndEqualityIgnoresOrder) {
  Envs a({{"B", "2"}, {"A", "1"}});
  auto copy = a.get_env();
  copy["C"] = "3";
  EXPECT_EQ(a.get_env(), (TextMap{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(a, Envs(TextMap{{"A", "1"}, {"B", "2"}}));
  EXPECT_NE(a, Envs(TextMap{{"A", "1"}, {"B", "two"}}));
  // Equality keeps the case of names, unlike the reserved check, which folds it: "a" and "A" are
  // two variables here.
  EXPECT_NE(a, Envs(TextMap{{"a", "1"}, {"B", "2"}}));
}

TEST(SubstituteEnvVars, ReplacesKnownReferencesAndLeavesTheRest) {
  struct Case {
    const char* text;
    TextMap env;
    const char* expected;
  };
  const TextMap home{{"HOME", "/h"}};
  const TextMap a{{"A", "v"}};
  // A dollar sign is no escape: in "$$A" the first one stays and the second starts a reference,
  // which gives "$v". A reference to a name the map lacks stays in the text instead of becoming
  // empty, and nothing reports it.
  const Case cases[] = {
      {"${HOME}/bin", home, "/h/bin"},
      {"${ HOME }/bin", home, "/h/bin"},
      {"${\tHOME\u00A0}/bin", home, "/h/bin"},  // the engine's Unicode white space
      {"$HOME/bin", home, "/h/bin"},
      {"${NOPE} $NOPE", home, "${NOPE} $NOPE"},
      {"$1 and $ alone", home, "$1 and $ alone"},
      {"", home, ""},
      {"${home}", home, "${home}"},  // names keep their case
      {"$A and $A", a, "v and v"},
      {"x${A}y $A", a, "xvy $A"},  // the bare form is skipped when the braced one stands too
      {"$AB $A", a, "vB v"},       // textual: the start of $AB is hit as well
      {"${ A } $A", a, "v v"},     // only the braced form without spaces blocks the bare one
      {"$$A", a, "$v"},
  };
  // The input is printed on a mismatch, which is how a failing row is told from the others.
  for (const auto& c : cases) EXPECT_EQ(substitute_env_vars(c.text, c.env), c.expected) << c.text;
}

TEST_F(ExtensionEnvironment, WrittenValueWinsWithoutAnyLookup) {
  // A decoy: the lower-case key below would find this value under its upper-cased name, so a
  // result of "from-env" would mean that a lookup took place although the value was written.
  platform::ScopedEnv from_env("ZELVO_T_API_KEY", "from-env");
  auto config = store("");
  auto merged = merge_environment(Envs(TextMap{{"zelvo_t_api_key", "written"}}), std::vector<std::string>{"zelvo_t_api_key"},
                                  *config);
  ASSERT_THAT(merged, HasValue());
  EXPECT_EQ(*merged, (TextMap{{"zelvo_t_api_key", "written"}}));

  // Neither place holds it, and nothing is looked up: no error.
  auto nothing_stored = merge_environment(Envs(TextMap{{"ZELVO_T_MISSING", "w"}}),
                                          std::vector<std::string>{"ZELVO_T_MISSING", "ZELVO_T_MISSING"}, *config);
  ASSERT_THAT(nothing_stored, HasValue());
  EXPECT_EQ(*nothing_stored, (TextMap{{"ZELVO_T_MISSING", "w"}}));
}

TEST_F(ExtensionEnvironment, KeysComeFromTheUpperCasedVariableElseTheSecretAsWritten) {
  // Two secrets that differ in case alone. The key is upper-cased for the process variable but not
  // for the store, so "wrong-case" must never come back.
  auto config = store("zelvo_t_gh: from-store\nZELVO_T_GH: wrong-case\n");
  const std::vector<std::string> keys{"zelvo_t_gh"};
  auto from_store = merge_environment(Envs(), keys, *config);
  ASSERT_THAT(from_store, HasValue());
  EXPECT_EQ(*from_store, (TextMap{{"zelvo_t_gh", "from-store"}}));

  // Set after the first merge and seen by the second one with the same Config, so variables are
  // read at each merge. The result is still stored under the key as written, "zelvo_t_gh".
  platform::ScopedEnv set("ZELVO_T_GH", "from-env");
  auto from_env = merge_environment(Envs(), keys, *config);
  ASSERT_THAT(from_env, HasValue());
  EXPECT_EQ(*from_env, (TextMap{{"zelvo_t_gh", "from-env"}}));

  // A variable's text is taken as it stands, not read as a number.
  platform::ScopedEnv num("ZELVO_T_NUM", "5");
  auto number = merge_environment(Envs(), std::vector<std::string>{"zelvo_t_num"}, *config);
  ASSERT_THAT(number, HasValue());
  EXPECT_EQ(number->at("zelvo_t_num"), "5");
}

// The filter covers fetched names as well as written ones. Asking for PATH is no error: the entry
// is left out with a warning, and KEEP passes untouched.
TEST_F(ExtensionEnvironment, ReservedNameFetchedThroughKeysIsDropped) {
  auto config = store("");
  zelvo_testing::LogCapture log(extension_log());
  auto merged = merge_environment(Envs(TextMap{{"KEEP", "k"}}), std::vector<std::string>{"PATH"}, *config);
  ASSERT_THAT(merged, HasValue());
  EXPECT_EQ(*merged, (TextMap{{"KEEP", "k"}}));
  EXPECT_THAT(log.at("warning"), ElementsAre("Skipping disallowed env var: PATH"));
}

TEST_F(ExtensionEnvironment, SecretThatCannotBeFetchedFailsTheResolution) {
  struct Case {
    const char* secrets;
    const char* key;
    const char* error;
  };
  // The first key, "present", can be fetched in each row, so the rows also show that one bad key
  // fails the whole resolution instead of yielding a partial environment. The last two messages
  // name the type found and not the value: "s3cr3t" doesn't appear.
  const Case cases[] = {
      {"present: p\nother: x\n", "zelvo_t_missing",
       "invalid config: Failed to fetch secret 'zelvo_t_missing' from config: Configuration value not found: "
       "zelvo_t_missing"},
      {"present: p\nzelvo_t_not_text: 12345\n", "zelvo_t_not_text",
       "invalid config: Failed to fetch secret 'zelvo_t_not_text' from config: Failed to deserialize value: invalid "
       "type: integer, expected a string"},
      {"present: p\nzelvo_t_not_text: [s3cr3t]\n", "zelvo_t_not_text",
       "invalid config: Failed to fetch secret 'zelvo_t_not_text' from config: Failed to deserialize value: invalid "
       "type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secrets);
    auto config = store(c.secrets);
    auto resolved = resolve_extension_config(
        ExtensionConfig::Stdio{.name = "s", .cmd = "c", .env_keys = {"present", c.key}}, *config);
    EXPECT_THAT(resolved, ErrorIs(c.error));
    // Stops the test if there is a value, since error() may be asked only of a failed result.
    ASSERT_FALSE(resolved);
    EXPECT_TRUE(resolved.error().is<ExtensionError::ConfigError>());
  }
}

TEST_F(ExtensionEnvironment, SecretStoreThatCannotBeReadFailsWithItsError) {
  // An unclosed bracket makes the whole file unreadable, so the failure is a parse error, not a
  // key that wasn't found. Only the start of the message is checked, as the rest is the parser's
  // own wording.
  auto config = store("a: [unclosed\n");
  auto resolved =
      resolve_extension_config(ExtensionConfig::Stdio{.name = "s", .cmd = "c", .env_keys = {"k"}}, *config);
  ASSERT_FALSE(resolved);
  EXPECT_THAT(resolved.error().display(),
              HasSubstr("invalid config: Failed to fetch secret 'k' from config: Failed to deserialize value: "));
}

TEST_F(ExtensionEnvironment, StdioResolutionSubstitutesOnlyTheWorkingDirectory) {
  auto config = store("zelvo_t_secret: hunter2-value\n");
  // Captures from trace level upward, so the check at the end covers the most detailed messages
  // too.
  zelvo_testing::LogCapture log(extension_log(), spdlog::level::trace);
  auto resolved = resolve_extension_config(
      ExtensionConfig::Stdio{.name = "s",
                             .cmd = "${HOME_DIR}/run",
                             .args = {"${HOME_DIR}", "$zelvo_t_secret"},
                             .envs = {{"HOME_DIR", "/h"}},
                             .env_keys = {"zelvo_t_secret"},
                             .timeout = 7,
                             .cwd = "${ HOME_DIR }/work",
                             .available_tools = {"t"}},
      *config);
  ASSERT_THAT(resolved, HasValue());
  // The expected value has no env_keys: the fetched secret has moved into envs under its key,
  // leaving nothing to look up. cmd and args keep their references as text, so "$zelvo_t_secret"
  // doesn't put the secret on the command line.
  EXPECT_EQ(*resolved, ExtensionConfig(ExtensionConfig::Stdio{.name = "s",
                                                              .cmd = "${HOME_DIR}/run",
                                                              .args = {"${HOME_DIR}", "$zelvo_t_secret"},
                                                              .envs = {{"HOME_DIR", "/h"}, {"zelvo_t_secret", "hunter2-value"}},
                                                              .timeout = 7,
                                                              .cwd = "/h/work",
                                                              .available_tools = {"t"}}));
  for (const auto& line : log.lines()) EXPECT_THAT(line, Not(HasSubstr("hunter2")));
}

TEST_F(ExtensionEnvironment, StreamableHttpResolutionFetchesTheClientSecretAndSubstitutes) {
  platform::ScopedEnv token("ZELVO_T_TOKEN", "tok-123");
  auto config = store("zelvo_t_secret: client-secret-value\nzelvo_t_id: app-7\n");
  // The substitution sees the merged environment: "${zelvo_t_token}" comes from the process
  // variable, "${zelvo_t_id}" from the store and "$HOST" from the written envs.
  auto resolved = resolve_extension_config(
      ExtensionConfig::StreamableHttp{.name = "h",
                                      .uri = "https://$HOST/mcp",
                                      .envs = {{"HOST", "example.test"}},
                                      .env_keys = {"zelvo_t_token", "zelvo_t_id"},
                                      .headers = {{"Authorization", "Bearer ${zelvo_t_token}"}, {"${HOST}", "plain"}},
                                      .socket = "/run/${HOST}.sock",
                                      .client_id = "${zelvo_t_id}",
                                      .client_secret_key = "zelvo_t_secret",
                                      .scopes = {"read"}},
      *config);
  ASSERT_THAT(resolved, HasValue());
  const auto& http = std::get<ExtensionConfig::StreamableHttp>(resolved->variant());
  EXPECT_EQ(http.uri, "https://example.test/mcp");
  // Header names never change.
  EXPECT_EQ(http.headers, (TextMap{{"${HOST}", "plain"}, {"Authorization", "Bearer tok-123"}}));
  EXPECT_EQ(http.socket, "/run/example.test.sock");
  EXPECT_EQ(http.client_id, "app-7");
  // The field keeps the name of the secret, not its value; the value is found in envs under that
  // name.
  EXPECT_EQ(http.client_secret_key, "zelvo_t_secret");
  EXPECT_EQ(http.envs, (TextMap{{"HOST", "example.test"},
                                {"zelvo_t_id", "app-7"},
                                {"zelvo_t_secret", "client-secret-value"},
                                {"zelvo_t_token", "tok-123"}}));
  EXPECT_TRUE(http.env_keys.empty());
  EXPECT_EQ(http.scopes, std::vector<std::string>{"read"});

  // The client secret is fetched like any key: missing, it fails the resolution.
  auto without = resolve_extension_config(
      ExtensionConfig::StreamableHttp{.name = "h", .uri = "u", .client_secret_key = "zelvo_t_missing"}, *config);
  EXPECT_THAT(without, ErrorIs("invalid config: Failed to fetch secret 'zelvo_t_missing' from config: Configuration "
                               "value not found: zelvo_t_missing"));
}

// These two kinds skip the substitution altogether, so text that looks like a reference, even
// "${PATH}", comes back as it is.
TEST_F(ExtensionEnvironment, BuiltinAndPlatformComeBackUnchanged) {
  auto config = store("");
  const ExtensionConfig configs[] = {
      ExtensionConfig::Builtin{.name = "$HOME", .description = "${HOME}", .display_name = "$X", .timeout = 3},
      ExtensionConfig::Platform{.name = "todo", .description = "${PATH}", .bundled = true},
  };
  for (const auto& c : configs) {
    auto resolved = resolve_extension_config(c, *config);
    ASSERT_THAT(resolved, HasValue());
    EXPECT_EQ(*resolved, c);
  }
}

}  // namespace
