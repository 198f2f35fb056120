#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/expected_matchers.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo-common/yaml_writer.hpp"

using namespace zelvo_common;
using zelvo_testing::HasValue;

namespace {

YamlNode text(std::string s) { return YamlNode::string(std::move(s)); }

YamlNode read_back(const YamlNode& value) {
  auto written = write_yaml(value);
  EXPECT_THAT(written, HasValue());
  if (!written) return YamlNode();
  auto parsed = parse_yaml(*written);
  EXPECT_TRUE(parsed) << *written << "\n" << (parsed ? "" : parsed.error());
  return parsed ? *parsed : YamlNode();
}

}  // namespace

TEST(YamlWriter, BlockStyleWithFlowFormForEmptyCollections) {
  YamlNode section = YamlNode::mapping();
  section.insert("always_allow", YamlNode::sequence({text("developer__shell"), text("x__y")}));
  section.insert("ask_before", YamlNode::sequence());
  section.insert("never_allow", YamlNode::mapping());
  YamlNode doc = YamlNode::mapping();
  doc.insert("user", section);
  EXPECT_EQ(write_yaml(doc),
            "user:\n"
            "  always_allow:\n"
            "    - developer__shell\n"
            "    - x__y\n"
            "  ask_before: []\n"
            "  never_allow: {}\n");
  EXPECT_EQ(write_yaml(YamlNode::mapping()), "{}\n");
}

// Text that looks like another kind of scalar, or needs quoting for YAML's own syntax, must read
// back as the same text.
TEST(YamlWriter, TextReadsBackAsText) {
  const char* texts[] = {"123",  "-5",   "0x1F", "0o7",  "1e3",   ".inf", "-.Inf", ".nan", "true", "False",
                         "null", "~",    "",     "yes",  "a: b",  " x",   "x ",    "#c",   "- y",  "[a]",
                         "{a}",  "!tag", "&a",   "*a",   "'q'",   "\"q\"", "multi\nline", "tab\there",
                         "ünïcødé", "key:", "? k", "%YAML", "@at", "`tick", "a #b"};
  for (const char* t : texts) {
    YamlNode doc = YamlNode::mapping();
    doc.insert(t, YamlNode::sequence({text(t)}));
    EXPECT_EQ(read_back(doc), doc) << "text: [" << t << "]";
  }
}

