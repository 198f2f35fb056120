#include <gtest/gtest.h>

#include "testing/async_run.hpp"
#include "testing/core/scripted_provider.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/providers/provider_registry.hpp"

using namespace zelvo::providers;
using zelvo::test_support::ScriptedProvider;
using zelvo_testing::run_async;
using zelvo_testing::HasValue;

namespace {

struct ConstructorCall {
  std::vector<std::string> extensions;
  std::optional<std::filesystem::path> working_dir;
};

// An entry whose constructor records its arguments and names its provider `made_as`.
ProviderRegistryEntry recording_entry(std::string name, std::string made_as, std::vector<ConstructorCall>& calls) {
  ProviderRegistryEntry e;
  e.metadata.name = std::move(name);
  e.constructor = [&calls, made_as](std::vector<zelvo::config::ExtensionConfig> extensions,
                                    std::optional<std::filesystem::path> dir) -> ProviderCreation {
    ConstructorCall call;
    for (const auto& x : extensions) call.extensions.push_back(x.name());
    call.working_dir = std::move(dir);
    calls.push_back(std::move(call));
    if (made_as.empty()) co_return std::unexpected(std::string("cannot start the agent"));
    co_return std::make_shared<ScriptedProvider>(made_as);
  };
  return e;
}

zelvo::config::ExtensionConfig builtin(std::string name) {
  zelvo::config::ExtensionConfig::Builtin b;
  b.name = std::move(name);
  return b;
}

}  // namespace

TEST(ProviderRegistry, LookupIsByExactNameAndHandsOutCopies) {
  std::vector<ConstructorCall> calls;
  ProviderRegistry registry;
  auto entry = recording_entry("openai", "first", calls);
  entry.toolshim = true;
  registry.insert_entry(entry);
  for (const char* unknown : {"OpenAI", "openai ", "", "anthropic"}) {
    EXPECT_EQ(provider_registry_entry(registry, unknown).error(), std::string("Unknown provider: ") + unknown);
  }
  auto copy = provider_registry_entry(registry, "openai");
  ASSERT_THAT(copy, HasValue());
  EXPECT_TRUE(copy->toolshim);

  // A later registration under the same name replaces the entry whole; the copy keeps the old one.
  registry.insert_entry(recording_entry("openai", "second", calls));
  auto replaced = provider_registry_entry(registry, "openai");
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(replaced->toolshim);
  EXPECT_EQ((*run_async(registry_entry_create(*copy, {})))->name(), "first");
  EXPECT_EQ((*run_async(registry_entry_create(*replaced, {})))->name(), "second");
}

TEST(ProviderRegistry, CreationPassesTheExtensionsAndTheDirectory) {
  std::vector<ConstructorCall> calls;
  auto entry = recording_entry("claude-acp", "claude-acp", calls);
  auto shared = run_async(registry_entry_create(entry, {builtin("developer")}));
  ASSERT_THAT(shared, HasValue());
  auto in_dir = run_async(registry_entry_create_in_dir(entry, {builtin("a"), builtin("b")}, "/work/project"));
  ASSERT_THAT(in_dir, HasValue());
  EXPECT_NE(*shared, *in_dir);  // every call makes a new provider
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].extensions, std::vector<std::string>{"developer"});
  EXPECT_EQ(calls[0].working_dir, std::nullopt);
  EXPECT_EQ(calls[1].extensions, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(calls[1].working_dir, std::filesystem::path("/work/project"));

  auto failing = recording_entry("broken", "", calls);
  EXPECT_EQ(run_async(registry_entry_create(failing, {})).error(), "cannot start the agent");
}
