/*
 * Checks the way from a text with front matter to a decoded source. split_frontmatter only cuts
 * the text in two; parse_frontmatter also decodes the first part with the reader function it is
 * given, and tells an error, a text without front matter and a decoded record apart.
 * parse_markdown_source reports no failure: when the front matter cannot be used, the whole text
 * becomes the content.
 */
#include <gtest/gtest.h>

#include "zelvo/sources/frontmatter.hpp"
#include "zelvo/sources/markdown_source.hpp"

using namespace zelvo::sources;
using json = nlohmann::ordered_json;

TEST(Frontmatter, Splitting) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::string_view, std::string_view>> parts;
  };
  // The first two runs of three hyphens are the fences, wherever they stand, and both parts are
  // trimmed. "------" therefore holds two fences with nothing between or after them.
  const Case cases[] = {
      {"no fences at all", std::nullopt},
      {"---\nname: x\n", std::nullopt},
      {"---\nname: x\n---\nbody\n", std::pair{"name: x", "body"}},
      {"intro line\n---\nname: x\n---\n\n  body  \n", std::pair{"name: x", "body"}},
      // A rule in the body stays in the body.
      {"---\nname: x\n---\nabove\n---\nbelow\n", std::pair{"name: x", "above\n---\nbelow"}},
      // Three hyphens inside a value end the front matter there.
      {"---\ndescription: a---b\n---\nbody", std::pair{"description: a", "b\n---\nbody"}},
      // "----" splits after its first three hyphens.
      {"---\nname: x\n----\nbody", std::pair{"name: x", "-\nbody"}},
      {"------", std::pair{"", ""}},
  };
  for (const auto& c : cases) {
    auto parts = split_frontmatter(c.text);
    ASSERT_EQ(parts.has_value(), c.parts.has_value()) << c.text;
    if (!parts) continue;
    EXPECT_EQ(parts->yaml, c.parts->first) << c.text;
    EXPECT_EQ(parts->body, c.parts->second) << c.text;
  }
}

TEST(Frontmatter, MarkdownSourceRecordKeepsEveryOtherKey) {
  auto parsed = parse_frontmatter("---\nname: Notes\ndescription: d\ntitle: T\nworkingDirs: [/a, /b]\n---\nbody",
                                  read_markdown_source_frontmatter);
  // The outer value is missing on a decoding error, the inner one when there is no front matter,
  // so the error is read only in the first case.
  ASSERT_TRUE(parsed && *parsed) << (parsed ? "" : parsed.error());
  const auto& [record, body] = **parsed;
  EXPECT_EQ(record.name, "Notes");
  EXPECT_EQ(record.description, "d");
  EXPECT_EQ(record.extra, (SourceProperties{{"title", "T"}, {"workingDirs", json::array({"/a", "/b"})}}));
  EXPECT_EQ(body, "body");

  // An empty block between two fences counts as front matter and decodes to a default record,
  // unlike the text without fences below.
  auto empty = parse_frontmatter("---\n---\nbody", read_markdown_source_frontmatter);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->record, MarkdownSourceFrontmatter{});

  auto none = parse_frontmatter("just text", read_markdown_source_frontmatter);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(Frontmatter, DecodingErrors) {
  auto list = parse_frontmatter("---\n- a\n- b\n---\n", read_markdown_source_frontmatter);
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().find("struct MarkdownSourceFrontmatter"), std::string::npos) << list.error();
  auto bad_name = parse_frontmatter("---\nname: [1]\n---\n", read_markdown_source_frontmatter);
  ASSERT_FALSE(bad_name);
  // A repeated key is an error; neither of the two values wins.
  EXPECT_FALSE(parse_frontmatter("---\nname: x\nname: y\n---\n", read_markdown_source_frontmatter));
}

TEST(MarkdownSource, FrontMatterOrWholeTextAsContent) {
  // Blank space before the first fence is accepted, and the blank lines around the body are
  // dropped.
  MarkdownSource with{"Notes", "d", SourceProperties{{"x", 1}}, "the body"};
  EXPECT_EQ(parse_markdown_source("\n  ---\nname: Notes\ndescription: d\nx: 1\n---\n\nthe body\n"), with);

  // No front matter at the start, an incomplete one, or one that does not decode: all content.
  for (std::string_view text : {"plain notes\n", "intro\n---\nname: x\n---\nbody", "---\nname: x\n",
                                "---\n[not: a mapping\n---\nbody"}) {
    MarkdownSource whole;
    // The other fields keep their defaults, and the content is the text unchanged, with its final
    // newline.
    whole.content = text;
    EXPECT_EQ(parse_markdown_source(text), whole) << text;
  }
}