namespace {

// The places a text can stand: the whole document, an element, a key and its value in a
// top-level mapping, and both again in a mapping nested in a sequence.
std::vector<YamlNode> documents_holding(const YamlNode& v) {
  YamlNode top = YamlNode::mapping();
  top.insert(v, v);
  top.insert("after", YamlNode::unsigned_integer(1));
  YamlNode nested = YamlNode::mapping();
  nested.insert("k", top);
  return {v, YamlNode::sequence({v, text("after")}), top, YamlNode::sequence({nested})};
}

std::string shown(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Texts that the emitter on its own would leave bare, strip or alter.
TEST(YamlWriter, EveryTextReadsBackEqualWherever) {
  const std::string cases[] = {
      "abc\r", "\r", "\r\n", "a\rb", "true\r", "12\r", "1e999\r", "null\r", "...", "---", "--- a", "... a", "...a",
      "%YAML 1.2", "%", "\xef\xbf\xbf", "x: \xef\xbf\xbf", "\xef\xbf\xbe\n", "\xef\xb7\x90 ", "\xf4\x8f\xbf\xbf\t",
      "\xc2\x85", "a\xe2\x80\xa8" "b", "\xef\xbb\xbf" "bom", std::string("nul\0in", 6), "\x7f", "\x01x", "\"", "'",
      "\\", std::string(1024, '1'), std::string(1000, '"'), std::string(600, '\'') + ": ", std::string(300, '\x01'),
  };
  for (const auto& s : cases) {
    for (const auto& doc : documents_holding(text(s))) EXPECT_EQ(read_back(doc), doc) << shown(s);
  }
}

// Every text of up to two characters from an alphabet of YAML's syntax, line breaks, controls and
// characters that emitters treat apart.
TEST(YamlWriter, EveryShortTextReadsBackEqualWherever) {
  const std::vector<std::string> alphabet = {
      " ", "\r", "\n", "\t", ":", "-", ".", "#", "?", "%", "'", "\"", "!", "&", "*", "[", "]", "{", "}", ",", "|",
      ">", "@", "`", "~", "\\", "0", "1", "e", "x", "\x7f", std::string(1, '\0'), "\x01", "\xc2\x85", "\xc2\xa0",
      "\xe2\x80\xa8", "\xef\xbb\xbf", "\xef\xbf\xbf", "\xef\xb7\x90", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"};
  std::vector<std::string> texts;
  for (const auto& a : alphabet) {
    texts.push_back(a);
    for (const auto& b : alphabet) texts.push_back(a + b);
  }
  for (const auto& s : texts) {
    for (const auto& doc : documents_holding(text(s))) {
      ASSERT_EQ(read_back(doc), doc) << shown(s);
    }
  }
}

// Keys the reader takes only in the explicit "? key" form.
TEST(YamlWriter, KeysOfEveryKindAndLengthReadBack) {
  const YamlNode keys[] = {
      YamlNode::sequence(),
      YamlNode::mapping(),
      YamlNode::sequence({text("a"), YamlNode::mapping()}),
      YamlNode::tagged("!t", text("short")),
      YamlNode::tagged("!t", text(std::string(2000, 'x'))),
      YamlNode::tagged("!t", YamlNode::sequence()),
      YamlNode::tagged(std::string("!") + std::string(400, 'n'), text("x")),
      YamlNode::null(),
      YamlNode::floating(-1.5),
      text(std::string(2000, 'y')),
  };
  for (const auto& key : keys) {
    YamlNode doc = YamlNode::mapping();
    doc.insert(key, text("v"));
    doc.insert("after", YamlNode::sequence());
    EXPECT_EQ(read_back(doc), doc) << write_yaml(doc).value_or("").substr(0, 80);
    EXPECT_EQ(read_back(YamlNode::sequence({doc})), YamlNode::sequence({doc}));
  }
}

TEST(YamlWriter, ScalarsNestedValuesAndTagsReadBack) {
  YamlNode doc = YamlNode::mapping();
  doc.insert("null", YamlNode::null());
  doc.insert("yes", YamlNode::boolean(true));
  doc.insert("int", YamlNode::integer(-42));
  doc.insert("big", YamlNode::unsigned_integer(std::numeric_limits<std::uint64_t>::max()));
  doc.insert("float", YamlNode::floating(1.0));
  doc.insert("small", YamlNode::floating(1.5e-7));
  doc.insert("inf", YamlNode::floating(-std::numeric_limits<double>::infinity()));
  doc.insert("ref", YamlNode::tagged("!Ref", text("123")));
  doc.insert("seq", YamlNode::tagged("!List", YamlNode::sequence({YamlNode::unsigned_integer(1)})));
  YamlNode nested = YamlNode::mapping();
  nested.insert(YamlNode::unsigned_integer(7), YamlNode::sequence({YamlNode::sequence(), YamlNode::mapping()}));
  doc.insert("nested", nested);
  EXPECT_EQ(read_back(doc), doc);

  auto nan = read_back(YamlNode::floating(std::numeric_limits<double>::quiet_NaN()));
  ASSERT_EQ(nan.kind(), YamlNode::Kind::Float);
  EXPECT_TRUE(std::isnan(nan.as_float()));
}

TEST(YamlWriter, RefusesTextThatIsNotUtf8) {
  YamlNode doc = YamlNode::mapping();
  doc.insert("user", YamlNode::sequence({text("ok"), text("bad\xff")}));
  EXPECT_EQ(write_yaml(doc), std::unexpected(std::string("text is not valid UTF-8")));
  YamlNode key = YamlNode::mapping();
  key.insert("bad\xfe", YamlNode::null());
  EXPECT_FALSE(write_yaml(key));
}

TEST(YamlWriter, ReadBackRefusesWhatWouldNotLoadAgain) {
  YamlNode deep = YamlNode::sequence();
  for (std::size_t i = 0; i < kMaxJsonDepth + 1; ++i) deep = YamlNode::sequence({deep});
  YamlNode repeated = YamlNode::mapping({YamlEntry{text("k"), text("a")}, YamlEntry{text("k"), text("b")}});
  struct Case {
    const char* name;
    YamlNode value;
    const char* error;
  };
  const Case refused[] = {
      {"deep", deep, "the written text does not read back: recursion limit exceeded at line "},
      {"repeated key", repeated, "the written text does not read back: duplicate entry with key \"k\""},
      {"number under a tag", YamlNode::tagged("!t", YamlNode::unsigned_integer(5)),
       "the written text does not read back: it reads as another value"},
  };
  for (const auto& c : refused) {
    ASSERT_TRUE(write_yaml(c.value)) << c.name;
    auto r = write_yaml_read_back(c.value);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
  }

  // The reader's own forms of a value are the same value: a NaN, a non-negative integer.
  YamlNode doc = YamlNode::mapping();
  doc.insert("nan", YamlNode::floating(std::numeric_limits<double>::quiet_NaN()));
  doc.insert("signed", YamlNode::integer(5));
  doc.insert("negative", YamlNode::integer(-5));
  doc.insert("list", YamlNode::sequence({YamlNode::integer(0), text("x")}));
  EXPECT_EQ(write_yaml_read_back(doc), write_yaml(doc));
}
