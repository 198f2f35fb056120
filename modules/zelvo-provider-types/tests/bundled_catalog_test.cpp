// Checks on the catalogue and mapping report that the build embeds. They rely only on a few
// long-standing models of the source data.

#include <gtest/gtest.h>

#include <set>

#include <zstd.h>

#include "zelvo-provider-types/bundled_model_data.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo-provider-types/model_name_normalizer.hpp"

using namespace zelvo_provider_types;

TEST(BundledCatalog, IsOneZstandardFrameWithoutContentSize) {
  auto bytes = bundled_canonical_models_zstd();
  ASSERT_FALSE(bytes.empty());
  // The first frame is as long as the whole data, so neither a second frame nor stray bytes follow
  // it.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(bytes.data(), bytes.size()), bytes.size());
  // The frame header states no unpacked size, so a reader cannot take its buffer size from there.
  EXPECT_EQ(ZSTD_getFrameContentSize(bytes.data(), bytes.size()), ZSTD_CONTENTSIZE_UNKNOWN);
}

TEST(BundledCatalog, LoadsAndAnswersForWellKnownModels) {
  auto registry = canonical_registry();
  ASSERT_TRUE(registry) << registry.error().full_text();
  EXPECT_GT((*registry)->size(), 100u);
  // The first star opens the expected, the second follows the pointer it holds.
  for (const auto& [key, record] : **registry) {
    // Stored names are already normalised.
    EXPECT_EQ(normalize_model_name(key.model), key.model) << record.id;
  }

  auto opus = canonical_model_lookup("anthropic", "claude-opus-4-1-20250805");
  ASSERT_TRUE(opus);
  // The date is dropped and the version gets its dot: claude-opus-4-1-20250805 leads to
  // claude-opus-4.1.
  EXPECT_EQ(opus->id, "anthropic/claude-opus-4.1");
  EXPECT_EQ(opus->name, "Claude Opus 4.1");

  auto bedrock = canonical_model_lookup("aws_bedrock", "anthropic.claude-opus-4-1-20250805-v1:0");
  ASSERT_TRUE(bedrock);
  // The provider name is translated and 4-1 becomes 4.1, but here the date, followed by -v1:0,
  // stays in the name.
  EXPECT_EQ(bedrock->id, "amazon-bedrock/anthropic.claude-opus-4.1-20250805-v1:0");

  auto gpt4o = canonical_model_lookup("openai", "gpt-4o");
  ASSERT_TRUE(gpt4o);
  EXPECT_EQ(gpt4o->id, "openai/gpt-4o");
  EXPECT_GT(gpt4o->limit.context, 0u);
  auto settings = apply_canonical_limits(bare_model_config("gpt-4o"), "openai");
  // The bare settings take their token limit from the record's output limit, cast to the type of
  // `max_tokens`.
  EXPECT_EQ(settings.max_tokens, static_cast<std::int32_t>(*gpt4o->limit.output));
  EXPECT_EQ(settings.supports_vision, true);

  auto info = canonical_model_info("openai", "gpt-4o");
  EXPECT_EQ(info.context_limit, gpt4o->limit.context);

  // The program's xAI provider reaches the registry's "x-ai" records.
  auto grok = canonical_model_lookup("xai", "grok-2-1212");
  ASSERT_TRUE(grok);
  // Besides the provider name, the model name changes: the trailing -1212 is gone.
  EXPECT_EQ(grok->id, "x-ai/grok-2");

  // An unknown model gives no record, even under a known provider.
  EXPECT_FALSE(canonical_model_lookup("openai", "no-such-model-anywhere"));
}

TEST(BundledCatalog, MappingReportLeadsBackToProviderNames) {
  const auto& report = canonical_mapping_report();
  auto anthropic = report.mappings_for("anthropic");
  // Each mapping pairs the provider's own name with the canonical id, so the dated name is
  // searched here.
  auto it = std::find(anthropic.begin(), anthropic.end(),
                      CanonicalMapping{"claude-opus-4-1-20250805", "anthropic/claude-opus-4.1"});
  EXPECT_NE(it, anthropic.end());
  EXPECT_EQ(canonical_to_provider_model("openai", "openai/gpt-4o", "gpt-4o"), "gpt-4o");
  // The report also lists the dated name for this record, yet the answer is the undated one, with
  // the provider's dash in place of the dot.
  EXPECT_EQ(canonical_to_provider_model("anthropic", "anthropic/claude-opus-4.1", "claude-opus-4.1"), "claude-opus-4-1");

  auto models = registry_provider_models("anthropic");
  EXPECT_NE(std::find(models.begin(), models.end(), "claude-opus-4-1"), models.end());
  // A set drops repeats, so equal sizes prove that no name is listed twice.
  EXPECT_EQ(std::set<std::string>(models.begin(), models.end()).size(), models.size());
}
