#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/credential_store.hpp"
#include "platform/environment.hpp"
#include "testing/expected_matchers.hpp"

using zelvo_testing::ErrorIs;

namespace {

bool unreachable(const std::string& text) { return text.find("platform secure storage") != std::string::npos; }

}  // namespace

TEST(SystemCredentialStore, WithoutASessionBusEveryCallFailsAsUnreachable) {
  platform::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  platform::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  auto store = platform::system_credential_store();
  auto got = store->get_password("zelvo-test", "secrets");
  ASSERT_THAT(got, ErrorIs("platform secure storage failure: no D-Bus session bus for the Secret Service"));
  auto set = store->set_password("zelvo-test", "secrets", "sk-never-stored");
  ASSERT_FALSE(set);
  EXPECT_TRUE(unreachable(set.error()));
  EXPECT_EQ(set.error().find("sk-never-stored"), std::string::npos);
}

TEST(SystemCredentialStore, ABusThatDoesNotAnswerIsUnreachable) {
  platform::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelvo-test-bus");
  auto got = platform::system_credential_store()->get_password("zelvo-test", "secrets");
  ASSERT_FALSE(got);
  EXPECT_TRUE(unreachable(got.error())) << got.error();
  // The failure is the bus's: the library itself was found and opened on first use.
  EXPECT_EQ(got.error().find("cannot load"), std::string::npos) << got.error();
}

// Reads an entry that no one has written from whatever store this machine has: it is either
// reported missing or the store is unreachable. Nothing is written.
TEST(SystemCredentialStore, ProbeOfTheRealStore) {
  std::random_device rd;
  auto service = "zelvo-probe-" + std::to_string(rd());
  auto got = platform::system_credential_store()->get_password(service, "secrets");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error() == platform::kNoCredentialEntry || unreachable(got.error())) << got.error();
}
