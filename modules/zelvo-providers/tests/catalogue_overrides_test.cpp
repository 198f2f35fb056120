/*
 * Tests how a provider definition borrows model overrides and a default context limit from a
 * catalogue entry for the same service. Small builders make the definitions, and a table runs each
 * case against a short catalogue made here. A second test makes the same call without a catalogue
 * argument, which brings in the embedded one. The call changes the definition in place, so the
 * expectations read the same object that was passed in.
 */
#include "zelvo-providers/catalogue/catalogue_overrides.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelvo_providers {
namespace {

DeclarativeProviderConfig definition(std::string name, std::string base_url,
                                     std::optional<std::string> catalog_id = std::nullopt) {
  DeclarativeProviderConfig d;
  d.name = std::move(name);
  // Copied from d.name, since name itself has already been moved from.
  d.display_name = d.name;
  d.base_url = std::move(base_url);
  d.catalog_provider_id = std::move(catalog_id);
  return d;
}

// The same number goes into the override and the default, so a result of a-* with 100 points to a
// single catalogue entry.
DeclarativeProviderConfig with_limits(DeclarativeProviderConfig d, std::string pattern, std::size_t limit) {
  d.model_overrides.push_back(ModelOverride{.pattern = std::move(pattern), .context_limit = limit});
  d.default_context_limit = limit;
  return d;
}

// Order matters: alpha and alpha_mirror share one catalogue id, so position decides between them.
// gamma has no limits to lend, and templated holds the literal ${HOST}/v1 that one case repeats.
std::vector<DeclarativeProviderConfig> small_catalogue() {
  return {
      with_limits(definition("templated", "${HOST}/v1"), "t-*", 1),
      with_limits(definition("alpha", "https://alpha.example/v1", "alpha-family"), "a-*", 100),
      with_limits(definition("alpha_mirror", "https://mirror.example/v1", "alpha-family"), "m-*", 200),
      with_limits(definition("beta", "https://beta.example/v1/"), "b-*", 300),
      definition("gamma", "https://gamma.example/v1"),
  };
}

TEST(CatalogueOverrides, FirstMatchOfAnotherNameFillsWhatIsMissing) {
  struct Case {
    const char* label;
    DeclarativeProviderConfig input;
    std::optional<std::string> pattern;  // the first override after the call
    std::optional<std::size_t> limit;
  };
  auto own = with_limits(definition("mine", "https://beta.example/v1"), "own-*", 7);
  // The list and the limit are filled separately: this input keeps its 9 while its empty list
  // takes b-* from beta.
  auto own_limit_only = definition("mine", "https://beta.example/v1");
  own_limit_only.default_context_limit = 9;
  const Case cases[] = {
      {"by catalogue id, first in order", definition("mine", "https://elsewhere.example", "alpha-family"), "a-*", 100},
      {"own name is skipped", definition("alpha", "https://x.example", "alpha-family"), "m-*", 200},
      {"a catalogue id decides alone", definition("mine", "https://beta.example/v1", "other"), std::nullopt,
       std::nullopt},
      {"by address, trailing slashes ignored", definition("mine", "https://beta.example/v1///"), "b-*", 300},
      {"a templated address never matches", definition("mine", "${HOST}/v1"), std::nullopt, std::nullopt},
      {"nothing matches", definition("mine", "https://nowhere.example"), std::nullopt, std::nullopt},
      {"own values are kept", own, "own-*", 7},
      {"only the missing list is taken", own_limit_only, "b-*", 9},
      {"a match with nothing to give", definition("mine", "https://gamma.example/v1/"), std::nullopt, std::nullopt},
  };
  const auto catalogue = small_catalogue();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto d = c.input;
    inherit_catalogue_overrides(d, catalogue);
    if (c.pattern) {
      ASSERT_FALSE(d.model_overrides.empty());
      EXPECT_EQ(d.model_overrides.front().pattern, *c.pattern);
    } else {
      EXPECT_TRUE(d.model_overrides.empty());
    }
    // Comparing optionals also covers absence, as nullopt equals only an empty optional.
    EXPECT_EQ(d.default_context_limit, c.limit);
  }
}

TEST(CatalogueOverrides, TheEmbeddedCatalogueLendsItsLimits) {
  // A custom definition of the same service as a catalogue one.
  auto by_id = definition("custom_glm", "https://glm.example/v4", "zhipuai");
  inherit_catalogue_overrides(by_id);
  // The expected count and limit come from the embedded catalogue's data, so a change to that data
  // has to be matched here.
  EXPECT_EQ(by_id.model_overrides.size(), 3u);
  EXPECT_EQ(by_id.default_context_limit, std::optional<std::size_t>(204800));

  auto by_address = definition("custom_fast", "https://api.groq.com/openai/v1/chat/completions/");
  inherit_catalogue_overrides(by_address);
  ASSERT_EQ(by_address.model_overrides.size(), 1u);
  EXPECT_EQ(by_address.model_overrides.front().pattern, "moonshotai/kimi-*");
  EXPECT_EQ(by_address.default_context_limit, std::optional<std::size_t>(131072));

  // The catalogue's own groq definition matches nothing but itself.
  auto groq = definition("groq", "https://api.groq.com/openai/v1/chat/completions");
  inherit_catalogue_overrides(groq);
  EXPECT_TRUE(groq.model_overrides.empty());
  EXPECT_FALSE(groq.default_context_limit.has_value());
}

}  // namespace
}  // namespace zelvo_providers
