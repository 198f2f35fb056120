/*
 * Writes one sample object through the writer and checks the result against literal JSON text. The
 * same sequence of writer calls feeds the compact text, the indented text and the in-memory value,
 * which are then compared with each other. Number formatting and the handling of broken UTF-8 are
 * checked on their own.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"

using namespace zelvo_common;

namespace {

// A record written through the writer API, to check that all three outputs agree.
struct Sample {};
void write_json(JsonWriter& w, const Sample&) {
  w.begin_object();
  w.member("s", "a\"b\\c\n\x01/\xC3\xA9");
  w.member("i", std::int64_t{-5});
  w.member("u", std::uint64_t{18446744073709551615ull});
  w.member("f", 3.0);
  w.member("nan", std::nan(""));
  const std::optional<std::string> absent;
  w.member_or_null("none", absent);
  // An absent optional becomes null through member_or_null but leaves no trace here, so `skip`
  // must not appear in the expected text.
  w.member_if("skip", absent);
  w.key("empty_list");
  w.begin_array();
  w.end_array();
  w.key("empty_obj");
  w.begin_object();
  w.end_object();
  w.key("nested");
  w.begin_array();
  w.boolean(true);
  // The inner braces start with a number, not a string, so the JSON library builds the array
  // [1.5,null] instead of an object.
  w.value(nlohmann::ordered_json{{"z", 1}, {"a", {1.5, nullptr}}});
  w.end_array();
  w.end_object();
}

}  // namespace

TEST(JsonWriter, CompactText) {
  EXPECT_EQ(to_compact_json(Sample{}),
            R"({"s":"a\"b\\c\n\u0001/)" "\xC3\xA9" R"(","i":-5,"u":18446744073709551615,"f":3.0,"nan":null,"none":null,)"
            R"("empty_list":[],"empty_obj":{},"nested":[true,{"z":1,"a":[1.5,null]}]})");
}

TEST(JsonWriter, PrettyTextMatchesTwoSpaceLayout) {
  auto pretty = to_pretty_json(Sample{});
  EXPECT_EQ(pretty.substr(0, 6), "{\n  \"s");
  EXPECT_NE(pretty.find("\"empty_list\": [],\n  \"empty_obj\": {},\n"), std::string::npos);
  EXPECT_NE(pretty.find("\"nested\": [\n    true,\n    {\n      \"z\": 1,\n      \"a\": [\n        1.5,\n        null\n      ]\n    }\n  ]\n}"),
            std::string::npos);
  // All three outputs carry the same members, values and order.
  auto value = to_json_value(Sample{});
  // Equality on ordered_json also compares member order, and it holds only if the NaN member was
  // stored as null.
  EXPECT_EQ(nlohmann::ordered_json::parse(pretty), value);
  EXPECT_EQ(nlohmann::ordered_json::parse(to_compact_json(Sample{})), value);
  EXPECT_EQ(to_compact_text(value), to_compact_json(Sample{}));
}

TEST(JsonWriter, DoubleFormatting) {
  struct Case {
    double d;
    const char* text;
  };
  const Case cases[] = {{3.0, "3.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e21, "1e21"}, {1e-7, "1e-7"}, {0.0042, "0.0042"},
                        {123456.0, "123456.0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_json_double(c.d), c.text);
    EXPECT_EQ(std::stod(format_json_double(c.d)), c.d);
  }
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacter) {
  std::string out;
  // The literal is split because `b` is a hex digit and would otherwise extend the \xff escape.
  append_json_string(out, "a\xff" "b\xC3");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}
