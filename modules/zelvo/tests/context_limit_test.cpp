/*
 * Checks where resolve_context_limit takes its value from when the model is unknown: the
 * environment setting, then the config file, then 128000, with zero, negative and non-numeric
 * settings refused.
 */
#include "zelvo/agents/context_limit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/core/provider_test_support.hpp"
#include "testing/core/scripted_provider.hpp"

namespace zelvo::agents {
namespace {

using zelvo_testing::run_async;

TEST(ContextLimit, TheSettingWinsAndABadOneStopsBeforeTheProvider) {
  zelvo::test_support::SettingsSandbox sandbox;
  zelvo::test_support::ScriptedProvider provider;
  const auto resolve = [&](std::optional<std::string> setting) {
    // The variable is set for the length of one call; nullopt stands for no setting.
    platform::ScopedEnv env("ZELVO_CONTEXT_LIMIT", std::move(setting));
    return run_async(resolve_context_limit(provider, "a-model-no-table-knows", sandbox.config()));
  };

  EXPECT_EQ(resolve(std::nullopt), 128000U) << "no table knows the model";
  EXPECT_EQ(resolve("200000"), 200000U);

  const auto zero = resolve("0");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "Failed to deserialize value: ZELVO_CONTEXT_LIMIT must be greater than 0");
  // A negative number and a word give the same kind of error.
  for (const char* bad : {"-5", "many"}) {
    const auto refused = resolve(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), config::ConfigError::Kind::DeserializeError) << bad;
  }

  // Written last, because the first check needs a sandbox without a limit in its file.
  sandbox.write_config("ZELVO_CONTEXT_LIMIT: 64000\n");
  EXPECT_EQ(resolve(std::nullopt), 64000U) << "the file's value when the environment has none";
}

}  // namespace
}  // namespace zelvo::agents
