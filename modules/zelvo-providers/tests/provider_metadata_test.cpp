/*
 * Covers building provider records: from model names, from the canonical registry, and through
 * modifiers that take a record and return the changed one. A record's model list may be deferred,
 * in which case its copies share one computation that runs on the first read. The remaining tests
 * check the config key constructors and the builders for setup data.
 */
#include "zelvo-providers/provider_metadata.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zelvo-provider-types/canonical_registry.hpp"

using namespace zelvo_providers;

TEST(ProviderMetadata, ModelNamesBecomeOneRecordEachInOrderAlsoWhenUnknown) {
  auto m = provider_metadata_from_model_names("openai", "OpenAI", "d", "gpt-4o",
                                              {"zz-unknown-model", "gpt-4o"}, "https://example.com/models", {});
  ASSERT_EQ(m.known_models.size(), 2u);
  EXPECT_EQ(m.known_models[0].name, "zz-unknown-model");
  // A name the registry knows gets the full canonical record. The unknown name stays first, so the
  // given order is kept and nothing is sorted or dropped.
  EXPECT_EQ(m.known_models[1], zelvo_provider_types::canonical_model_info("openai", "gpt-4o"));
  EXPECT_TRUE(provider_metadata_from_model_names("x", "X", "", "", {}, "", {}).known_models.empty());
  // A fresh record has no setup steps, no setup data and is not deprecated.
  EXPECT_TRUE(m.setup_steps.empty());
  EXPECT_FALSE(m.setup);
  EXPECT_FALSE(m.deprecated());
}

TEST(ProviderMetadata, CanonicalKnownModelsAreSortedAndUnique) {
  auto models = canonical_known_models("anthropic");
  // Without this the loop below would pass on an empty list without comparing anything.
  ASSERT_FALSE(models.empty());
  // Strictly less between neighbours proves both properties at once, since two equal names would
  // fail it.
  for (std::size_t i = 1; i < models.size(); ++i) EXPECT_LT(models[i - 1].name, models[i].name);
  EXPECT_TRUE(canonical_known_models("no-such-provider").empty());
}

TEST(KnownModels, ADeferredListIsWorkedOutOnceOnItsFirstReadForEveryCopy) {
  std::atomic<int> runs{0};
  // The function counts its own runs through a reference, so `runs` has to outlive every read of
  // the list.
  auto deferred = KnownModels::deferred([&runs] {
    ++runs;
    return KnownModels::List{zelvo_provider_types::ModelInfo{.name = "zz-first"}};
  });
  const KnownModels copy = deferred;
  ProviderMetadata m;
  m.known_models = copy;
  // Copying the list and assigning it into a record must not trigger the work.
  EXPECT_EQ(runs.load(), 0);
  // Readers on several threads at once.
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back([&m] { EXPECT_EQ(m.known_models.front().name, "zz-first"); });
  for (auto& r : readers) r.join();
  EXPECT_EQ(deferred.size(), 1u);
  EXPECT_EQ(copy, deferred);
  // This has to follow all the reads. Four threads went through the record's copy, then `deferred`
  // and `copy` were read directly, and together they caused a single run.
  EXPECT_EQ(runs.load(), 1);

  // A plain list reads as itself; an empty one equals no list at all.
  const KnownModels plain{zelvo_provider_types::ModelInfo{.name = "zz-plain"}};
  EXPECT_EQ(plain, (KnownModels::List{zelvo_provider_types::ModelInfo{.name = "zz-plain"}}));
  EXPECT_EQ(KnownModels(KnownModels::List{}), KnownModels());
  EXPECT_TRUE(KnownModels::deferred([] { return KnownModels::List{}; }).empty());
}

TEST(ProviderMetadata, ModifiersReplaceAndDeprecationHasThreeStates) {
  auto m = provider_metadata_new("old", "Old", "", "", {}, "", {});
  m = with_setup_steps(std::move(m), {"one", "two"});
  // The second call replaces the steps instead of appending to them, so only "three" is left.
  m = with_setup_steps(std::move(m), {"three"});
  EXPECT_EQ(m.setup_steps, std::vector<std::string>{"three"});

  // The record is copied here, not moved, because it is used again below. A missing replacement
  // does not mean the provider is current: deprecated() tells the two apart.
  auto without = with_deprecation(m, std::nullopt);
  EXPECT_TRUE(without.deprecated());
  EXPECT_EQ(without.replacement(), std::nullopt);
  auto with = with_deprecation(m, "new");
  EXPECT_TRUE(with.deprecated());
  EXPECT_EQ(with.replacement(), "new");
  EXPECT_NE(without, m);
  EXPECT_NE(without, with);
}

TEST(ProviderMetadata, KeyConstructorsSetTheSignInFlags) {
  struct Case {
    ProviderConfigKey key;
    bool oauth, device;
  } cases[] = {
      {config_key_new("OPENAI_API_KEY", true, true, std::nullopt, true), false, false},
      {config_key_oauth("TOKEN", false, true, std::nullopt, false), true, false},
      {config_key_device_code("DEVICE", false, true, "x", true), true, true},
  };
  // A device code key sets both flags, so code that checks only `oauth_flow` also picks up device
  // code keys.
  for (const auto& c : cases) {
    EXPECT_EQ(c.key.oauth_flow, c.oauth) << c.key.name;
    EXPECT_EQ(c.key.device_code_flow, c.device) << c.key.name;
  }
  EXPECT_EQ(cases[2].key.default_value, "x");
  EXPECT_TRUE(cases[0].key.required && cases[0].key.secret && cases[0].key.primary);
}

TEST(ProviderMetadata, SetupBuilders) {
  auto s = agent_setup("claude", {"claude-code"});
  EXPECT_EQ(s.category, ProviderSetupCategory::Agent);
  EXPECT_EQ(s.setup_method, ProviderSetupMethod::CliAuth);
  EXPECT_EQ(s.binary_name, "claude");
  EXPECT_FALSE(s.acp || s.show_only_when_installed || s.setup_capabilities.install);
  // Overrides are appended in call order, unlike setup steps. The last two arguments are the
  // placeholder and the default value, so "C" passes nullopt to skip the first. Each call consumes
  // the record, hence the assignment back.
  s = with_field_override(std::move(s), "A", "a");
  s = with_field_override(std::move(s), "B", "b", "placeholder");
  s = with_field_override(std::move(s), "C", "c", std::nullopt, "default");
  ASSERT_EQ(s.field_overrides.size(), 3u);
  EXPECT_EQ(s.field_overrides[1].placeholder, "placeholder");
  EXPECT_EQ(s.field_overrides[2].default_value, "default");
  EXPECT_EQ(s.field_overrides[2].key, "C");
  s = with_aliases(std::move(s), {"other"});
  EXPECT_EQ(s.aliases, std::vector<std::string>{"other"});
  auto local = local_inference_metadata();
  EXPECT_EQ(local.name, "local");
  EXPECT_TRUE(local.default_model.empty() && local.config_keys.empty() && local.known_models.empty());
}
