/*
 * Tests two settings used when an extension starts: its timeout and its OAuth client data. The
 * timeout is chosen from the extension's own value, the general setting and a default, in that
 * order, with the general setting read through a Config built on temporary files. The OAuth
 * settings are worked out from plain arguments and a map that stands for the environment, so those
 * tests need no files.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/agents/extension/start_settings.hpp"
#include "zelvo/config/config.hpp"

namespace {

using namespace zelvo::agents::extension;
using zelvo::config::Config;
using zelvo::config::SecretStore;
using namespace std::chrono_literals;

// Both files are written before the Config is built on them. They lie in the caller's directory,
// which should outlive the returned object.
std::unique_ptr<Config> store(zelvo_testing::TempDir& dir, std::string_view config_yaml) {
  dir.write("config.yaml", config_yaml);
  auto secrets = dir.write("secrets.yaml", "");
  return std::make_unique<Config>(std::vector<std::filesystem::path>{dir.path() / "config.yaml"},
                                  SecretStore::file(secrets), nullptr, secrets);
}

TEST(StartSettings, TheTimeOutComesFromTheConfigurationThenTheSettingThenTheDefault) {
  // The variable wins over the file, so a value inherited from the surrounding process would spoil
  // the cases; it is kept unset for the whole test.
  platform::ScopedEnv unset("ZELVO_DEFAULT_EXTENSION_TIMEOUT", std::nullopt);
  struct Case {
    std::string_view file;
    std::optional<std::uint64_t> configured;
    std::chrono::seconds expected;
  };
  // Text and negative numbers fall back to 300 seconds, but 0 is a valid setting and is kept.
  const Case cases[] = {
      {"ZELVO_DEFAULT_EXTENSION_TIMEOUT: 42\n", 7, 7s},  // a configured value always wins
      {"ZELVO_DEFAULT_EXTENSION_TIMEOUT: 42\n", std::nullopt, 42s},
      {"other: 1\n", std::nullopt, 300s},
      {"ZELVO_DEFAULT_EXTENSION_TIMEOUT: soon\n", std::nullopt, 300s},
      {"ZELVO_DEFAULT_EXTENSION_TIMEOUT: -5\n", std::nullopt, 300s},
      {"ZELVO_DEFAULT_EXTENSION_TIMEOUT: 0\n", std::nullopt, 0s},
  };
  for (const auto& c : cases) {
    zelvo_testing::TempDir dir;
    auto config = store(dir, c.file);
    EXPECT_EQ(effective_timeout(c.configured, *config), c.expected) << c.file;
  }

  // The environment variable wins over the file, and a non-number there is dropped silently.
  zelvo_testing::TempDir dir;
  auto config = store(dir, "ZELVO_DEFAULT_EXTENSION_TIMEOUT: 42\n");
  {
    platform::ScopedEnv set("ZELVO_DEFAULT_EXTENSION_TIMEOUT", "9");
    EXPECT_EQ(effective_timeout(std::nullopt, *config), 9s);
  }
  {
    platform::ScopedEnv set("ZELVO_DEFAULT_EXTENSION_TIMEOUT", "later");
    // The result is the default and not the file's 42: a variable that is set but unusable still
    // hides the file.
    EXPECT_EQ(effective_timeout(std::nullopt, *config), 300s);
  }
}

TEST(StartSettings, OAuthClientSettingsFromTheConfiguration) {
  using Env = std::map<std::string, std::string>;
  const std::vector<std::string> scopes{"read", "write"};

  // The environment holds a secret, but no key asks for it, so the result has none.
  auto plain = oauth_client_settings("client-1", std::nullopt, scopes, Env{{"SECRET", "s3"}});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, (OAuthClientSettings{"client-1", scopes, std::nullopt}));

  auto with_secret = oauth_client_settings("client-1", "SECRET", {}, Env{{"SECRET", "s3"}});
  ASSERT_TRUE(with_secret.has_value());
  EXPECT_EQ(*with_secret, (OAuthClientSettings{"client-1", {}, "s3"}));

  auto none = oauth_client_settings(std::nullopt, std::nullopt, {}, Env{});
  ASSERT_TRUE(none.has_value());
  // With nothing configured the call succeeds with an empty optional, which is distinct from both
  // settings and an error.
  EXPECT_FALSE(none->has_value());

  struct Failure {
    std::optional<std::string> client_id;
    std::optional<std::string> secret_key;
    std::vector<std::string> scopes;
    Env environment;
    std::string display;
  };
  // A secret key or scopes without a client id are refused, even where the secret itself could be
  // found.
  const Failure failures[] = {
      {"client-1", "SECRET", {}, Env{}, "invalid config: Secret 'SECRET' not found"},
      // The key is looked up exactly as configured.
      {"client-1", "secret", {}, Env{{"SECRET", "s3"}}, "invalid config: Secret 'secret' not found"},
      {std::nullopt, "SECRET", {}, Env{{"SECRET", "s3"}}, "invalid config: client_secret_key requires client_id"},
      {std::nullopt, std::nullopt, scopes, Env{}, "invalid config: scopes requires client_id"},
  };
  for (const auto& f : failures) {
    auto result = oauth_client_settings(f.client_id, f.secret_key, f.scopes, f.environment);
    ASSERT_FALSE(result.has_value()) << f.display;
    EXPECT_EQ(result.error().display(), f.display);
  }
}

}  // namespace
