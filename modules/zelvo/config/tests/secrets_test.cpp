/*
 * Checks how Config stores secrets, from the naming rules up to two processes writing at once.
 * Secrets live either in one credential-store entry, as a JSON map under the service name, or in
 * secrets.yaml. A change takes a lock, reads the whole map, alters it, writes it back and empties
 * the cache; reads are served from that cache until it is invalidated. The environment goes before
 * the stored map, so tests unset variables that could hide a stored value. In-memory and
 * file-backed credential stores stand in for the system's one, and can be told to fail or alter
 * what is written.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/json_tree.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/tests/fake_credential_store.hpp"
#include "zelvo/config/tests/section_test_support.hpp"
#include "zelvo/config/zelvo_mode.hpp"

using namespace zelvo::config;
using namespace zelvo::config::test_support;
using zelvo_testing::TempDir;
using zelvo_testing::file_mode;
using zelvo_testing::read_file;
using json = nlohmann::ordered_json;
using zelvo_testing::ErrorIs;
namespace fs = std::filesystem;

namespace {

// Turns either outcome into one string, so that tables of cases can list maps and error messages
// side by side. Keys come out in the order of SecretMap, not of the source: a file with B before A
// prints A first.
std::string shown(const std::expected<SecretMap, ConfigError>& r) {
  if (!r) return r.error().message();
  json j = json::object();
  for (const auto& [k, v] : *r) j[k] = v;
  return j.dump();
}

// Every test runs in its own directory, with the variables that steer the secret store unset and
// the per-user state directory (where keyring lock files go) inside it.
class Secrets : public ::testing::Test {
 protected:
  Secrets()
      : root_("ZELVO_PATH_ROOT", dir_.path().string()),
        state_("XDG_STATE_HOME", (dir_.path() / "state").string()),
        disable_("ZELVO_DISABLE_KEYRING", std::nullopt),
        strict_("ZELVO_STRICT_SECRETS", std::nullopt),
        service_("ZELVO_KEYRING_SERVICE", std::nullopt),
        legacy_("ZELVO_KEYRING_SERVICE_LEGACY", std::nullopt) {}

  fs::path config_dir() const { return dir_.path() / "config"; }
  fs::path config_file() const { return config_dir() / "config.yaml"; }
  fs::path secrets_file() const { return config_dir() / "secrets.yaml"; }

  // Takes the keyring as given instead of choosing it from the environment. secrets_file() is
  // passed as well, because the keyring path falls back to it when the entry is missing or the
  // store is unavailable.
  std::unique_ptr<Config> keyring_config(std::shared_ptr<platform::CredentialStore> store,
                                         std::string service = "zelvo") {
    return std::make_unique<Config>(std::vector<fs::path>{config_file()}, SecretStore::keyring(std::move(service)),
                                    std::move(store), secrets_file());
  }
  // Passes no credential store: with a file store chosen, the secrets are read from and written to
  // secrets_file().
  std::unique_ptr<Config> file_config() {
    return std::make_unique<Config>(std::vector<fs::path>{config_file()}, SecretStore::file(secrets_file()), nullptr,
                                    secrets_file());
  }
  // Goes through build_config_with, which chooses the store, imports legacy entries and logs the
  // diagnostics line. Tests of those steps need this helper; the others start from a store that is
  // already chosen.
  std::unique_ptr<Config> built(std::shared_ptr<platform::CredentialStore> store) {
    return build_config_with(ConfigSetup{{config_file()}, config_dir(), std::move(store)});
  }

  // Must stay ahead of the ScopedEnv members: root_ and state_ are set from its path, and members
  // are initialised in declaration order.
  TempDir dir_;
  platform::ScopedEnv root_, state_, disable_, strict_, service_, legacy_;
};

}  // namespace

// --- rules ------------------------------------------------------------------------------------------

TEST(SecretRules, KeyringServiceName) {
  // Blanks around the name are trimmed. A name that is unset, empty, blank or not valid UTF-8 (the
  // byte 0xff never is) gives the default "zelvo".
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "zelvo"}, {"  pelloran \t", "pelloran"}, {"   ", "zelvo"}, {"", "zelvo"}, {"bad\xff", "zelvo"},
  };
  for (const auto& [env, service] : cases) {
    platform::ScopedEnv set("ZELVO_KEYRING_SERVICE", env);
    EXPECT_EQ(keyring_service(), service) << env.value_or("(unset)");
  }
}

TEST(SecretRules, UnavailableStoresAndStrictMode) {
  // These texts mean that the credential store cannot be reached, which permits the fallback to
  // the file. Upper or lower case makes no difference: "KEYRING" counts, and so does the
  // lower-case "platform secure storage failure" used in later tests.
  for (const char* text : {"Platform secure storage failure: x", "DBus error", "org.freedesktop.secrets not provided",
                           "KEYRING locked", "No Secret Service here"}) {
    EXPECT_TRUE(is_keyring_unavailable(text)) << text;
  }
  // Here the store did answer, so falling back would be wrong. The first text mentions "secure
  // storage" and still does not count.
  for (const char* text : {"No matching entry found in secure storage", "Attribute too long", ""}) {
    EXPECT_FALSE(is_keyring_unavailable(text)) << text;
  }
  // The value is compared as it stands: " 1" is not trimmed, unlike the service name, and "true"
  // does not count.
  const std::pair<std::optional<std::string>, bool> strict[] = {
      {std::nullopt, false}, {"1", true}, {"true", false}, {" 1", false}};
  for (const auto& [env, expected] : strict) {
    platform::ScopedEnv set("ZELVO_STRICT_SECRETS", env);
    EXPECT_EQ(strict_secrets(), expected) << env.value_or("(unset)");
  }
}

TEST(SecretRules, KeyringLockFileNames) {
  TempDir dir;
  platform::ScopedEnv state("XDG_STATE_HOME", dir.path().string());
  // The directory below XDG_STATE_HOME is the same for each service; only the file name depends on
  // the service.
  const auto locks = dir.path() / "pelloran" / "locks";
  EXPECT_EQ(keyring_lock_path("pelloran"), locks / "keyring-pelloran.lock");
  // Letters, digits, '-', '.' and '_' stay, and other characters become '_'. In the next case é
  // takes two bytes in UTF-8 but yields one '_', so the replacement goes by character.
  EXPECT_EQ(keyring_lock_path("my svc/x"), locks / "keyring-my_svc_x.lock");
  EXPECT_EQ(keyring_lock_path("café-1.2_3"), locks / "keyring-caf_-1.2_3.lock");
  // Names that differ only in such characters share one lock.
  EXPECT_EQ(keyring_lock_path("a b"), keyring_lock_path("a/b"));
}

// --- choosing the store ---------------------------------------------------------------------------

TEST_F(Secrets, TheStoreIsChosenOnceFromTheEnvironmentAndTheFiles) {
  struct Case {
    std::optional<std::string> env;
    const char* file;
    SecretStore::Kind kind;
  };
  // The variable counts by presence: even "0" or an empty value turns the keyring off. The config
  // file counts by value: true and 1, plain or quoted, turn it off, while false, 2 and 'yes' leave
  // it on.
  const Case cases[] = {
      {std::nullopt, "", SecretStore::Kind::Keyring},
      {"0", "", SecretStore::Kind::File},  // set to anything
      {"", "", SecretStore::Kind::File},
      {std::nullopt, "ZELVO_DISABLE_KEYRING: true\n", SecretStore::Kind::File},
      {std::nullopt, "ZELVO_DISABLE_KEYRING: 'true'\n", SecretStore::Kind::File},
      {std::nullopt, "ZELVO_DISABLE_KEYRING: '1'\n", SecretStore::Kind::File},
      {std::nullopt, "ZELVO_DISABLE_KEYRING: 1\n", SecretStore::Kind::File},
      {std::nullopt, "ZELVO_DISABLE_KEYRING: false\n", SecretStore::Kind::Keyring},
      {std::nullopt, "ZELVO_DISABLE_KEYRING: 'yes'\n", SecretStore::Kind::Keyring},
      {std::nullopt, "ZELVO_DISABLE_KEYRING: 2\n", SecretStore::Kind::Keyring},
  };
  for (const auto& c : cases) {
    platform::ScopedEnv env("ZELVO_DISABLE_KEYRING", c.env);
    // Written before the build, because the store is chosen there and the Config keeps that
    // choice.
    dir_.write("config/config.yaml", c.file);
    auto config = built(std::make_shared<MemoryCredentialStore>());
    EXPECT_EQ(config->secret_store().kind(), c.kind) << c.env.value_or("(unset)") << " / " << c.file;
    if (c.kind == SecretStore::Kind::File) {
      EXPECT_EQ(config->secret_store().path(), secrets_file());
    }
  }
  // The loop's variable is gone by now and config.yaml still holds the last case, the value 2, so
  // the keyring is chosen again. The blanks around the name are trimmed.
  platform::ScopedEnv service("ZELVO_KEYRING_SERVICE", " pelloran ");
  EXPECT_EQ(built(std::make_shared<MemoryCredentialStore>())->secret_store(), SecretStore::keyring("pelloran"));

  // Switched off, the credential store is never written: secrets go to secrets.yaml.
  platform::ScopedEnv off("ZELVO_DISABLE_KEYRING", "1");
  // The store works, so a write count of 0 can only come from the choice made at the build, not
  // from a fallback after a failure.
  auto store = std::make_shared<MemoryCredentialStore>();
  auto config = built(store);
  ASSERT_TRUE(config->set_secret("TETRATE_API_KEY", "tk-1"));
  EXPECT_EQ(store->writes(), 0);
  EXPECT_EQ(read_file(secrets_file()), "TETRATE_API_KEY: tk-1\n");
  EXPECT_EQ(file_mode(secrets_file()), 0600u);
}

// --- the plain file ---------------------------------------------------------------------------------

TEST_F(Secrets, FileStoreRoundTripOwnerOnly) {
  auto config = file_config();
  // A variable of this name on the machine would win over the stored value and break the lookups
  // below.
  platform::ScopedEnv unset_a("OPENROUTER_API_KEY", std::nullopt);
  ASSERT_TRUE(config->set_secret("OPENROUTER_API_KEY", std::string("sk-or-1")));
  ASSERT_TRUE(config->set_secret("oauth_creds_github", json{{"client_id", "abc"}, {"scopes", {"repo"}}}));
  EXPECT_EQ(file_mode(secrets_file()), 0600u);
  EXPECT_TRUE(fs::exists(config_dir() / "secrets.yaml.lock"));
  EXPECT_EQ(read_file(secrets_file()),
            "OPENROUTER_API_KEY: sk-or-1\n"
            "oauth_creds_github:\n"
            "  client_id: abc\n"
            "  scopes:\n"
            "    - repo\n");
  EXPECT_EQ(config->get_secret<std::string>("OPENROUTER_API_KEY"), "sk-or-1");
  EXPECT_EQ(config->get_secret<json>("oauth_creds_github")->dump(), R"({"client_id":"abc","scopes":["repo"]})");
  // Store lookups are exact; the environment is looked up upper-cased and wins.
  EXPECT_EQ(config->get_secret<std::string>("openrouter_api_key").error(),
            ConfigError::not_found("openrouter_api_key"));
  {
    // The same lower-case key that the store did not find now succeeds, because it is upper-cased
    // for the environment only.
    platform::ScopedEnv env("OPENROUTER_API_KEY", "sk-from-env");
    EXPECT_EQ(config->get_secret<std::string>("openrouter_api_key"), "sk-from-env");
  }
  ASSERT_TRUE(config->delete_secret("OPENROUTER_API_KEY"));
  EXPECT_EQ(config->get_secret<std::string>("OPENROUTER_API_KEY").error(), ConfigError::not_found("OPENROUTER_API_KEY"));
  EXPECT_EQ(shown(config->all_secrets()), R"({"oauth_creds_github":{"client_id":"abc","scopes":["repo"]}})");
}

// A value the file's reader would refuse must not reach the file: every other secret would be
// unreadable after it.
TEST_F(Secrets, AFileWriteThatWouldNotReadBackFailsAndKeepsTheFile) {
  auto config = file_config();
  ASSERT_TRUE(config->set_secret("KEEP", std::string("kept")));
  const auto before = read_file(secrets_file());
  // Wraps "leaf" in five more arrays than kMaxJsonDepth allows. json::array is spelled out so that
  // each pass adds exactly one level.
  json deep = "leaf";
  for (std::size_t i = 0; i < zelvo_common::kMaxJsonDepth + 5; ++i) deep = json::array({deep});
  auto r = config->set_secret("DEEP", deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Failed to deserialize value: the written text does not read back"))
      << r.error().message();
  // The text is read back before it replaces the file, so a refused value leaves the old bytes in
  // place.
  EXPECT_EQ(read_file(secrets_file()), before);
  // Without this the next read could be answered from memory and would prove nothing about the
  // file.
  config->invalidate_secrets_cache();
  EXPECT_EQ(config->get_secret<std::string>("KEEP"), "kept");
}

TEST_F(Secrets, SecretsFileShapes) {
  auto config = file_config();
  // A missing file, an empty one, one with only a comment, and a list or scalar at the top all
  // read as no secrets. Only text that is not valid YAML is an error.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "{}"},
      {"", "{}"},
      {"# nothing\n", "{}"},
      {"- a\n- b\n", "{}"},
      {"scalar\n", "{}"},
      {"B: 1\nA: [x]\n", R"({"A":["x"],"B":1})"},
      {"A: [1,\n", "Failed to deserialize value: end of sequence flow not found at line 2 column 1"},
  };
  for (const auto& [text, expected] : cases) {
    // The missing-file case needs the file gone, and remove() does not mind if there is none. The
    // cache must be emptied too, since a change on disk is not noticed.
    fs::remove(secrets_file());
    if (text) dir_.write("config/secrets.yaml", *text);
    config->invalidate_secrets_cache();
    EXPECT_EQ(shown(config->all_secrets()), expected) << text.value_or("(missing)");
  }
}

TEST_F(Secrets, EmptyListsSucceedAtOnceButDeletingAMissingKeyRewrites) {
  auto config = file_config();
  // Empty lists return before anything is touched: not even the directory for the lock file is
  // made.
  EXPECT_TRUE(config->set_secrets({}));
  EXPECT_TRUE(config->delete_secrets({}));
  EXPECT_FALSE(fs::exists(config_dir()));
  // Deleting a key that is not there still writes the map back, so the file appears with an empty
  // one.
  ASSERT_TRUE(config->delete_secret("NEVER_STORED"));
  EXPECT_EQ(read_file(secrets_file()), "{}\n");
  // Items are applied in order, so a repeated key keeps its last value: A ends as 3.
  ASSERT_TRUE(config->set_secrets({{"A", 1}, {"B", 2}, {"A", 3}}));
  EXPECT_EQ(shown(config->all_secrets()), R"({"A":3,"B":2})");
  // A missing key in the list is skipped and does not stop A from being removed.
  ASSERT_TRUE(config->delete_secrets({"A", "MISSING"}));
  EXPECT_EQ(shown(config->all_secrets()), R"({"B":2})");
}

// --- the cache --------------------------------------------------------------------------------------

TEST_F(Secrets, TheCacheServesReadsUntilItIsInvalidated) {
  auto config = file_config();
  dir_.write("config/secrets.yaml", "KEY: one\n");
  platform::ScopedEnv unset("KEY", std::nullopt);
  // The line that reports a cache miss is logged at debug level, so the capture has to start
  // there.
  ConfigLog log(spdlog::level::debug);
  EXPECT_EQ(config->get_secret<std::string>("KEY"), "one");
  dir_.write("config/secrets.yaml", "KEY: two\n");  // changed by hand or by another process
  EXPECT_EQ(config->get_secret<std::string>("KEY"), "one");
  // Two reads gave one miss line: the second was answered from memory, which is why it still saw
  // "one".
  EXPECT_EQ(log.at("debug"), std::vector<std::string>{"secrets cache miss, fetching from storage"});
  // The revision goes up by one for each invalidation and for each change, so a holder of an older
  // number can tell that its copy is stale.
  auto before = config->revision();
  config->invalidate_secrets_cache();
  EXPECT_EQ(config->revision(), before + 1);
  EXPECT_EQ(config->get_secret<std::string>("KEY"), "two");
  // A change empties the cache too, so the next read sees the stored map.
  ASSERT_TRUE(config->set_secret("KEY", "three"));
  EXPECT_EQ(config->revision(), before + 2);
  EXPECT_EQ(config->get_secret<std::string>("KEY"), "three");
  // A failed read leaves the cache empty: the next read tries again.
  dir_.write("config/secrets.yaml", "KEY: [\n");
  config->invalidate_secrets_cache();
  // The kind is compared, not the parser's wording.
  EXPECT_EQ(config->get_secret<std::string>("KEY").error().kind(), ConfigError::Kind::DeserializeError);
  dir_.write("config/secrets.yaml", "KEY: four\n");
  EXPECT_EQ(config->get_secret<std::string>("KEY"), "four");
}

// --- the credential store ---------------------------------------------------------------------------

TEST_F(Secrets, CredentialStoreHoldsTheMapAsCompactJson) {
  auto store = std::make_shared<MemoryCredentialStore>();
  // The service name is used twice: as the name of the entry in the store and in the name of the
  // lock file.
  auto config = keyring_config(store, "pelloran");
  platform::ScopedEnv unset("GITHUB_COPILOT_TOKEN", std::nullopt);
  ASSERT_TRUE(config->set_secret("GITHUB_COPILOT_TOKEN", "ghu_1"));
  ASSERT_TRUE(config->set_secret("gateway_platform_config_slack", json{{"bot_token", "xoxb"}}));
  // One entry holds the whole map, so each change rewrites all secrets together.
  EXPECT_EQ(store->entry("pelloran"), R"({"GITHUB_COPILOT_TOKEN":"ghu_1","gateway_platform_config_slack":{"bot_token":"xoxb"}})");
  EXPECT_TRUE(fs::exists(dir_.path() / "state" / "pelloran" / "locks" / "keyring-pelloran.lock"));
  EXPECT_FALSE(fs::exists(secrets_file()));
  EXPECT_EQ(config->get_secret<std::string>("GITHUB_COPILOT_TOKEN"), "ghu_1");
}

TEST_F(Secrets, AMissingEntryReadsSecretsFileOutsideStrictMode) {
  auto store = std::make_shared<MemoryCredentialStore>();
  dir_.write("config/secrets.yaml", "FROM_FILE: 1\n");
  // The store is empty but works. A missing entry is enough to make the read go to secrets.yaml;
  // no failure is needed.
  auto config = keyring_config(store);
  EXPECT_EQ(shown(config->all_secrets()), R"({"FROM_FILE":1})");
  {
    // Strict mode turns the fallback off: the missing entry is then an empty map, not an error.
    platform::ScopedEnv strict("ZELVO_STRICT_SECRETS", "1");
    // The map read from the file is still cached and would hide the effect of strict mode.
    config->invalidate_secrets_cache();
    EXPECT_EQ(shown(config->all_secrets()), "{}");
  }
  // The next change copies what the file held into the credential store; the file stays.
  ASSERT_TRUE(config->set_secret("NEW", 2));
  EXPECT_EQ(store->entry("zelvo"), R"({"FROM_FILE":1,"NEW":2})");
  EXPECT_TRUE(fs::exists(secrets_file()));
}

TEST_F(Secrets, AnUnusableCredentialStoreFallsBackToTheFile) {
  auto store = std::make_shared<MemoryCredentialStore>();
  // The text is one that is_keyring_unavailable accepts; any other would come back as an error
  // instead of leading to the file. Reads and writes both have to fail, as a change does both.
  store->fail_reads("platform secure storage failure: no D-Bus session bus for the Secret Service");
  store->fail_writes("platform secure storage failure: no D-Bus session bus for the Secret Service");
  auto config = keyring_config(store);
  ConfigLog log;
  ASSERT_TRUE(config->set_secret("OPENAI_API_KEY", "sk-1"));
  EXPECT_EQ(read_file(secrets_file()), "OPENAI_API_KEY: sk-1\n");
  EXPECT_EQ(file_mode(secrets_file()), 0600u);
  // The fallback also sets the variable for this process, so a Config built from now on chooses
  // the file. This one keeps the kind it was built with, as the next check shows.
  EXPECT_EQ(platform::get_env("ZELVO_DISABLE_KEYRING"), "1");
  EXPECT_EQ(config->secret_store().kind(), SecretStore::Kind::Keyring);  // tried again every time
  EXPECT_EQ(shown(config->all_secrets()), R"({"OPENAI_API_KEY":"sk-1"})");
  // The number of warnings is left open, so each line is compared. The loop would pass on an empty
  // list, hence the check after it.
  for (const auto& line : log.at("warning")) EXPECT_EQ(line, "Keyring unavailable. Using file storage for secrets.");
  EXPECT_FALSE(log.at("warning").empty());
}

TEST_F(Secrets, OtherCredentialStoreFailuresAndStrictModeAreErrors) {
  // A null error text means that this operation succeeds.
  struct Case {
    const char* read_error;
    const char* write_error;
    bool strict;
    const char* message;
  };
  // The first two texts do not mean "unavailable", so they are errors even outside strict mode.
  // The last two do, and would lead to the file if strict mode did not forbid it. Each pair fails
  // once on the read and once on the write.
  const Case cases[] = {
      {"Attribute 'password' is longer than platform limit", nullptr, false,
       "Failed to access keyring: Attribute 'password' is longer than platform limit"},
      {nullptr, "Attribute 'password' is longer than platform limit", false,
       "Failed to access keyring: Attribute 'password' is longer than platform limit"},
      {"platform secure storage failure: locked", nullptr, true,
       "Failed to access keyring: platform secure storage failure: locked"},
      {nullptr, "platform secure storage failure: locked", true,
       "Failed to access keyring: platform secure storage failure: locked"},
  };
  for (const auto& c : cases) {
    platform::ScopedEnv strict("ZELVO_STRICT_SECRETS", c.strict ? std::optional<std::string>("1") : std::nullopt);
    auto store = std::make_shared<MemoryCredentialStore>();
    if (c.read_error) store->fail_reads(c.read_error);
    if (c.write_error) store->fail_writes(c.write_error);
    auto config = keyring_config(store);
    auto r = config->set_secret("K", "value-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // No file means that the failed change was not quietly stored in plain text.
    EXPECT_FALSE(fs::exists(secrets_file()));
  }
}

TEST_F(Secrets, StoredTextThatIsNoJsonObjectIsAnErrorWithoutTheText) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto config = keyring_config(store);
  // Valid JSON, but a string and not a map. The message may name the type found, never the text,
  // which could itself be a secret.
  store->put("zelvo", "\"sk-raw-password\"");
  EXPECT_EQ(config->all_secrets().error().message(), "Failed to deserialize value: invalid type: string, expected a map");
  // put() goes around the Config, so the cache is emptied by hand before the cut-off text is read.
  store->put("zelvo", "{\"A\": 1");
  config->invalidate_secrets_cache();
  auto broken = config->all_secrets();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ConfigError::Kind::DeserializeError);
  // The store is not changed by a change that cannot read it.
  EXPECT_FALSE(config->set_secret("B", 2));
  // A change writes the whole map, so going on after a failed read would replace the entry with B
  // alone.
  EXPECT_EQ(store->entry("zelvo"), "{\"A\": 1");
}

TEST_F(Secrets, AWriteThatDoesNotReadBackIsRolledBack) {
  // Stands for a store that loses data: the change intends 2 keys and reads back 1.
  auto drop_a_key = [](const std::string& text) {
    auto j = json::parse(text);
    j.erase(j.begin());
    return j.dump();
  };
  // Keeps the number of keys, so the failure is found only if values are compared too: intended 2,
  // read back 2, and still refused.
  auto change_a_value = [](const std::string& text) {
    auto j = json::parse(text);
    j.begin().value() = "changed";
    return j.dump();
  };
  // An empty alter leaves the write as it is.
  struct Case {
    std::function<std::string(const std::string&)> alter;
    std::set<int> failing_reads;  // 1: the change's read, 2: the previous map, 3: the read-back
    const char* message;
  };
  // In the third case the write itself is intact, but a failed read-back counts as a failed check
  // and is rolled back as well. In the fourth the previous map could not be read, so there is
  // nothing to restore and the message says so.
  const Case cases[] = {
      {drop_a_key, {},
       "Failed to access keyring: secret store verification failed (intended 2 key(s), read back 1 key(s)); previous "
       "values restored"},
      {change_a_value, {},
       "Failed to access keyring: secret store verification failed (intended 2 key(s), read back 2 key(s)); previous "
       "values restored"},
      {nullptr, {3},
       "Failed to access keyring: secret store verification failed (read back failed: Failed to access keyring: "
       "boom); previous values restored"},
      {drop_a_key, {2},
       "Failed to access keyring: secret store verification failed (intended 2 key(s), read back 1 key(s)); previous "
       "state unknown; values not rolled back"},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<MemoryCredentialStore>();
    store->put("zelvo", R"({"OLD":"old"})");
    // Only the first write is altered. The write that restores the old map is the second one and
    // must go through intact.
    if (c.alter) store->alter_write(1, c.alter);
    store->fail_read_numbers(c.failing_reads, "boom");
    auto config = keyring_config(store);
    auto before = config->revision();
    auto r = config->set_secret("NEW", "new-value");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(config->revision(), before + 1);  // the cache is emptied either way
    // With read 2 failing, nothing is rolled back, so there is no restored entry to compare.
    if (c.failing_reads.count(2) == 0) {
      EXPECT_EQ(store->entry("zelvo"), R"({"OLD":"old"})");
    }
  }
}

TEST_F(Secrets, ABusyLockFailsAfterThreeSecondsAndEmptyListsTakeNoLock) {
  auto config = file_config();
  // The lock file lies in this directory, and the test takes the lock before any Config has
  // created it.
  fs::create_directories(config_dir());
  auto held = platform::FileLock::acquire(config_dir() / "secrets.yaml.lock", platform::FileLock::Mode::Exclusive);
  ASSERT_TRUE(held);
  // Succeeds while the lock is held, so an empty list never asks for it.
  EXPECT_TRUE(config->set_secrets({}));
  // A steady clock, so that a change of the system time cannot distort the measured wait.
  auto start = std::chrono::steady_clock::now();
  auto r = config->set_secret("K", "v");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Failed to lock config file: secrets store is busy (another process holds the lock): Resource temporarily "
            "unavailable");
  // The limits leave room around the three seconds: 100 ms below for timing, and more above for a
  // slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::seconds(6));
  EXPECT_FALSE(fs::exists(secrets_file()));
}

TEST_F(Secrets, SecretValuesNeverReachErrorTexts) {
  const std::string value = "sk-live-0123456789";
  // A failing write: the secrets file's directory cannot be created.
  dir_.write("config", "a file where the directory should be\n");
  // The directory of secrets.yaml is a plain file at this point, so the change must fail before
  // anything is stored.
  auto config = file_config();
  auto failed = config->set_secret("OPENAI_API_KEY", value);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().find(value), std::string::npos) << failed.error().message();
  // Here config_dir() names that plain file, so remove() deletes it and a real directory can be
  // made again.
  fs::remove(config_dir());

  // A failing keyring write, a value of the wrong kind, from the store and from the environment.
  auto store = std::make_shared<MemoryCredentialStore>();
  // The same value sits under two keys, so that both a built-in type and a reader of its own kind
  // are made to refuse it.
  store->put("zelvo", json{{"OPENAI_API_KEY", value}, {"MODE", value}}.dump());
  auto keyring = keyring_config(store);
  // Otherwise a variable of this name would be read in place of the stored value.
  platform::ScopedEnv unset("OPENAI_API_KEY", std::nullopt);
  EXPECT_EQ(keyring->get_secret<std::int32_t>("OPENAI_API_KEY").error().message(),
            "Failed to deserialize value: invalid type: string, expected i32");
  // The message lists the accepted names but leaves out the one that was found.
  EXPECT_EQ(keyring->get_secret_as("MODE", read_zelvo_mode).error().message(),
            "Failed to deserialize value: unknown variant, expected one of `auto`, `approve`, `smart_approve`, `chat`");
  {
    // The same key now comes from the environment, whose values take another path to the same kind
    // of message.
    platform::ScopedEnv env("OPENAI_API_KEY", value);
    EXPECT_EQ(keyring->get_secret<bool>("OPENAI_API_KEY").error().message(),
              "Failed to deserialize value: invalid type: string, expected a boolean");
  }
  // Not a text that means "unavailable", so the write fails with an error instead of falling back
  // to the file.
  store->fail_writes("Attribute 'password' is longer than platform limit");
  auto write = keyring->set_secret("OTHER", value);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message().find(value), std::string::npos);
  // The store still refuses writes, yet the message is about UTF-8: the bytes are checked before
  // the store is asked to write.
  auto bad_bytes = keyring->set_secret("OTHER", std::string("sk-\xff-tail"));
  ASSERT_THAT(bad_bytes, ErrorIs("Failed to deserialize value: secret keys and values must be valid UTF-8"));
}

TEST_F(Secrets, UpdateSecretWritesOnlyWhenTheRecordChanges) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto config = keyring_config(store);
  // Builds an update step that reports through its result whether it changed the record. The code
  // is moved into the inner lambda, which outlives this call.
  auto add_code = [](std::string code) {
    return [code = std::move(code)](json& codes) {
      // Must be looked up before the assignment, after which the code is always present.
      bool added = !codes.contains(code);
      codes[code] = true;
      return added;
    };
  };
  // The key is not stored yet, so the step starts from an empty object. The result carries the
  // step's own answer: true for a code that was added.
  auto r = config->update_secret_as<json>("gateway_pending_codes", zelvo_common::read_json_object, add_code("1234"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(store->entry("zelvo"), R"({"gateway_pending_codes":{"1234":true}})");
  // Remembered so that the second, unchanged update can be shown to write nothing.
  int writes = store->writes();
  r = config->update_secret_as<json>("gateway_pending_codes", zelvo_common::read_json_object, add_code("1234"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(store->writes(), writes);
  // A step that returns nothing counts as a change and is written. The missing counter starts at
  // 0, so it ends at 5.
  ASSERT_TRUE(config->update_secret<std::int32_t>("COUNTER", [](std::int32_t& n) { n += 5; }));
  EXPECT_EQ(config->get_secret<std::int32_t>("COUNTER"), 5);
  // The stored value is a map, so it cannot be read as a number and the update is an error; it is
  // not replaced by a fresh 0.
  auto wrong = config->update_secret<std::int32_t>("gateway_pending_codes", [](std::int32_t& n) { n += 1; });
  ASSERT_THAT(wrong, ErrorIs("Failed to deserialize value: invalid type: map, expected i32"));
}

TEST_F(Secrets, SetParamOrSecret) {
  auto config = file_config();
  // The last argument decides: true sends the value to the secrets, false to config.yaml. Each
  // call leaves the other file alone.
  ASSERT_TRUE(config->set_param_or_secret("TOKEN", "t-1", true));
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(read_file(secrets_file()), "TOKEN: t-1\n");
  ASSERT_TRUE(config->set_param_or_secret("ZELVO_MODEL", "gpt", false));
  EXPECT_EQ(read_file(config_file()), "ZELVO_MODEL: gpt\n");
  EXPECT_EQ(read_file(secrets_file()), "TOKEN: t-1\n");
}

// --- building: legacy import and diagnostics ---------------------------------------------------------

TEST_F(Secrets, LegacyEntryKeysAreImportedOnceWithoutOverwriting) {
  auto store = std::make_shared<MemoryCredentialStore>();
  store->put("zelvo", R"({"A":"current"})");
  // A is in both entries and keeps its current value; only B is new, so one key is imported.
  store->put("legacy-service", R"({"A":"legacy","B":"b"})");
  // The blanks are trimmed before the name is used for the lookup and the marker.
  platform::ScopedEnv legacy("ZELVO_KEYRING_SERVICE_LEGACY", " legacy-service ");
  ConfigLog log;
  auto config = built(store);
  EXPECT_EQ(store->entry("zelvo"), R"({"A":"current","B":"b"})");
  EXPECT_EQ(store->entry("legacy-service"), R"({"A":"legacy","B":"b"})");
  // The marker carries the service name, so it stands for this one legacy entry. The entry itself
  // is left as it was.
  EXPECT_EQ(read_file(config_file()), "ZELVO_KEYRING_LEGACY_MIGRATED:legacy-service: 1 keys imported\n");
  auto info = log.at("info");
  // Of the three lines, only the first two belong to the import and are compared.
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0], "Legacy keyring migration: 1 key(s) reconciled from 'legacy-service'.");
  EXPECT_EQ(info[1], "legacy keyring migration done: 1 key(s) imported from 'legacy-service'");
  // The marker stops a second import.
  int legacy_reads = store->reads_of("legacy-service");
  // A new key in the legacy entry would turn up in the current one if the import ran again. The
  // unchanged read count shows that it was not even looked at.
  store->put("legacy-service", R"({"C":"c"})");
  built(store);
  EXPECT_EQ(store->reads_of("legacy-service"), legacy_reads);
  EXPECT_EQ(store->entry("zelvo"), R"({"A":"current","B":"b"})");
}

TEST_F(Secrets, LegacyImportEdgeCases) {
  // The legacy service is the current one: nothing is read, the marker says so.
  {
    auto store = std::make_shared<MemoryCredentialStore>();
    platform::ScopedEnv legacy("ZELVO_KEYRING_SERVICE_LEGACY", "zelvo");
    built(store);
    EXPECT_EQ(read_file(config_file()), "ZELVO_KEYRING_LEGACY_MIGRATED:zelvo: 0 keys imported\n");
    EXPECT_EQ(store->writes(), 0);
  }
  // The marker from the block above would make the next check for a missing config.yaml fail.
  fs::remove(config_file());
  // A legacy entry that is no JSON object is retried at the next start: no marker.
  {
    auto store = std::make_shared<MemoryCredentialStore>();
    store->put("old", "not json");
    platform::ScopedEnv legacy("ZELVO_KEYRING_SERVICE_LEGACY", "old");
    ConfigLog log;
    built(store);
    EXPECT_FALSE(fs::exists(config_file()));
    // The failed import is only a warning; the build itself goes through.
    ASSERT_EQ(log.at("warning").size(), 1u);
    EXPECT_TRUE(log.at("warning")[0].starts_with("legacy keyring migration failed (will retry next start): "))
        << log.at("warning")[0];
  }
  // A plain-file store never imports.
  {
    auto store = std::make_shared<MemoryCredentialStore>();
    store->put("old", R"({"A":1})");
    platform::ScopedEnv legacy("ZELVO_KEYRING_SERVICE_LEGACY", "old");
    // Chooses the file store, which is what keeps the import from running even though a legacy
    // entry exists.
    platform::ScopedEnv disabled("ZELVO_DISABLE_KEYRING", "1");
    built(store);
    EXPECT_EQ(store->reads_of("old"), 0);
    EXPECT_FALSE(fs::exists(config_file()));
  }
}

TEST_F(Secrets, TheDiagnosticsLineShowsSizesAndNamesButNoValues) {
  // No entry means that nothing is stored under the service; no legacy means that the variable is
  // unset.
  struct Case {
    std::optional<std::string> entry;
    std::optional<std::string> legacy;
    std::string line;
  };
  // The first entry is 29 characters long, and its names are listed as stored, B before A. A
  // missing entry and one that is no JSON both give parses=false and no names, but the second
  // still counts its 11 characters. The legacy name is shown as set: its leading blank is kept,
  // and quotes and backslashes are escaped.
  const Case cases[] = {
      {R"({"B":1,"A":"sk-secret-value"})", std::nullopt,
       "secrets store diagnostics: service='zelvo' legacy=None entry_chars=29 capacity_used_pct=2 key_count=2 "
       "parses=true key_names=[\"B\", \"A\"]"},
      {std::nullopt, "zelvo", "secrets store diagnostics: service='zelvo' legacy=Some(\"zelvo\") entry_chars=0 "
                              "capacity_used_pct=0 key_count=0 parses=false key_names=[]"},
      {"sk-not-json", " a\"b\\c", "secrets store diagnostics: service='zelvo' legacy=Some(\" a\\\"b\\\\c\") "
                                 "entry_chars=11 capacity_used_pct=0 key_count=0 parses=false key_names=[]"},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<MemoryCredentialStore>();
    if (c.entry) store->put("zelvo", *c.entry);
    platform::ScopedEnv legacy("ZELVO_KEYRING_SERVICE_LEGACY", c.legacy);
    platform::ScopedEnv disabled("ZELVO_DISABLE_KEYRING", "1");  // read for the line all the same
    ConfigLog log;
    built(store);
    auto info = log.at("info");
    // The file store skips the import, so no line of the import joins the diagnostics line.
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], c.line);
    // Both stored texts that stand for a secret begin with "sk-", so one search covers them.
    EXPECT_EQ(info[0].find("sk-"), std::string::npos);
  }
}

// --- several processes --------------------------------------------------------------------------------

// Two processes write many distinct secrets at the same time; the lock file keeps every one.
TEST_F(Secrets, TwoProcessesWritingAtOnceBothLand) {
  constexpr int kEach = 25;
  auto entries = dir_.path() / "entries";
  fs::create_directories(entries);
  for (bool keyring : {false, true}) {
    SCOPED_TRACE(keyring ? "credential store" : "secrets.yaml");
    // Called in each child after the fork, so each has a Config and cache of its own. The
    // credential store keeps its entries in a shared directory; one held in memory would be copied
    // by fork and never see the other's writes.
    auto make = [&]() -> std::unique_ptr<Config> {
      if (!keyring) return file_config();
      return keyring_config(std::make_shared<FileCredentialStore>(entries));
    };
    // A start gate: each child blocks on reading one byte until the parent has started both.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(go[1]);
        char c;
        // Anything but one byte, such as the end of the pipe if the parent closes it without
        // writing, ends the child with status 2. Status 1 stands for a failed change. The child
        // always leaves through _exit, so it never returns into the test runner or runs the
        // fixture's destructor.
        if (::read(go[0], &c, 1) != 1) ::_exit(2);
        auto config = make();
        for (int i = 0; i < kEach; ++i) {
          // The process number and the index make the keys distinct, so neither child overwrites
          // the other's: 2 * 25 = 50 in all.
          auto key = "KEY_" + std::to_string(p) + "_" + std::to_string(i);
          if (!config->set_secret(key, "value-" + std::to_string(i))) ::_exit(1);
        }
        ::_exit(0);
      }
      children.push_back(child);
    }
    ::close(go[0]);
    // Two bytes for two children, as each reads exactly one.
    ASSERT_EQ(::write(go[1], "xx", 2), 2);  // both start together
    ::close(go[1]);
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // WIFEXITED comes first because the exit status has no meaning for a child that was killed
      // by a signal.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // A fresh Config has nothing cached, so it reads what the children really stored.
    auto all = make()->all_secrets();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), static_cast<std::size_t>(2 * kEach));
  }
}

TEST_F(Secrets, NotifySecretsChangedEmptiesTheProcessWideCache) {
  // Set before the global Config is asked for, and the bus variables are unset, to keep the test
  // away from the user's own keyring.
  platform::ScopedEnv disabled("ZELVO_DISABLE_KEYRING", "1");
  platform::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  platform::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  auto& global = Config::global();
  // The global Config lives as long as the process, so both counters may already have moved. Only
  // the differences are compared: one notification raises each by one.
  auto revision = global.revision();
  auto changes = credentials_change_count();
  notify_secrets_changed();
  EXPECT_EQ(global.revision(), revision + 1);
  EXPECT_EQ(credentials_change_count(), changes + 1);
}
