/*
 * Checks a catalogue of model records with ids such as openai/gpt-4o, from compressed bytes to the
 * answers given about one provider's model. Loading tests feed zstd or plain JSON in and compare
 * error texts, while the lazy wrapper is tested for running its loader once. Lookup tests build
 * small registries in memory through registry_of and query them by provider and model name, so
 * rules on prices, suffixes and name forms can be seen apart from loading. A second input, the
 * mapping report, supplies the names a provider itself uses, and several tests combine it with a
 * registry. The last tests copy limits and modalities from a record into model settings without
 * replacing values already there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <zstd.h>

#include "testing/expected_matchers.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"

using namespace zelvo_provider_types;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;

namespace {

// The buffer starts at ZSTD_compressBound, the worst case for one-pass compression, so lack of
// room cannot make the call fail. It is then cut to the size really written, because leftover zero
// bytes would be read as data after the frame. The text is treated as raw bytes, so half a JSON
// document or invalid UTF-8 can be packed too.
std::vector<std::byte> zstd(std::string_view text) {
  std::vector<std::byte> out(ZSTD_compressBound(text.size()));
  auto n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Uses EXPECT because ASSERT macros return without a value and do not compile in a function that
// returns one. A refused build is therefore reported, and the test carries on with a default
// registry.
CanonicalModelRegistry registry_of(std::vector<CanonicalModel> models) {
  auto r = CanonicalModelRegistry::build(std::move(models));
  EXPECT_THAT(r, HasValue());
  return r ? std::move(*r) : CanonicalModelRegistry{};
}

// Cache prices and a tier are filled in along with the two arguments, so comparing a whole cost
// shows whether every part was copied or cleared. For example, an input of 2.5 gives a tier price
// of 5.0 above 200000 tokens.
CanonicalModel priced(std::string id, double input, double output) {
  CanonicalModel m{.id = std::move(id), .name = "m"};
  m.cost = Pricing{.input = input, .output = output, .cache_read = 0.5, .cache_write = 1.0,
                   .tiers = {PricingTier{.above_input_tokens = 200000, .input = input * 2}}};
  return m;
}

}  // namespace

// --- loading -----------------------------------------------------------------------------------

TEST(CanonicalRegistryLoad, ReportsEachFailureWithItsText) {
  struct Case {
    std::vector<std::byte> bytes;
    const char* message;
    const char* cause_part;  // nullptr: no cause
  };
  // These four bytes do not start with the zstd magic number, so decompression fails at the frame
  // header, before any JSON is seen.
  auto garbage = std::vector<std::byte>{std::byte{'n'}, std::byte{'o'}, std::byte{'p'}, std::byte{'e'}};
  auto valid = zstd(R"([{"id": "a/b", "name": "B"}])");
  // Cutting the tail leaves a readable header on an incomplete frame, which reaches a later
  // failure than the garbage bytes do.
  auto truncated = std::vector<std::byte>(valid.begin(), valid.end() - 3);
  // The rows follow the stages of a load: decompression, UTF-8, JSON syntax and shape, then the
  // rules for the catalogue as a whole. In the UTF-8 row, the text before \xFF fills indexes 0 to
  // 10, hence index 11 in the message. That row needs an ordinary string literal, since a raw one
  // would keep the escape as four characters.
  const Case cases[] = {
      {garbage, "Failed to decompress bundled canonical models JSON", "Unknown frame descriptor"},
      {truncated, "Failed to decompress bundled canonical models JSON", ""},
      {zstd("[{\"id\": \"a/\xFF\", \"name\": \"B\"}]"), "invalid utf-8 sequence from index 11", nullptr},
      {zstd("{not json"), "Failed to parse canonical models JSON", "line 1"},
      {zstd(R"({"id": "a/b", "name": "B"})"), "Failed to parse canonical models JSON", "expected a sequence"},
      {zstd(R"([{"id": "a/b", "name": "B", "thinking_mode": "sometimes"}])"), "Failed to parse canonical models JSON",
       "unknown variant `sometimes`"},
      {zstd("[]"), "canonical model catalog is empty", nullptr},
      {zstd(R"([{"id": "a/b", "name": "B"}, {"id": "a/b", "name": "C"}])"), "duplicate canonical model id: a/b", nullptr},
      {zstd(R"([{"id": "a/b", "name": "B"}, {"id": "gpt-4o", "name": "C"}])"), "invalid canonical model id: gpt-4o",
       nullptr},
  };
  for (const auto& c : cases) {
    auto r = load_canonical_registry(c.bytes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    // Messages are compared in full, but causes only by a fragment, so the rest of the cause's
    // wording may change without breaking the table.
    if (c.cause_part) {
      ASSERT_TRUE(r.error().cause) << c.message;
      EXPECT_NE(r.error().cause->find(c.cause_part), std::string::npos) << *r.error().cause;
      EXPECT_EQ(r.error().full_text(), std::string(c.message) + ": " + *r.error().cause);
    } else {
      // The streamed part is evaluated only when the check fails, so the cause is dereferenced
      // only if there is one.
      EXPECT_FALSE(r.error().cause) << *r.error().cause;
    }
  }
}

TEST(CanonicalRegistryLoad, ReadsConcatenatedFramesAndPlainText) {
  // The JSON array is split between the two frames, and neither half parses alone. The loader must
  // join the output of all frames before parsing; stopping after the first would give a parse
  // error.
  auto first = zstd(R"([{"id": "a/b", "name": "B"},)");
  auto second = zstd(R"({"id": "openrouter/z-ai/glm-4.7", "name": "GLM"}])");
  first.insert(first.end(), second.begin(), second.end());
  auto r = load_canonical_registry(first);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->size(), 2u);
  // The id has two slashes and is split at the first, so the model part keeps its own slash.
  EXPECT_NE(r->find("openrouter", "z-ai/glm-4.7"), nullptr);

  auto text = load_canonical_registry_from_json(R"([{"id": "a/b", "name": "B"}])");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("a", "b"), nullptr);
}

TEST(LazyCanonicalRegistry, LoadsOnceUnderConcurrentFirstUse) {
  // Atomic because a wrapper that ran its loader more than once could do so on several threads
  // together, and the count must still be right to show it.
  std::atomic<int> loads{0};
  LazyCanonicalRegistry lazy([&]() -> CanonicalRegistryResult {
    ++loads;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the other threads pile up
    return load_canonical_registry_from_json(R"([{"id": "a/b", "name": "B"}])");
  });
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto access = lazy.access();
      // Each thread uses the registry while its access object is alive, so the final count of 8
      // shows that threads arriving during the load waited for its result and did not see an empty
      // one.
      if (access && (*access)->find("a", "b") != nullptr) ++found;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(found.load(), 8);
  // Readers share the lock: two accesses may be held at once.
  auto a = lazy.access();
  // The first access is still held here. Under an exclusive lock this line could block forever, so
  // a regression may show up as a hang and not as a failed check.
  auto b = lazy.access();
  EXPECT_TRUE(a && b);
}

// A failure is kept like a success: three accesses give the same error from one run of the loader.
// Code that needs a retry must use a new wrapper, as asking again does not reload.
TEST(LazyCanonicalRegistry, RemembersAFailedLoad) {
  int loads = 0;
  LazyCanonicalRegistry lazy([&]() -> CanonicalRegistryResult {
    ++loads;
    return load_canonical_registry_from_json("[]");
  });
  for (int i = 0; i < 3; ++i) {
    auto access = lazy.access();
    ASSERT_THAT(access, ErrorIs("canonical model catalog is empty"));
  }
  EXPECT_EQ(loads, 1);
}

// --- the mapping report ------------------------------------------------------------------------

TEST(CanonicalMappingReport, ReadsLenientlyAndRefusesOnlyNonJson) {
  // Bad parts are dropped one by one and their neighbours kept. Of the three openai entries, the
  // one with a number as its name and the bare string go, leaving one; the unmapped entry without
  // a model goes as well.
  auto report = parse_canonical_mapping_report(R"({
    "timestamp": "2025-09-01T00:00:00Z",
    "all_mappings": {
      "openai": [{"provider_model": "gpt-4o", "canonical_model": "openai/gpt-4o"},
                 {"provider_model": 5, "canonical_model": "openai/x"}, "junk"],
      "google": "not a list"
    },
    "unmapped_models": [{"provider": "openai", "model": "m-latest"}, {"provider": "openai"}]
  })");
  ASSERT_THAT(report, HasValue());
  ASSERT_EQ(report->mappings_for("openai").size(), 1u);
  EXPECT_EQ(report->mappings_for("openai")[0], (CanonicalMapping{"gpt-4o", "openai/gpt-4o"}));
  EXPECT_TRUE(report->mappings_for("google").empty());
  EXPECT_TRUE(report->mappings_for("xai").empty());
  EXPECT_EQ(report->unmapped_models, (std::vector<UnmappedModel>{{"openai", "m-latest"}}));

  // Containers of the wrong JSON type count as empty, so the report still parses. Unfinished JSON
  // is what makes it fail.
  auto odd = parse_canonical_mapping_report(R"({"all_mappings": [], "unmapped_models": {}})");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->all_mappings.empty());
  EXPECT_TRUE(odd->unmapped_models.empty());
  EXPECT_FALSE(parse_canonical_mapping_report("{"));
}

// Every name is tried under both providers, which shows that the filter looks at the provider and
// not at the model name alone.
TEST(KeepListedModel, DropsGooglesNonChatModelsOnly) {
  for (const char* m : {"deep-research-pro", "gemini-live-2.5", "gemini-2.5-flash-image", "gemini-tts", "text-embedding-004"}) {
    EXPECT_FALSE(keep_listed_model("google", m)) << m;
    EXPECT_TRUE(keep_listed_model("xai", m)) << m;
  }
  EXPECT_TRUE(keep_listed_model("google", "gemini-2.5-pro"));
}

TEST(PickProviderModel, PrefersLatestThenShortThenByteOrder) {
  struct Case {
    std::vector<CanonicalMapping> entries;
    const char* expected;  // nullptr: none
  };
  const std::string id = "openai/gpt-4o";
  // Row one: chatgpt-4o-latest wins with 17 characters against 6 for gpt-4o, so the -latest ending
  // outranks length. Row two: without such an ending the shorter name wins. Row three: equal
  // lengths fall back to byte order. Row four applies the same two tie-breaks among -latest names:
  // aa-latest loses on length, then b-latest on byte order. Row five shows that ids are compared
  // whole, so a longer or shorter relative does not match.
  const Case cases[] = {
      {{{"gpt-4o-2024-08-06", id}, {"gpt-4o", id}, {"chatgpt-4o-latest", id}}, "chatgpt-4o-latest"},
      {{{"gpt-4o-2024-08-06", id}, {"gpt-4o", id}}, "gpt-4o"},
      {{{"gpt-4b", id}, {"gpt-4a", id}}, "gpt-4a"},
      {{{"b-latest", id}, {"a-latest", id}, {"aa-latest", id}}, "a-latest"},
      {{{"gpt-4", "openai/gpt-4"}, {"gpt-4o-mini", "openai/gpt-4o-mini"}}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    auto best = pick_provider_model_fold(c.entries, id);
    if (c.expected) {
      ASSERT_TRUE(best) << c.expected;
      EXPECT_EQ(best->provider_model, c.expected);
    } else {
      EXPECT_FALSE(best);
    }
  }
  // Only entries of the wanted id compete, however good the others are.
  std::vector<CanonicalMapping> mixed = {{"x-latest", "openai/other"}, {"gpt-4o-2024-08-06", id}};
  EXPECT_EQ(pick_provider_model_fold(mixed, id)->provider_model, "gpt-4o-2024-08-06");
}

TEST(CanonicalToProviderModel, UsesDashedVersionsForAnthropicAndTheReportOtherwise) {
  CanonicalMappingReport report;
  report.all_mappings["openai"] = {{"gpt-4o-2024-08-06", "openai/gpt-4o"}, {"gpt-4o", "openai/gpt-4o"}};
  // Neither alias has a canonical id, so it can be found only by provider and name. The venice
  // entry is there to prove that the provider is compared.
  report.unmapped_models = {{"xai", "grok-2-latest"}, {"venice", "grok-3-latest"}};

  EXPECT_EQ(canonical_to_provider_model(report, "anthropic", "anthropic/claude-opus-4.1", "claude-opus-4.1"),
            "claude-opus-4-1");
  // A dot becomes a dash only between two digits. Here 3.5 and 5.7 change, while a.b and b.5 each
  // have a letter beside the dot and stay.
  EXPECT_EQ(canonical_to_provider_model(report, "anthropic", "anthropic/x", "claude-3.5a.b.5.7"), "claude-3-5a.b.5-7");
  // The report is searched by canonical id, so the model name in the last argument has no effect
  // once a mapping is found. The shorter of the two mapped names is chosen.
  EXPECT_EQ(canonical_to_provider_model(report, "openai", "openai/gpt-4o", "gpt-4o-anything"), "gpt-4o");
  // With no mapping for xai, the unmapped list is tried for the model name plus -latest.
  EXPECT_EQ(canonical_to_provider_model(report, "xai", "x-ai/grok-2", "grok-2"), "grok-2-latest");
  EXPECT_EQ(canonical_to_provider_model(report, "xai", "x-ai/grok-3", "grok-3"), "grok-3");  // other provider's alias
  // With neither a mapping nor an alias the name comes back as given, and its dot stays because
  // the dash rule is for Anthropic.
  EXPECT_EQ(canonical_to_provider_model(report, "openai", "openai/o9", "o9.1"), "o9.1");
}

// --- lookups -----------------------------------------------------------------------------------

TEST(CanonicalModelLookup, OpenRouterVariantSuffixes) {
  auto base = priced("openrouter/vendor/model-x", 1.0, 2.0);
  // Set to false so that the :thinking lookup below has to change it, while the :free lookup has
  // to leave it alone.
  base.reasoning = false;
  auto direct = priced("openrouter/vendor/model-y:free", 3.0, 4.0);
  auto registry = registry_of({base, direct});

  // No record has this full name, so the suffix is removed and the base record is returned under
  // its own id. Its cost becomes zero input and output, and the cache prices and tier from priced
  // are gone.
  auto free = canonical_model_lookup_with_variant(registry, "openrouter", "vendor/model-x:free");
  ASSERT_TRUE(free.model);
  EXPECT_TRUE(free.variant_suffix);
  EXPECT_EQ(free.model->id, "openrouter/vendor/model-x");
  EXPECT_EQ(free.model->cost, (Pricing{.input = 0.0, .output = 0.0}));
  EXPECT_EQ(free.model->reasoning, false);

  // This suffix turns reasoning on and clears the whole cost, since the base model's prices are
  // not carried over to the variant.
  auto thinking = canonical_model_lookup_with_variant(registry, "openrouter", "vendor/model-x:thinking");
  ASSERT_TRUE(thinking.model);
  EXPECT_EQ(thinking.model->reasoning, true);
  EXPECT_EQ(thinking.model->cost, Pricing{});

  // A name with its own record is returned as stored.
  auto stored = canonical_model_lookup_with_variant(registry, "openrouter", "vendor/model-y:free");
  ASSERT_TRUE(stored.model);
  EXPECT_FALSE(stored.variant_suffix);
  EXPECT_EQ(stored.model->cost, direct.cost);

  // The suffix must match exactly, including case, and must follow a colon. Near misses find
  // nothing and do not fall back to the base model.
  for (const char* name : {"vendor/model-x:Free", "vendor/model-x:free2", "vendor/model-x:", "vendor/model-x-free"}) {
    EXPECT_FALSE(canonical_model_lookup(registry, "openrouter", name)) << name;
  }
  // The rule is OpenRouter's only.
  EXPECT_FALSE(canonical_model_lookup(registry, "other", "vendor/model-x:free"));
}

// The registry holds no record under either local provider. The model is found through its bare
// name under its maker, openai, and then loses its whole cost, cache prices and tier included.
TEST(CanonicalModelLookup, LocalProvidersHaveNoPrices) {
  auto registry = registry_of({priced("openai/gpt-4o", 2.5, 10.0)});
  for (const char* provider : {"ollama", "local"}) {
    auto m = canonical_model_lookup(registry, provider, "gpt-4o");
    ASSERT_TRUE(m) << provider;
    EXPECT_EQ(m->cost, Pricing{}) << provider;
  }
  EXPECT_EQ(canonical_model_lookup(registry, "openai", "gpt-4o")->cost, priced("x", 2.5, 10.0).cost);
}

TEST(CanonicalModelLookup, HostingProvidersTakeTheirOwnPricesWhenTheMakersAreMissing) {
  // Three pairs, each a maker's record and azure's record for the same model, cover a price
  // missing at the maker, a price present at both, and a price missing at both.
  auto registry = registry_of({
      priced("openai/gpt-4o", 0.0, 10.0),        // maker's record without an input price
      priced("azure/gpt-4o", 5.0, 15.0),
      priced("openai/gpt-4.1", 2.0, 8.0),        // maker's record with prices
      priced("azure/gpt-4.1", 9.0, 9.0),
      CanonicalModel{.id = "openai/o3", .name = "o3"},
      priced("azure/o3", 0.0, 8.0),              // provider's own record unpriced too
  });
  // The result is a mix: the id stays that of the maker's record, and the cost is azure's, taken
  // whole with its cache prices and tier.
  auto m = canonical_model_lookup(registry, "azure", "gpt-4o");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "openai/gpt-4o");
  EXPECT_EQ(m->cost, registry.find("azure", "gpt-4o")->cost);
  // "azure_foundry" is a hosting provider whose catalogue entries are azure's.
  EXPECT_EQ(canonical_model_lookup(registry, "azure_foundry", "gpt-4o")->cost, registry.find("azure", "gpt-4o")->cost);
  // The maker's 2.0 and 8.0 win over azure's 9.0 and 9.0, because the provider's own prices are a
  // fallback and not an override.
  EXPECT_EQ(canonical_model_lookup(registry, "azure", "gpt-4.1")->cost, registry.find("openai", "gpt-4.1")->cost);
  // An input price of 0.0 counts as unpriced even beside an output price of 8.0, so azure's record
  // is not used and the maker's empty cost remains.
  EXPECT_EQ(canonical_model_lookup(registry, "azure", "o3")->cost, Pricing{});
  // Not a hosting provider: as stored.
  EXPECT_EQ(canonical_model_lookup(registry, "azure_openai", "gpt-4o")->cost, registry.find("azure", "gpt-4o")->cost);
  // Asked for directly, the maker's record keeps its zero input price; azure's prices are not
  // borrowed in this direction.
  EXPECT_EQ(canonical_model_lookup(registry, "openai", "gpt-4o")->cost.input, 0.0);
}

TEST(RegistryPricingForProvider, FirstNameFormFoundDecides) {
  auto registry = registry_of({
      priced("azure/gpt-4", 1.0, 2.0),
      priced("azure/Gpt-X-0613", 0.0, 2.0),
      priced("azure/gpt-x-0613", 3.0, 4.0),
      priced("azure/mixed", 5.0, 6.0),
  });
  // Two translations happen here: azure_openai reads azure's records, and gpt-4-0613, which has no
  // record, is reduced to gpt-4.
  EXPECT_EQ(registry_pricing_for_provider(registry, "azure_openai", "gpt-4-0613")->input, 1.0);  // normalised
  // The exact name is found before its lower-case form, and its zero price ends the search.
  EXPECT_FALSE(registry_pricing_for_provider(registry, "azure", "Gpt-X-0613"));
  // No record is spelled MIXED, so the search moves on to the lower-case form. Together with the
  // case above, this shows that later forms are tried when a record is absent, not when its price
  // is unusable.
  EXPECT_EQ(registry_pricing_for_provider(registry, "azure", "MIXED")->output, 6.0);
  EXPECT_FALSE(registry_pricing_for_provider(registry, "azure", "unknown"));
}

TEST(CanonicalModelInfo, TakesLimitAndReasoningFromTheRecordOrTheName) {
  CanonicalModel with_flag{.id = "openai/gpt-4", .name = "GPT-4", .reasoning = false};
  with_flag.limit.context = 8192;
  CanonicalModel without_flag{.id = "anthropic/claude-x", .name = "X"};
  without_flag.limit.context = 200000;
  auto registry = registry_of({with_flag, without_flag, priced("openai/o1", 1, 2)});

  // The record is found as gpt-4, yet the name returned is the one asked for. The stored reasoning
  // flag of false is used as it stands.
  auto info = canonical_model_info(registry, "openai", "gpt-4-0613");
  EXPECT_EQ(info.name, "gpt-4-0613");
  EXPECT_EQ(info.context_limit, 8192u);
  EXPECT_FALSE(info.reasoning);
  EXPECT_FALSE(info.input_token_cost);  // prices are not part of it

  info = canonical_model_info(registry, "anthropic", "claude-x");
  EXPECT_EQ(info.context_limit, 200000u);
  EXPECT_TRUE(info.reasoning);  // from the name

  // Without a record the context limit stays absent, but reasoning is still judged from the name:
  // claude-unknown gives true and gpt-unknown below gives false.
  info = canonical_model_info(registry, "anthropic", "claude-unknown");
  EXPECT_FALSE(info.context_limit);
  EXPECT_TRUE(info.reasoning);
  EXPECT_FALSE(canonical_model_info(registry, "openai", "gpt-unknown").reasoning);
  // No OpenRouter variant rule here.
  EXPECT_FALSE(canonical_model_info(registry, "openrouter", "openai/o1:free").context_limit);
}

TEST(RegistryFlags, TemperatureAndAdaptiveThinking) {
  auto registry = registry_of({
      {.id = "anthropic/claude-a", .name = "a", .thinking_mode = ThinkingMode::Adaptive, .temperature = false},
      {.id = "anthropic/claude-b", .name = "b", .thinking_mode = ThinkingMode::AlwaysOnAdaptive, .temperature = true},
      {.id = "anthropic/claude-c", .name = "c", .thinking_mode = ThinkingMode::Enabled},
  });
  // Only a stored false turns temperature off. A record without the flag and a model without a
  // record both count as supporting it.
  EXPECT_FALSE(registry_supports_temperature(registry, "anthropic", bare_model_config("claude-a")));
  EXPECT_TRUE(registry_supports_temperature(registry, "anthropic", bare_model_config("claude-b")));
  EXPECT_TRUE(registry_supports_temperature(registry, "anthropic", bare_model_config("claude-c")));  // not said
  EXPECT_TRUE(registry_supports_temperature(registry, "anthropic", bare_model_config("claude-z")));  // unknown

  // Here the default is the other way round: the mode must be exactly Adaptive. AlwaysOnAdaptive,
  // Enabled and an unknown model all give false.
  EXPECT_TRUE(registry_uses_adaptive_thinking(registry, "anthropic", "claude-a"));
  EXPECT_FALSE(registry_uses_adaptive_thinking(registry, "anthropic", "claude-b"));
  EXPECT_FALSE(registry_uses_adaptive_thinking(registry, "anthropic", "claude-c"));
  EXPECT_FALSE(registry_uses_adaptive_thinking(registry, "anthropic", "claude-z"));
}

TEST(RegistryProviderModels, NewestFirstEachNameOnce) {
  auto dated = [](std::string id, const char* date) {
    CanonicalModel m{.id = std::move(id), .name = "m"};
    // A null date leaves release_date unset, which sorts differently from any real date.
    if (date) m.release_date = date;
    return m;
  };
  auto registry = registry_of({
      dated("google/gemini-old", "2024-01-01"),
      dated("google/gemini-b", "2025-06-01"),
      dated("google/gemini-a", "2025-06-01"),
      dated("google/gemini-undated", nullptr),
      dated("google/gemini-new", "2025-09-30"),
      dated("openai/gpt-4o", "2024-05-13"),
      dated("anthropic/claude-opus-4.1", "2025-08-05"),
      dated("anthropic/claude-3.5-haiku", "2024-10-22"),
  });
  CanonicalMappingReport report;
  // Report names join the registry's own. A name in both, like gemini-old, appears once and keeps
  // its dated position, while names found only here have no date and go to the end.
  report.all_mappings["google"] = {
      {"gemini-old", "google/gemini-old"},  // already listed with its date
      {"gemini-extra", "google/gemini-extra"},
      {"gemini-2.5-flash-image", "google/gemini-image"},  // not a chat model
      {"aaa-listed", "google/aaa"},
  };
  // The mapped name replaces the record's gpt-4o in the openai list below; listing both would
  // offer one model twice.
  report.all_mappings["openai"] = {{"gpt-4o-mapped", "openai/gpt-4o"}};

  // Dated models come first, newest to oldest, with gemini-a before gemini-b on their shared date.
  // The undated follow in name order, whether they came from the registry or the report.
  EXPECT_EQ(registry_provider_models(registry, report, "google"),
            (std::vector<std::string>{"gemini-new", "gemini-a", "gemini-b", "gemini-old", "aaa-listed", "gemini-extra",
                                      "gemini-undated"}));
  // This provider reads google's records, but the names that only the report's google entry
  // supplies are absent.
  EXPECT_EQ(registry_provider_models(registry, report, "gemini_oauth"),
            (std::vector<std::string>{"gemini-new", "gemini-a", "gemini-b", "gemini-old", "gemini-undated"}));
  // Names are the provider's: from the report for most providers, dashed versions for Anthropic.
  EXPECT_EQ(registry_provider_models(registry, report, "openai"), (std::vector<std::string>{"gpt-4o-mapped"}));
  EXPECT_EQ(registry_provider_models(registry, report, "anthropic"),
            (std::vector<std::string>{"claude-opus-4-1", "claude-3-5-haiku"}));
  EXPECT_TRUE(registry_provider_models(registry, report, "nobody").empty());
}

TEST(LookupModelWithEffortFallback, RetriesWithoutTheEffortSuffix) {
  auto registry = registry_of({
      {.id = "openai/gpt-5", .name = "GPT-5"},
      {.id = "openai/o3-high", .name = "o3 high"},
      {.id = "openai/o3", .name = "o3"},
      {.id = "anthropic/claude-sonnet-4", .name = "Sonnet"},
  });
  // Unlike the other lookups, this one takes the model name before the provider. Both are strings,
  // so swapped arguments would still compile and simply find nothing.
  EXPECT_EQ(lookup_model_with_effort_fallback(registry, "gpt-5-high", "openai")->id, "openai/gpt-5");
  EXPECT_EQ(lookup_model_with_effort_fallback(registry, "gpt-5-XHigh", "openai")->id, "openai/gpt-5");
  EXPECT_EQ(lookup_model_with_effort_fallback(registry, "o3-high", "openai")->id, "openai/o3-high");  // own record first
  // Not a reasoning family: the suffix stays and nothing is found.
  EXPECT_FALSE(lookup_model_with_effort_fallback(registry, "claude-sonnet-4-high", "anthropic"));
  // The suffix minimal is not one that gets removed, so nothing is found even though openai/gpt-5
  // exists.
  EXPECT_FALSE(lookup_model_with_effort_fallback(registry, "gpt-5-minimal", "openai"));
}

// --- filling model settings --------------------------------------------------------------------

TEST(ApplyCanonicalLimits, FillsOnlyAbsentFields) {
  auto record = [](std::uint64_t output, std::uint64_t context, std::vector<Modality> input,
                   std::optional<bool> reasoning) {
    CanonicalModel m{.id = "p/m", .name = "m", .reasoning = reasoning};
    m.limit = Limit{.context = context, .output = output};
    m.modalities.input = std::move(input);
    return std::optional<CanonicalModel>(std::move(m));
  };
  struct Case {
    const char* name;
    std::optional<CanonicalModel> record;
    std::optional<std::int32_t> max_tokens;
    std::optional<bool> reasoning;
    std::optional<bool> supports_vision;
  };
  // An output limit is copied only when it is below the context: 8192 against 200000 is, 8192
  // against 8192 is not. 5,000,000,000 passes that test but exceeds the 32-bit maximum of
  // 2,147,483,647, so the field stays unset and is not truncated. Vision becomes a definite false
  // when a record lists no image input, and stays unset only without a record.
  const Case cases[] = {
      {"output below context", record(8192, 200000, {Modality::Text}, true), 8192, true, false},
      {"output equal to context", record(8192, 8192, {Modality::Text, Modality::Image}, std::nullopt), std::nullopt,
       std::nullopt, true},
      {"output beyond the settings' integer", record(5'000'000'000, 10'000'000'000, {}, false), std::nullopt, false,
       false},
      {"no record", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = apply_canonical_limits_from(bare_model_config("m"), c.record);
    EXPECT_EQ(s.max_tokens, c.max_tokens) << c.name;
    EXPECT_EQ(s.reasoning, c.reasoning) << c.name;
    EXPECT_EQ(s.supports_vision, c.supports_vision) << c.name;
    EXPECT_EQ(s.model_name, "m") << c.name;
  }

  // False counts as a value already set, not as absent. The record would otherwise give 8192, true
  // and true, and comparing whole settings also catches a change to any other field.
  auto set = bare_model_config("m");
  set.max_tokens = 1000;
  set.reasoning = false;
  set.supports_vision = false;
  EXPECT_EQ(apply_canonical_limits_from(set, record(8192, 200000, {Modality::Image}, true)), set);
}

TEST(ApplyCanonicalModalities, FillsOnlyTheVisionFlag) {
  CanonicalModel vision{.id = "p/m", .name = "m", .reasoning = true};
  vision.modalities.input = {Modality::Text, Modality::Image};
  // The output is below the context and reasoning is true, so the limits function would copy both.
  // That they stay unset below shows that this function ignores them.
  vision.limit = Limit{.context = 100, .output = 10};

  auto s = apply_canonical_modalities_from(bare_model_config("m"), vision);
  EXPECT_EQ(s.supports_vision, true);
  EXPECT_FALSE(s.max_tokens);
  EXPECT_FALSE(s.reasoning);

  auto set = bare_model_config("m");
  set.supports_vision = false;
  EXPECT_EQ(apply_canonical_modalities_from(set, vision).supports_vision, false);
  EXPECT_FALSE(apply_canonical_modalities_from(bare_model_config("m"), std::nullopt).supports_vision);
}
