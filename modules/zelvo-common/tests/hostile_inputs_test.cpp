/*
 * Tests the helpers that derive malformed inputs from valid ones: values of the wrong kind,
 * excessive nesting, cut-off texts and stray separators. A JSON diff against the valid value
 * proves that a variant differs in one place only, and a depth count confirms the nesting. The
 * counts are exact, so a helper that skips a place fails here rather than quietly weakening the
 * tests built on it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "testing/common/hostile_inputs.hpp"

using namespace zelvo_testing::hostile;

namespace {

// Counts nested containers: a scalar is 0, an empty array 1, and [[1]] is 2. It recurses once per
// level.
std::size_t depth_of(const Json& v) {
  std::size_t inner = 0;
  if (v.is_array() || v.is_object()) {
    for (const auto& child : v) inner = std::max(inner, depth_of(child));
    return inner + 1;
  }
  return 0;
}

}  // namespace

TEST(HostileInputs, WrongKindVariantsCoverEveryPlaceAndEveryOtherKind) {
  const Json valid = Json::parse(R"({"s":"a","o":{"n":1},"l":[true]})");
  const auto variants = wrong_kind_variants(valid);
  // Five other kinds at each of the five places: s, o, o.n, l, l[0].
  ASSERT_EQ(variants.size(), 25u);
  std::set<std::string> places;
  for (const auto& v : variants) {
    places.insert(v.path);
    // Exactly one place changed, to a sample of a kind it did not have.
    const Json diff = Json::diff(valid, v.value);
    ASSERT_EQ(diff.size(), 1u) << v.path << ": " << diff.dump();
    EXPECT_EQ(diff[0]["op"], "replace");
    EXPECT_EQ(diff[0]["value"], sample(v.kind));
  }
  EXPECT_EQ(places, (std::set<std::string>{"s", "o", "o.n", "l", "l[0]"}));
  // A string in place of a string would not be a wrong kind, so that pair must be absent.
  EXPECT_EQ(std::count_if(variants.begin(), variants.end(),
                          [](const Variant& v) { return v.path == "s" && v.kind == Kind::String; }),
            0);
}

TEST(HostileInputs, DeepVariantsNestPastTheLimit) {
  for (std::size_t depth : {std::size_t{1}, std::size_t{2}, kTooDeep[0], kTooDeep[1]}) {
    EXPECT_EQ(depth_of(nested_value(depth)), depth);
    EXPECT_TRUE(nested_value(depth).is_array());
  }
  // If the parser's limit were raised past this depth, the nested samples would no longer exceed
  // it.
  EXPECT_GT(kTooDeep[0], zelvo_common::kMaxJsonDepth);

  const auto object_variants = deep_variants(Json::parse(R"({"a":1,"b":"x"})"), 200);
  // One variant per key plus one under an unknown key.
  ASSERT_EQ(object_variants.size(), 3u);
  EXPECT_EQ(object_variants[0].path, "a");
  EXPECT_EQ(object_variants[2].path, kUnknownKey);
  // The enclosing object adds a level to the 200 nested inside it.
  for (const auto& v : object_variants) EXPECT_EQ(depth_of(v.value), 201u) << v.path;

  const auto array_variants = deep_variants(Json::parse(R"([1,2])"), 150);
  // Arrays get one variant per element and no extra one; the other elements stay as they were.
  ASSERT_EQ(array_variants.size(), 2u);
  EXPECT_EQ(array_variants[1].path, "[1]");
  EXPECT_EQ(array_variants[1].value[0], 1);
}

TEST(HostileInputs, ProperPrefixes) {
  const auto prefixes = proper_prefixes("abc");
  EXPECT_EQ(prefixes, (std::vector<std::string_view>{"", "a", "ab"}));
  // The full text is not a proper prefix, so an empty text has none.
  EXPECT_TRUE(proper_prefixes("").empty());
}

TEST(HostileInputs, TopLevelSeparatorsAroundAValidText) {
  const auto texts = top_level_separator_texts("a: 1");
  for (const char* fixed : {",", "\"a\",", "[model, gpt],", "a: 1\n,"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), fixed), texts.end()) << fixed;
  }
  // The valid text is completed with its line break and gets a separator line after and before.
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "a: 1\n,\n");
  EXPECT_EQ(texts.back(), ",\na: 1\n");
  for (const auto& text : texts) EXPECT_NE(text.find(','), std::string::npos) << text;
}
