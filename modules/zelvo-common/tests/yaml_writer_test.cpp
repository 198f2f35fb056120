#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
