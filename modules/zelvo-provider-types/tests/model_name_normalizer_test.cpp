#include <gtest/gtest.h>

#include "testing/expected_matchers.hpp"
#include "zelvo-provider-types/model_name_normalizer.hpp"

using namespace zelvo_provider_types;
using zelvo_testing::HasValue;

namespace {

CanonicalModelRegistry registry_of(std::initializer_list<const char*> ids) {
  std::vector<CanonicalModel> models;
  for (const char* id : ids) models.push_back({.id = id, .name = id});
  auto r = CanonicalModelRegistry::build(std::move(models));
  EXPECT_THAT(r, HasValue());
  return r ? std::move(*r) : CanonicalModelRegistry{};
}

}  // namespace

TEST(CanonicalProviderId, TranslatesTheProgramsIds) {
  const std::pair<const char*, const char*> cases[] = {
      {"xai", "x-ai"},
      {"xai_oauth", "x-ai"},
      {"aws_bedrock", "amazon-bedrock"},
      {"azure_openai", "azure"},
      {"azure_foundry", "azure"},
      {"gcp_vertex_ai", "google-vertex"},
      {"gemini_oauth", "google"},
      {"chatgpt_codex", "openai"},
      {"databricks_v2", "databricks"},
      {"kimi_code", "kimi-code-plan-cn"},
      {"openrouter", "openrouter"},  // not in the table
      {"XAI", "XAI"},                // exact comparison
      {"", ""},
  };
  for (const auto& [from, to] : cases) EXPECT_EQ(canonical_provider_id(from), to) << from;
}

TEST(NormalizeModelName, DotsVersionsAndStripsSuffixes) {
  const std::pair<const char*, const char*> cases[] = {
      {"claude-3-5-sonnet", "claude-3.5-sonnet"},
      {"claude-haiku-4-5-20251001", "claude-haiku-4.5"},
      {"claude-opus-4-1@20250805", "claude-opus-4.1"},
      {"anthropic.claude-opus-4-1-20250805-v1:0", "anthropic.claude-opus-4.1-20250805-v1:0"},
      {"gpt-4-0613", "gpt-4"},                      // the second digit is followed by a digit
      {"gpt-4o-2024-08-06", "gpt-4o"},
      {"codex-mini-latest", "codex-mini"},
      {"model-latest-20240101", "model"},           // date first, then "-latest" on the next pass
      {"gpt-4o-2024-08-06-latest", "gpt-4o"},
      {"llama3-70b-bedrock", "llama3-70b"},
      {"Claude-3-5-Sonnet-LATEST", "Claude-3.5-Sonnet-LATEST"},  // case is kept, suffixes are exact
      {"a-1-2-3-4", "a-1.2-3-4"},                   // non-overlapping, one pass
      {"gemini-2.5-pro", "gemini-2.5-pro"},
      {"", ""},
  };
  for (const auto& [from, to] : cases) EXPECT_EQ(normalize_model_name(from), to) << from;
}

TEST(InferProviderFromModel, FirstMatchingRuleDecides) {
  const std::pair<const char*, const char*> cases[] = {
      {"Claude-Sonnet", "anthropic"},
      {"my-claude-llama", "anthropic"},  // "claude" is tested before "llama"
      {"GPT-4o", "openai"},
      {"o3-mini", "openai"},
      {"o1", "openai"},
      {"chatgpt-4o-latest", "openai"},
      {"gemma-3-27b", "google"},
      {"Meta-Llama-3.1", "meta-llama"},
      {"codestral-2501", "mistralai"},
      {"voxtral-mini", "mistralai"},
      {"r1-deepseek", "deepseek"},
      {"qwen3-coder", "qwen"},
      {"x-grok-4", "x-ai"},
      {"jamba-1.5", "ai21"},
      {"command-r-plus", "cohere"},
      {"GLM-4.5", "zhipuai"},
      {"DEEPSEE\xE2\x84\xAA-v3", "deepseek"},  // Kelvin sign lower-cases to "k"
  };
  for (const auto& [model, maker] : cases) EXPECT_EQ(infer_provider_from_model(model), maker) << model;
  for (const char* model : {"kimi-k2", "my-gpt-4", "omni", "openai/gpt-4o", ""}) {
    EXPECT_EQ(infer_provider_from_model(model), std::nullopt) << model;
  }
}

