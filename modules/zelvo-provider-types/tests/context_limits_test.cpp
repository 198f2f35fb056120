/*
 * Checks how a model's context limit is found: by name, by wildcard pattern and through the full
 * chain of sources. Each test fills a small table and asks one of three functions; the two lookups
 * give an empty optional when they find no answer, while the chain ends in a number. The last
 * tests pin down that an explicit limit beats the table, the table's default beats the registry,
 * and the registry beats a built-in fallback.
 */
#include <gtest/gtest.h>

#include "zelvo-provider-types/context_limits.hpp"

using namespace zelvo_provider_types;

TEST(ContextLimitLookup, ExactThenSingleCaseInsensitiveEntry) {
  ContextLimitTable t("p");
  // "Dup" equals both "dup" and "DUP" without case and so gets nothing, while "DUP" is stored in
  // that spelling and gives 2.
  t.exact_names = {{"Model-X", 1000}, {"model-y", 2000}, {"MODEL-Y", 3000}, {"dup", 1}, {"DUP", 2}};
  struct Case {
    const char* name;
    std::optional<std::size_t> limit;
  };
  const Case cases[] = {
      {"Model-X", 1000},       // exact
      {"model-x", 1000},       // one entry equal without case
      {"MODEL-y", std::nullopt},  // two entries equal without case: ambiguous
      {"model-y", 2000},       // exact beats the ambiguity
      {"DUP", 2},
      {"Dup", std::nullopt},
      {"model-x2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup_context_limit(t, c.name), c.limit) << c.name;
}

TEST(ContextLimitLookup, CaseFoldingIsAsciiOnly) {
  ContextLimitTable t("p");
  t.exact_names = {{"Été", 7}};
  EXPECT_EQ(lookup_context_limit(t, "éTÉ"), std::nullopt);  // É and é are different bytes
  EXPECT_EQ(lookup_context_limit(t, "éTé"), std::nullopt);
  // Only the ASCII `T` differs from the stored "Été", so folding that letter is enough; the
  // accented bytes already agree.
  EXPECT_EQ(lookup_context_limit(t, "ÉTé"), 7u);
}

TEST(ContextLimitPattern, WildcardMatching) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // A pattern must cover the whole name: `*` takes any run, even an empty one, and `?` takes
  // exactly one character, so `o?` fits "o1" but neither "o" nor "o10".
  const Case cases[] = {
      {"gpt-4*", "GPT-4o", true},
      {"gpt-4*", "gpt-4", true},
      {"gpt-4*", "gpt-3.5", false},
      {"o?", "o1", true},
      {"o?", "o", false},
      {"o?", "o10", false},
      {"*", "anything", true},
      {"*", "", true},
      {"**", "", true},
      {"", "", true},
      {"", "a", false},
      {"?", "", false},
      {"*sonnet*", "claude-3-5-SONNET-latest", true},
      {"claude-*-opus", "claude-3-opus", true},
      {"claude-*-opus", "claude-3-opus-x", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXcYb", false},
      {"?-é", "x-é", true},        // é is one character for ?
      {"x?y", "xéy", true},
      {"x??y", "xéy", false},
      {"É*", "é", false},          // only ASCII letters fold
      {"GPT-?O", "gpt-4o", true},  // the pattern is lower-cased too
  };
  for (const auto& c : cases) {
    ContextLimitTable t("p");
    // With one pattern per table, having a value means that this very pattern matched.
    t.patterns = {{c.pattern, 42}};
    EXPECT_EQ(match_context_limit_pattern(t, c.name).has_value(), c.matches) << c.pattern << " / " << c.name;
  }
}

TEST(ContextLimitPattern, FirstMatchingPatternWins) {
  ContextLimitTable t("p");
  t.patterns = {{"claude-3*", 200000}, {"claude*", 100000}};
  EXPECT_EQ(match_context_limit_pattern(t, "claude-3-opus"), 200000u);
  // The name fits both patterns, so after the swap the wider one answers: position decides, not
  // how specific a pattern is.
  std::swap(t.patterns[0], t.patterns[1]);
  EXPECT_EQ(match_context_limit_pattern(t, "claude-3-opus"), 100000u);
  EXPECT_EQ(match_context_limit_pattern(t, "gpt-4"), std::nullopt);
}

TEST(ContextLimitPattern, MalformedUtf8ComparesByteForByte) {
  ContextLimitTable t("p");
  // The byte 0xFF cannot occur in valid UTF-8, yet `?` still takes the byte after it.
  t.patterns = {{"a\xff?", 5}};
  // The literal is split because a hex escape takes in every hex digit that follows, and `b` is
  // one.
  EXPECT_EQ(match_context_limit_pattern(t, "a\xff" "b"), 5u);
  EXPECT_EQ(match_context_limit_pattern(t, "a\xfe" "b"), std::nullopt);
}

TEST(ContextLimitResolve, FirstAnswerWins) {
  ContextLimitTable full("prov");
  full.exact_names = {{"exact", 1}};
  full.patterns = {{"pat*", 2}};
  full.default_limit = 3;
  ContextLimitTable no_default = full;
  no_default.default_limit.reset();

  // Records each question put to the registry, so that the last check can show that rows settled
  // earlier never reach it.
  std::vector<std::pair<std::string, std::string>> asked;
  RegistryContextLimit registry = [&](std::string_view provider, std::string_view model) -> std::optional<std::size_t> {
    asked.emplace_back(provider, model);
    if (model == "known") return 4;
    return std::nullopt;
  };

  struct Case {
    const ContextLimitTable* table;
    const char* model;
    std::optional<std::size_t> explicit_limit;
    std::size_t expected;
  };
  const Case cases[] = {
      {&full, "exact", 0, 0},  // an explicit 0 is kept
      {&full, "exact", 9, 9},
      {&full, "EXACT", std::nullopt, 1},
      {&full, "pattern", std::nullopt, 2},
      {&full, "known", std::nullopt, 3},  // the table's default comes before the registry
      {&no_default, "known", std::nullopt, 4},
      {&no_default, "unknown", std::nullopt, kDefaultContextLimit},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_context_limit_in_table(*c.table, c.model, c.explicit_limit, registry), c.expected) << c.model;
  }
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(asked, (std::vector<P>{{"prov", "known"}, {"prov", "unknown"}}));
}

TEST(ContextLimitResolve, EmptyTableWithoutRegistryGivesTheFallback) {
  // The number is written out, so a changed fallback shows up here, which a comparison with the
  // constant would hide.
  EXPECT_EQ(resolve_context_limit_in_table(ContextLimitTable("p"), "m", std::nullopt, nullptr), 128000u);
}
