/*
 * Checks ProviderRegistry and the functions that create providers from its entries directly,
 * without a start-up around them. recording_entry supplies entries whose constructors write their
 * arguments into a `calls` list, which the tests read back to see what creation passed on; the
 * list is declared first, so it outlives the entries. Lookups return copies, and inserting under
 * an existing name replaces the whole entry, flags and cleanup hook included.
 */
#include <gtest/gtest.h>
#include <algorithm>

#include "testing/async_run.hpp"
#include "testing/core/registry_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/providers/provider_registry.hpp"

using namespace zelvo::providers;
using zelvo::test_support::ConstructorCall;
using zelvo::test_support::recording_entry;
using zelvo::test_support::builtin_extension;
using zelvo_testing::run_async;
using zelvo_testing::HasValue;

TEST(ProviderRegistry, LookupIsByExactNameAndHandsOutCopies) {
  std::vector<ConstructorCall> calls;
  ProviderRegistry registry;
  auto entry = recording_entry("openai", "first", calls);
  // Set on the first entry only, so that its absence after the second registration shows nothing
  // was merged.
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
  // The two entries share an id but name their providers differently, so the name shows which
  // constructor ran: the copy's old one or the replacement's.
  EXPECT_EQ((*run_async(registry_entry_create(*copy, {})))->name(), "first");
  EXPECT_EQ((*run_async(registry_entry_create(*replaced, {})))->name(), "second");
}

TEST(ProviderRegistry, CreationPassesTheExtensionsAndTheDirectory) {
  std::vector<ConstructorCall> calls;
  auto entry = recording_entry("claude-acp", "claude-acp", calls);
  auto shared = run_async(registry_entry_create(entry, {builtin_extension("developer")}));
  ASSERT_THAT(shared, HasValue());
  auto in_dir = run_async(registry_entry_create_in_dir(entry, {builtin_extension("a"), builtin_extension("b")}, "/work/project"));
  ASSERT_THAT(in_dir, HasValue());
  EXPECT_NE(*shared, *in_dir);  // every call makes a new provider
  ASSERT_EQ(calls.size(), 2u);
  // Calls are recorded in the order they were made, so index 0 is the creation without a directory
  // and index 1 the one in /work/project.
  EXPECT_EQ(calls[0].extensions, std::vector<std::string>{"developer"});
  EXPECT_EQ(calls[0].working_dir, std::nullopt);
  EXPECT_EQ(calls[1].extensions, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(calls[1].working_dir, std::filesystem::path("/work/project"));
  EXPECT_FALSE(calls[0].probe || calls[1].probe);

  // This entry's constructor fails, and creation passes its error on without a prefix.
  auto failing = recording_entry("broken", "", calls);
  EXPECT_EQ(run_async(registry_entry_create(failing, {})).error(), "cannot start the agent");
}

TEST(ProviderRegistry, AProbeGetsNoDirectoryAndEveryCallGetsTheEntrysTlsSettings) {
  std::vector<ConstructorCall> calls;
  auto entry = recording_entry("copilot-acp", "copilot-acp", calls);
  entry.tls = ProviderTlsConfig{.client_identity = std::nullopt, .ca_bundle = std::filesystem::path("/etc/ca.pem")};
  // Extensions are given to the probe as well, to show that it passes them on and leaves out only
  // the directory.
  ASSERT_THAT(run_async(registry_entry_create_probe(entry, {builtin_extension("developer")})), HasValue());
  ASSERT_THAT(run_async(registry_entry_create(entry, {})), HasValue());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].probe);
  EXPECT_EQ(calls[0].working_dir, std::nullopt);
  EXPECT_EQ(calls[0].extensions, std::vector<std::string>{"developer"});
  EXPECT_FALSE(calls[1].probe);
  // The settings come from the entry, not from the caller, so the probe and the ordinary creation
  // receive the same ones.
  for (const auto& c : calls) EXPECT_EQ(c.tls, entry.tls);
}

TEST(ProviderRegistry, CleanupHooksAttachOnlyToRegisteredKindsAndRemovalTakesEveryMatch) {
  std::vector<ConstructorCall> calls;
  ProviderRegistry registry;
  // "customer" shares six letters with the two custom kinds but lacks the underscore, so removal
  // by the prefix "custom_" must leave it alone.
  for (const char* id : {"openai", "custom_a", "custom_b", "customer"}) registry.insert_entry(recording_entry(id, id, calls));
  auto hook = std::make_shared<const std::function<boost::asio::awaitable<std::expected<void, std::string>>()>>(
      []() -> boost::asio::awaitable<std::expected<void, std::string>> { co_return std::expected<void, std::string>{}; });
  registry.set_cleanup_hook("openai", hook);
  registry.set_cleanup_hook("huggingface", hook);  // not registered: nothing happens
  EXPECT_EQ(registry.entry("openai")->cleanup_hook, hook);
  // Setting a hook for an unknown id must not create an entry for it.
  EXPECT_FALSE(registry.entry("huggingface"));

  // Registering the id again drops the hook with the old entry.
  registry.insert_entry(recording_entry("openai", "again", calls));
  // A hook belongs to the entry, not to the id, so whoever registers an id again must also attach
  // its hook again.
  EXPECT_EQ(registry.entry("openai")->cleanup_hook, nullptr);

  registry.remove_entries([](std::string_view id) { return id.starts_with("custom_"); });
  std::vector<std::string> left;
  for (const auto& [metadata, type] : registry.list_metadata()) left.push_back(metadata.name);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"customer", "openai"}));
}