TEST(IsHostingProvider, ListsTheResellers) {
  for (const char* p : {"azure", "tetrate", "bedrock", "databricks", "databricks_v2", "azure_foundry"}) {
    EXPECT_TRUE(is_hosting_provider(p)) << p;
  }
  for (const char* p : {"aws_bedrock", "azure_openai", "openrouter", "Azure", ""}) EXPECT_FALSE(is_hosting_provider(p)) << p;
}

TEST(MapToCanonicalModel, FindsTheRecordThroughEachNameForm) {
  auto registry = registry_of({
      "anthropic/claude-haiku-4.5",
      "anthropic/claude-sonnet-4.5",
      "anthropic/claude-sonnet-3.7",
      "amazon-bedrock/anthropic.claude-opus-4.1-20250805-v1:0",
      "google-vertex/claude-opus-4.1",
      "google/gemini-9-pro",
      "openai/gpt-4",
      "databricks/databricks-claude-sonnet-4-5",
      "databricks/databricks-house-model",
      "azure/my-model",
      "nvidia/nemotron-70b",
  });
  struct Case {
    const char* provider;
    const char* model;
    const char* expected;  // nullptr: none
  };
  const Case cases[] = {
      {"anthropic", "claude-haiku-4-5-20251001", "anthropic/claude-haiku-4.5"},
      {"aws_bedrock", "anthropic.claude-opus-4-1-20250805-v1:0",
       "amazon-bedrock/anthropic.claude-opus-4.1-20250805-v1:0"},
      {"gcp_vertex_ai", "claude-opus-4-1@20250805", "google-vertex/claude-opus-4.1"},
      // Vertex's Gemini names are looked up under Vertex only.
      {"gcp_vertex_ai", "gemini-9-pro", nullptr},
      // Other Vertex names go on to the maker's record.
      {"gcp_vertex_ai", "claude-haiku-4-5@20251001", "anthropic/claude-haiku-4.5"},
      {"google", "gemini-9-pro", "google/gemini-9-pro"},
      // A hosting provider's name maps to the maker's record before the provider's own.
      {"databricks", "databricks-claude-sonnet-4-5", "anthropic/claude-sonnet-4.5"},
      {"databricks", "databricks-house-model", "databricks/databricks-house-model"},
      {"azure", "My-Model", "azure/my-model"},  // last resort: ASCII lower case
      {"openai", "gpt-4-0613", "openai/gpt-4"},
      // A reseller's prefix is cut at the first known model prefix.
      {"tetrate", "team-x/gpt-4-0613", "openai/gpt-4"},
      // Version before family, as older Claude names have it.
      {"openrouter", "anthropic/claude-3.7-sonnet", "anthropic/claude-sonnet-3.7"},
      {"anthropic", "claude-3-7-sonnet-20250219", "anthropic/claude-sonnet-3.7"},
      // No known model prefix: a maker prefix names the maker.
      {"custom", "nvidia-nemotron-70b", "nvidia/nemotron-70b"},
      {"custom", "mystery-model", nullptr},
      {"openai", "gpt-5", nullptr},
  };
  for (const auto& c : cases) {
    auto id = map_to_canonical_model(c.provider, c.model, registry);
    if (c.expected) {
      EXPECT_EQ(id, c.expected) << c.provider << " " << c.model;
    } else {
      EXPECT_EQ(id, std::nullopt) << c.provider << " " << c.model;
    }
  }
}

TEST(MapToCanonicalModel, CoreStartsOnlyOnACharacterBoundary) {
  auto registry = registry_of({"openai/gpt-4"});
  // Lower-cased, each Kelvin sign shrinks from three bytes to one, so the prefix found at byte 2
  // of the lower-cased text falls inside a character of the name: the whole name is the core.
  EXPECT_EQ(map_to_canonical_model("custom", "\xE2\x84\xAA\xE2\x84\xAAgpt-4", registry), std::nullopt);
  EXPECT_EQ(map_to_canonical_model("custom", "kkgpt-4", registry), "openai/gpt-4");
}
