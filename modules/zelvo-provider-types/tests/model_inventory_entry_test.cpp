/*
 * Checks how model names offered by a provider turn into inventory rows. Names are resolved
 * against a small registry built inside the test, or through overloads that take no registry, and
 * the resulting InventoryModel values are compared either whole or as the short strings made by
 * ids. A name that resolves takes its display name, family, limit and reasoning flag from the
 * record, while an unresolved one serves as its own display name and keeps the caller's limit.
 * List cases add repeated names and recommendation marks, so the order of their inputs is part of
 * what they check.
 */
#include "zelvo-provider-types/model_inventory_entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo-provider-types/canonical_registry.hpp"

namespace zelvo_provider_types {
namespace {

CanonicalModel record(std::string id, std::string name, std::optional<std::string> family, std::uint64_t context,
                      std::optional<bool> reasoning) {
  CanonicalModel m{.id = std::move(id), .name = std::move(name)};
  m.family = std::move(family);
  m.reasoning = reasoning;
  m.limit.context = context;
  return m;
}

// The expected values in the tests below come from these records. Two of them share the family
// "gpt" while gpt-5 has its own, and gpt-4.1 has no reasoning flag, so changing a family or flag
// here changes which rows are starred or compare equal.
CanonicalModelRegistry small_registry() {
  auto r = CanonicalModelRegistry::build({
      record("anthropic/claude-sonnet-4.5", "Claude Sonnet 4.5", "claude-sonnet", 200000, true),
      record("anthropic/claude-opus-4.1", "Claude Opus 4.1", "claude-opus", 200000, true),
      record("openai/gpt-4o", "GPT-4o", "gpt", 128000, false),
      record("openai/gpt-4.1", "GPT-4.1", "gpt", 1047576, std::nullopt),
      record("openai/gpt-5", "GPT-5", "gpt-5", 400000, true),
      record("openrouter/qwen/qwen3-coder", "Qwen3 Coder", "qwen", 262144, false),
  });
  // The streamed error is evaluated only when the check fails, so it is not read from a successful
  // result. A failure does not stop the test: an empty registry is returned and the lookups then
  // run against that.
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(*r) : CanonicalModelRegistry{};
}

// Reduces rows to their ids, with "*" added to recommended ones, so one vector comparison covers
// count, order and marks. Limits, families and display names are not compared this way and need
// their own checks.
std::vector<std::string> ids(const std::vector<InventoryModel>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.model_id + (m.recommended ? "*" : ""));
  return out;
}

TEST(ModelInventory, OneEntryFromTheRegistryOrFromTheName) {
  const auto registry = small_registry();
  // The dated, dashed name resolves to the record claude-sonnet-4.5, yet the row keeps the id as
  // it was asked for. The record's limit of 200000 wins over the 5 passed in.
  EXPECT_EQ(inventory_model_for(&registry, "anthropic", "claude-sonnet-4-5-20250929", 5),
            (InventoryModel{"claude-sonnet-4-5-20250929", "Claude Sonnet 4.5", "claude-sonnet", 200000, true, false}));
  EXPECT_EQ(inventory_model_for(&registry, "openai", "gpt-4.1", std::nullopt),
            (InventoryModel{"gpt-4.1", "GPT-4.1", "gpt", 1047576, std::nullopt, false}))
      << "a record without a reasoning flag leaves it absent";
  // With no record to draw on, the passed limit is the only source: 32000 is kept here, and
  // nullopt stays absent in the next check.
  EXPECT_EQ(inventory_model_for(&registry, "openai", "house-model", 32000),
            (InventoryModel{"house-model", "house-model", std::nullopt, 32000, std::nullopt, false}));
  EXPECT_EQ(inventory_model_for(&registry, "openai", "house-model", std::nullopt).context_limit, std::nullopt);
  // The same name is in small_registry, so the bare name and the limit of 7 show that a null
  // registry is accepted and takes the unresolved path.
  EXPECT_EQ(inventory_model_for(nullptr, "openai", "gpt-4o", 7),
            (InventoryModel{"gpt-4o", "gpt-4o", std::nullopt, 7, std::nullopt, false}))
      << "no registry knows no model";

  const auto variant = inventory_model_for(&registry, "openrouter", "qwen/qwen3-coder:free", std::nullopt);
  EXPECT_EQ(variant.name, "Qwen3 Coder") << "an OpenRouter variant finds its base model";
  EXPECT_EQ(variant.model_id, "qwen/qwen3-coder:free");
}

// Duplicates are judged by the resolved record, not by spelling: both claude-sonnet names reach
// one record, so only the first listed remains. Names without a record are compared as they stand.
TEST(ModelInventory, ListingsKeepOneEntryPerModelAndRecommendOnePerFamily) {
  const auto registry = small_registry();
  const struct {
    const char* name;
    const char* provider;
    std::vector<ListedModel> listing;
    std::vector<std::string> expected;  // model ids, "*" when recommended
  } cases[] = {
      {"one canonical model under two names", "anthropic",
       {{"claude-sonnet-4-5", {}}, {"claude-sonnet-4-5-20250929", {}}},
       {"claude-sonnet-4-5*"}},
      {"first of a family only", "openai",
       {{"gpt-4.1", {}}, {"gpt-4o", {}}, {"gpt-5", {}}},
       {"gpt-4.1*", "gpt-4o", "gpt-5"}},
      {"unknown models are kept, never recommended", "openai",
       {{"house-a", 1000}, {"gpt-4o", {}}, {"house-b", {}}},
       {"house-a", "gpt-4o*", "house-b"}},
      {"the same unknown name twice", "openai", {{"house-a", 1000}, {"house-a", 2000}}, {"house-a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(inventory_models_from_listing(&registry, c.provider, c.listing)), c.expected) << c.name;
  }
  // Repeats the last case because ids drops the limits: of 1000 and 2000, the row must hold 1000.
  const auto unknown = inventory_models_from_listing(&registry, "openai", {{"house-a", 1000}, {"house-a", 2000}});
  EXPECT_EQ(unknown.at(0).context_limit, 1000U) << "the first listing wins";
}

// For databricks, the zelvo- endpoint takes the place of the databricks- one for the same model,
// at the earlier position, whichever comes first. For databricks_v2 a main.models name stays a
// separate row: it shares the family with the zelvo- row, so whichever of the two ends up first
// gets the only star.
TEST(ModelInventory, ProviderListsFollowTheirProvidersRules) {
  const auto registry = small_registry();
  const struct {
    const char* name;
    const char* provider;
    std::vector<std::string> names;
    std::vector<std::string> expected;  // model ids, "*" when recommended
  } cases[] = {
      {"plain provider", "openai", {"gpt-4o", "gpt-4o-2024-08-06", "gpt-5", "gpt-4.1"}, {"gpt-4o*", "gpt-5", "gpt-4.1"}},
      {"litellm keeps every name", "litellm", {"gpt-4o", "gpt-4o", "house"}, {"gpt-4o", "gpt-4o", "house"}},
      {"databricks names the preferred endpoint", "databricks",
       {"databricks-claude-sonnet-4-5", "zelvo-claude-sonnet-4-5", "databricks-gpt-4o"},
       {"zelvo-claude-sonnet-4-5*", "databricks-gpt-4o*"}},
      {"databricks keeps a preferred endpoint listed first", "databricks",
       {"zelvo-claude-sonnet-4-5", "databricks-claude-sonnet-4-5"},
       {"zelvo-claude-sonnet-4-5*"}},
      {"databricks_v2 keeps catalogue names apart", "databricks_v2",
       {"databricks-claude-sonnet-4-5", "main.models.claude-sonnet-4-5", "zelvo-claude-sonnet-4-5"},
       {"zelvo-claude-sonnet-4-5*", "main.models.claude-sonnet-4-5"}},
      {"databricks_v2 does not repoint catalogue names", "databricks_v2",
       {"main.models.claude-sonnet-4-5", "zelvo-claude-sonnet-4-5"},
       {"main.models.claude-sonnet-4-5*", "zelvo-claude-sonnet-4-5"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(inventory_models_for_provider(&registry, c.provider, c.names)), c.expected) << c.name;
  }
  const auto litellm = inventory_models_for_provider(&registry, "litellm", {"gpt-4o"});
  EXPECT_EQ(litellm.at(0), (InventoryModel{"gpt-4o", "gpt-4o", std::nullopt, std::nullopt, std::nullopt, false}))
      << "litellm names are not looked up";
}

// Marking edits the vector in place. Row c loses to a, which has the same family, and b has no
// family to be marked for. Row e is the first with family gpt-5 and still stays unmarked, so being
// first in a family is not enough by itself.
TEST(ModelInventory, RecommendedMarking) {
  std::vector<InventoryModel> models = {
      {"a", "A", "claude-opus", {}, {}, false}, {"b", "B", std::nullopt, {}, {}, false},
      {"c", "C", "claude-opus", {}, {}, false}, {"d", "D", "gpt-mini", {}, {}, false},
      {"e", "E", "gpt-5", {}, {}, false},       {"f", "F", "gemini-flash", {}, {}, false},
  };
  mark_recommended_models(models);
  EXPECT_EQ(ids(models), (std::vector<std::string>{"a*", "b", "c", "d*", "e", "f*"}));
}

TEST(ModelInventory, TheBundledRegistryAnswersTheProcessWideForms) {
  // No fallback limit is passed, so a present limit can only come from the bundled catalogue. Its
  // amount is left unchecked, which lets the catalogue's figure change without breaking this test.
  const auto entry = inventory_model_for("anthropic", "claude-sonnet-4-20250514", std::nullopt);
  EXPECT_EQ(entry.model_id, "claude-sonnet-4-20250514");
  EXPECT_TRUE(entry.context_limit.has_value()) << "the bundled catalogue knows this model";
  const auto listed = inventory_models_from_listing("openai", {{"not-a-real-model", 4096}});
  EXPECT_EQ(listed.at(0), (InventoryModel{"not-a-real-model", "not-a-real-model", std::nullopt, 4096, std::nullopt,
                                          false}));
}

TEST(ModelInventory, KnownModelsKeepTheirOrderAndLimitsAndDropRepeatedNames) {
  const auto registry = small_registry();
  auto known = [](std::string name, std::optional<std::size_t> limit) {
    ModelInfo m;
    m.name = std::move(name);
    m.context_limit = limit;
    m.reasoning = true;  // a known model's own flag does not count: only the registry says
    return m;
  };
  // The registry's 1047576 replaces the known limit of 1000 for gpt-4.1, and gpt-4o gains 128000
  // where none was given. The repeated house-model is dropped with its 64000, so the first limit,
  // 32000, stays.
  const auto rows = known_inventory_models(&registry, "openai",
                                           {known("gpt-4.1", 1000), known("house-model", 32000), known("gpt-4o", {}),
                                            known("house-model", 64000)});
  // Must be an ASSERT: the lines after it index rows 0 to 2, which would be out of bounds if fewer
  // came back.
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0], (InventoryModel{"gpt-4.1", "GPT-4.1", "gpt", 1047576, std::nullopt, true}));
  EXPECT_EQ(rows[1], (InventoryModel{"house-model", "house-model", std::nullopt, 32000, std::nullopt, false}));
  EXPECT_EQ(rows[2], (InventoryModel{"gpt-4o", "GPT-4o", "gpt", 128000, false, false}))
      << "only the first gpt row is recommended";
  EXPECT_TRUE(known_inventory_models(&registry, "openai", {}).empty());
}

TEST(ModelInventory, CanonicalRowsFollowTheProviderRules) {
  EXPECT_EQ(canonical_inventory_models("litellm", {"b", "a", "b"}).size(), 3U) << "litellm keeps duplicates";
  const auto rows = canonical_inventory_models("openai", {"zz-unknown", "zz-unknown"});
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0], (InventoryModel{"zz-unknown", "zz-unknown", std::nullopt, std::nullopt, std::nullopt, false}));
}

// Matching ignores case, as "EMBED" and "ReRank" show, and finds a marker inside a longer word
// such as "embedding". The letters must be adjacent, so "t-t-s" passes, and an empty id counts as
// chat because nothing in it rules it out.
TEST(ModelInventory, ChatModelFilter) {
  struct Case {
    const char* id;
    bool chat;
  };
  const Case cases[] = {
      {"gpt-4o", true},           {"text-embedding-3-small", false}, {"gpt-4o-mini-tts", false},
      {"Cohere-ReRank-v3", false}, {"whisper-ASR-large", false},      {"EMBED", false},
      {"claude-sonnet-4", true},  {"", true},                         {"t-t-s", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_chat_model_id(c.id), c.chat) << c.id;
}

}  // namespace
}  // namespace zelvo_provider_types
