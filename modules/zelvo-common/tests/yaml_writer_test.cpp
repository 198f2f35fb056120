#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "zelvo-common/yaml_tree.hpp"
#include "zelvo-common/yaml_writer.hpp"

using namespace zelvo_common;

namespace {

YamlNode text(std::string s) { return YamlNode::string(std::move(s)); }

YamlNode read_back(const YamlNode& value) {
  auto written = write_yaml(value);
  EXPECT_TRUE(written) << (written ? "" : written.error());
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

using json = nlohmann::ordered_json;

namespace {

YamlNode map(std::initializer_list<std::pair<const char*, YamlNode>> entries) {
  YamlNode m = YamlNode::mapping();
  for (const auto& [k, v] : entries) m.insert(k, v);
  return m;
}

}  // namespace

TEST(YamlWriter, BlockFormInMappingOrder) {
  auto value = map({
      {"ZELVO_PROVIDER", YamlNode::string("openai")},
      {"ZELVO_TEMPERATURE", YamlNode::floating(0.1)},
      {"extensions", map({{"developer", map({{"enabled", YamlNode::boolean(true)},
                                              {"args", YamlNode::sequence({YamlNode::string("--x"),
                                                                           YamlNode::integer(-3)})}})}})},
      {"EMPTY_MAP", YamlNode::mapping()},
      {"EMPTY_LIST", YamlNode::sequence()},
      {"NOTHING", YamlNode::null()},
  });
  EXPECT_EQ(*to_yaml_text(value),
            "ZELVO_PROVIDER: openai\n"
            "ZELVO_TEMPERATURE: 0.1\n"
            "extensions:\n"
            "  developer:\n"
            "    enabled: true\n"
            "    args:\n"
            "      - --x\n"
            "      - -3\n"
            "EMPTY_MAP: {}\n"
            "EMPTY_LIST: []\n"
            "NOTHING: ~\n");
  EXPECT_EQ(*to_yaml_text(YamlNode::mapping()), "{}\n");
}

// Whatever is written reads back as the same value.
TEST(YamlWriter, ReadsBackAsTheSameValue) {
  const std::vector<YamlNode> scalars = {
      YamlNode::string(""),          YamlNode::string("true"),      YamlNode::string("False"),
      YamlNode::string("null"),      YamlNode::string("~"),         YamlNode::string("12"),
      YamlNode::string("-0x1F"),     YamlNode::string("0o17"),      YamlNode::string("1e3"),
      YamlNode::string(".inf"),      YamlNode::string("yes"),       YamlNode::string(" padded "),
      YamlNode::string("a: b"),      YamlNode::string("# not a comment"), YamlNode::string("- item"),
      YamlNode::string("line\nbreak"), YamlNode::string("quote \" and \\ backslash"),
      YamlNode::string("café ☕"),    YamlNode::string("{flow}"),    YamlNode::string("*alias"),
      YamlNode::string("!tag"),      YamlNode::string("key:"),      YamlNode::string("tab\there"),   YamlNode::string("y"), YamlNode::string("off"),
      YamlNode::boolean(false),      YamlNode::integer(-9223372036854775807LL - 1),
      YamlNode::unsigned_integer(18446744073709551615ULL),          YamlNode::floating(1e21),
      YamlNode::floating(-2.5e-7),   YamlNode::floating(3.0),       YamlNode::floating(-0.0),
      YamlNode::floating(std::numeric_limits<double>::infinity()),
      YamlNode::floating(-std::numeric_limits<double>::infinity()),
      YamlNode::null(),
      YamlNode::tagged("!Custom", YamlNode::string("7")),
      YamlNode::tagged("!Ref", map({{"a", YamlNode::unsigned_integer(1)}})),
  };
  for (const auto& s : scalars) {
    auto doc = map({{"k", s}, {"list", YamlNode::sequence({s, s})}});
    doc.insert(s.is_string() ? s : YamlNode::string("other"), YamlNode::string("as key"));
    auto text = to_yaml_text(doc);
    ASSERT_TRUE(text) << text.error();
    auto back = parse_yaml(*text);
    ASSERT_TRUE(back) << *text << back.error();
    EXPECT_EQ(*back, doc) << *text;
  }
  auto nan_text = to_yaml_text(YamlNode::floating(std::nan("")));
  ASSERT_TRUE(nan_text);
  auto nan_back = parse_yaml(*nan_text);
  ASSERT_TRUE(nan_back && nan_back->kind() == YamlNode::Kind::Float);
  EXPECT_TRUE(std::isnan(nan_back->as_float()));
}

TEST(YamlWriter, TextThatIsNotUtf8IsRefused) {
  auto value = map({{"ok", YamlNode::string("fine")}, {"bad", YamlNode::string("caf\xe9")}});
  auto text = to_yaml_text(value);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "text is not valid UTF-8");
  YamlNode bad_key = YamlNode::mapping();
  bad_key.insert(YamlNode::string("\xff"), YamlNode::null());
  EXPECT_FALSE(to_yaml_text(bad_key));
}

TEST(YamlWriter, FromJsonKeepsMemberOrderAndNumberKinds) {
  auto v = yaml_from_json(json::parse(R"({"z": 1, "a": [-1, 2.5, null, "s"], "m": {"y": true, "b": {}}})"));
  ASSERT_TRUE(v);
  EXPECT_EQ(*to_yaml_text(*v),
            "z: 1\n"
            "a:\n"
            "  - -1\n"
            "  - 2.5\n"
            "  - ~\n"
            "  - s\n"
            "m:\n"
            "  y: true\n"
            "  b: {}\n");
  EXPECT_EQ(v->find("z")->kind(), YamlNode::Kind::UInt);
  EXPECT_EQ(v->find("a")->as_sequence()[0].kind(), YamlNode::Kind::Int);
  auto binary = yaml_from_json(json::binary({1, 2}));
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error(), "binary values have no YAML form");
}
