/*
 * Checks how typed records are read out of JSON and how failures are worded, with some cases for
 * writing JSON and for YAML. Text or a generic value becomes a tree of nodes, a scan sorts the
 * members of a node into numbered slots, and small readers turn slots into typed values. The first
 * failure stops the read and travels back as a message with an offset. Reading from text adds a
 * line and column to the message, while reading from a generic value leaves them out. Many
 * expectations are exact strings, so a change of wording or position shows up here.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>

#include <fmt/format.h>

#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/yaml_tree.hpp"

using namespace zelvo_common;

namespace {

struct Point {
  std::int32_t x = 0;
  std::optional<std::string> label;
  bool flag = false;
};

// Slot numbers are positions in the name list given to the scan: 0 is `x`, 1 is `label`, 2 is
// `flag`, so reordering the list means renumbering the reads. Slots are read in this fixed order,
// so a bad `x` is reported before a bad `label` even if `label` comes first in the text.
ReadResult<Point> read_point(const JsonNode& node) {
  auto f = Fields::scan(node, {"x", "label", "flag"}, "struct Point");
  if (!f) return std::unexpected(f.error());
  Point p;
  auto x = f->required(0, read_i32);
  if (!x) return std::unexpected(x.error());
  p.x = *x;
  auto label = f->optional(1, read_string);
  if (!label) return std::unexpected(label.error());
  p.label = *label;
  auto flag = f->or_default(2, read_bool, false);
  if (!flag) return std::unexpected(flag.error());
  p.flag = *flag;
  return p;
}

// Folds success into the text "ok", so that one expected string per table row covers both
// outcomes.
std::string error_of(std::string_view text) {
  auto r = read_from_text(text, read_point);
  return r ? std::string("ok") : r.error();
}

// read_unit_variant returns an index into this list, and the error for an unknown name lists the
// entries in this order.
constexpr std::array<std::string_view, 7> kSessionTypes = {"user", "scheduled", "sub_agent", "hidden",
                                                           "terminal", "gateway", "acp"};

}  // namespace

TEST(RecordReader, MemberRules) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and point at the last character of the offending token: in {"x": "1"} the
  // value fills columns 7 to 9, so 9 is reported. A missing member is reported at the closing
  // brace. Unknown members are skipped, even when repeated, and names are case-sensitive. Null is
  // accepted for the optional `label` but not for `flag`, whose default only covers absence.
  const Case cases[] = {
      {R"({"x": 1})", "ok"},
      {R"({"x": 1, "unknown": [1, {"deep": 2}], "unknown": 3})", "ok"},
      {R"({"label": null, "x": 1})", "ok"},
      {R"({"label": "a"})", "missing field `x` at line 1 column 14"},
      {R"({"x": 1, "x": 2})", "duplicate field `x` at line 1 column 12"},
      {R"({"x": "1"})", "invalid type: string \"1\", expected i32 at line 1 column 9"},
      {R"({"x": 2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 16"},
      {R"({"x": 12.0})", "invalid type: floating point `12.0`, expected i32 at line 1 column 10"},
      {R"({"x": 1, "flag": null})", "invalid type: null, expected a boolean at line 1 column 21"},
      {R"([1])", "invalid type: sequence, expected struct Point at line 1 column 3"},
      {R"({"X": 1})", "missing field `x` at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(RecordReader, RecordAsASequenceOfItsMembers) {
  auto read = [](std::string_view text) -> std::string {
    auto r = read_from_text(text, [](const JsonNode& node) -> ReadResult<std::string> {
      // Takes the record as an object or as an array whose elements fill the slots by position.
      // With no further argument an array must supply all three elements, so `flag` counts towards
      // the length although this reader never looks at it.
      auto f = Fields::scan_map_or_seq(node, {"x", "label", "flag"}, "struct Point");
      if (!f) return std::unexpected(f.error());
      auto x = f->required(0, read_i32);
      if (!x) return std::unexpected(x.error());
      auto label = f->optional(1, read_string);
      if (!label) return std::unexpected(label.error());
      return fmt::format("{} {}", *x, label->value_or("-"));
    });
    return r ? *r : r.error();
  };
  EXPECT_EQ(read(R"([3, null, true])"), "3 -");
  EXPECT_EQ(read(R"({"x": 3, "label": "a"})"), "3 a");
  EXPECT_EQ(read(R"([3, "a"])"), "invalid length 2, expected struct Point with 3 elements at line 1 column 8");
  // Column 16 is the first surplus element, the 4, unlike a short array, which is reported at its
  // closing bracket.
  EXPECT_EQ(read(R"([3, "a", true, 4])"), "trailing characters at line 1 column 16");
  EXPECT_EQ(read(R"([null, "a", true])"), "invalid type: null, expected i32 at line 1 column 5");
  EXPECT_EQ(read("5"), "invalid type: integer `5`, expected struct Point at line 1 column 1");
}

TEST(RecordReader, SequenceMayEndEarlyAfterItsLeadingMembers) {
  auto read = [](std::string_view text) -> std::string {
    auto r = read_from_text(text, [](const JsonNode& node) -> ReadResult<std::string> {
      // The last argument is the number of leading elements an array must have. With 2, [3, null]
      // is complete and `flag` falls back to false, while [3] fails with length 1. A third element
      // that is present must still be a boolean, so null is refused there.
      ZELVO_TRY(auto f, Fields::scan_map_or_seq(node, {"x", "label", "flag"}, "struct Point", 2));
      ZELVO_TRY(auto x, f.required(0, read_i32));
      ZELVO_TRY(auto label, f.optional(1, read_string));
      ZELVO_TRY(auto flag, f.or_default(2, read_bool, false));
      return fmt::format("{} {} {}", x, label.value_or("-"), flag);
    });
    return r ? *r : r.error();
  };
  const std::pair<const char*, const char*> cases[] = {
      {R"([3, null])", "3 - false"},
      {R"([3, "a", true])", "3 a true"},
      {R"([3])", "invalid length 1, expected struct Point with 3 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Point with 3 elements at line 1 column 2"},
      {R"([3, "a", null])", "invalid type: null, expected a boolean at line 1 column 13"},
      {R"([3, "a", true, 1])", "trailing characters at line 1 column 16"},
  };
  for (const auto& [text, result] : cases) EXPECT_EQ(read(text), result) << text;
}

// Members read in document order: the first bad value wins over a bad value of an earlier
// member that stands later, and over any missing member. A sequence fails at the first slot
// past its end that has no default, wherever the defaulted slots stand.
TEST(RecordReader, DocumentOrderAndDefaultedSlots) {
  auto read = [](std::string_view text) -> std::string {
    auto r = read_from_text(text, [](const JsonNode& node) -> ReadResult<std::string> {
      // Only slots 1 and 2 may be left out of an array; slot 3, `note`, has no default although it
      // is optional in an object. The reported length is therefore the index of the first slot
      // that cannot be filled, not the number of elements: [1] passes over slots 1 and 2, stops at
      // slot 3 and gives "invalid length 3", and so does [1, "a"].
      ZELVO_TRY(auto f, Fields::scan_map_or_seq(node, {"x", "label", "flag", "note"}, "struct Point",
                                                DefaultedSlots::of({1, 2})));
      Point p;
      std::optional<std::string> note;
      // The callback runs for members that are present, in the order they stand in the text, so
      // absent ones keep the initial values declared above.
      ZELVO_CHECK(f.read_in_order([&](std::size_t slot, const JsonNode& v) -> ReadResult<void> {
        switch (slot) {
          case 0:
            return assign(p.x, v, read_i32);
          case 1:
            return assign_optional(p.label, v, read_string);
          case 2:
            return assign(p.flag, v, read_bool);
          default:
            return assign_optional(note, v, read_string);
        }
      }));
      // Has to come after the ordered read, so that {"flag": 1} reports the bad flag and not the
      // missing `x`. Without this check a missing `x` would pass as 0.
      ZELVO_CHECK(f.check_required({0}));
      return fmt::format("{} {} {} {}", p.x, p.label.value_or("-"), p.flag, note.value_or("-"));
    });
    return r ? *r : r.error();
  };
  const std::pair<const char*, const char*> cases[] = {
      {R"({"flag": 1, "x": "a"})", "invalid type: integer `1`, expected a boolean at line 1 column 10"},
      {R"({"x": "a", "flag": 1})", R"(invalid type: string "a", expected i32 at line 1 column 9)"},
      {R"({"flag": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 10"},
      {R"({"flag": true})", "missing field `x` at line 1 column 14"},
      {R"({"note": null, "x": 2})", "2 - false -"},
      {R"([1])", "invalid length 3, expected struct Point with 4 elements at line 1 column 3"},
      {R"([1, "a"])", "invalid length 3, expected struct Point with 4 elements at line 1 column 8"},
      {R"([1, null, true, "n"])", "1 - true n"},
      {R"([1, null, true, "n", 5])", "trailing characters at line 1 column 22"},
  };
  for (const auto& [text, result] : cases) EXPECT_EQ(read(text), result) << text;
  // A generic value has no text positions, so five elements for four slots are reported by total
  // length instead of as trailing characters.
  auto from_value = read_from_value(nlohmann::ordered_json::parse(R"([1, null, true, "n", 5])"),
                                    [](const JsonNode& node) -> ReadResult<int> {
                                      ZELVO_TRY(auto f, Fields::scan_map_or_seq(node, {"x", "label", "flag", "note"},
                                                                                "struct Point", DefaultedSlots{}));
                                      (void)f;
                                      return 0;
                                    });
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error(), "invalid length 5, expected fewer elements in array");
}

// Where a reader takes any scalar as text: each kind's text, nothing for strings and containers.
TEST(RecordReader, ScalarAsText) {
  // Whole floating-point numbers keep their ".0", so 1.0 stays distinct from the integer 1.
  // Infinities and NaN take the YAML spellings. The unsigned row is the largest 64-bit value,
  // which would come out negative if it passed through a signed type.
  const std::pair<JsonNode, std::optional<std::string>> cases[] = {
      {JsonNode::null(), "null"},
      {JsonNode::boolean(true), "true"},
      {JsonNode::boolean(false), "false"},
      {JsonNode::integer(-12), "-12"},
      {JsonNode::unsigned_integer(18446744073709551615u), "18446744073709551615"},
      {JsonNode::floating(1.0), "1.0"},
      {JsonNode::floating(0.1), "0.1"},
      {JsonNode::floating(std::numeric_limits<double>::infinity()), ".inf"},
      {JsonNode::floating(-std::numeric_limits<double>::infinity()), "-.inf"},
      {JsonNode::floating(std::numeric_limits<double>::quiet_NaN()), ".nan"},
      {JsonNode::string("text"), std::nullopt},
      {JsonNode::array(), std::nullopt},
      {JsonNode::object(), std::nullopt},
  };
  for (const auto& [node, text] : cases) EXPECT_EQ(scalar_as_text(node), text) << describe_unexpected(node);
}

// A record given as an empty node: no members, and a missing one is reported where the node ends.
TEST(RecordReader, NoMembers) {
  JsonNode empty = JsonNode::null();
  // The offset is set by hand because this node was not parsed from text; the missing-member error
  // below must carry the same 7.
  empty.set_end_offset(7);
  auto scanned = Fields::scan_mapping(empty, {"x", "label"}, "struct Point");
  ASSERT_TRUE(scanned);
  const Fields& f = *scanned;
  EXPECT_FALSE(f.has(0));
  EXPECT_FALSE(f.has(1));
  // Comparing addresses shows that the fields refer to the caller's node and not to a copy, so the
  // node has to outlive them.
  EXPECT_EQ(&f.node(), &empty);
  int calls = 0;
  EXPECT_TRUE(f.read_in_order([&](std::size_t, const JsonNode&) -> ReadResult<void> {
    ++calls;
    return {};
  }));
  EXPECT_EQ(calls, 0);
  // Slots are checked in the order given here, so `label` is reported although `x` is missing too
  // and comes first in the name list.
  auto missing = f.check_required({1, 0});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `label`");
  EXPECT_EQ(missing.error().offset, 7u);
}

TEST(RecordReader, ReadsFromGenericValueWithoutPositions) {
  // `x` is read first and is valid, so the error is about `label`, and it ends without a line and
  // column.
  auto r = read_from_value(nlohmann::ordered_json::parse(R"({"label": 5, "x": 1})"), read_point);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: integer `5`, expected a string");
}

TEST(RecordReader, AliasFillsTheSameSlotAndCountsAsDuplicate) {
  // Both names map to slot 0, so either one fills it and the two together count as a repeat. The
  // error then says `name`, even though the second key in the text is `description`.
  const FieldName names[] = {{"name", 0}, {"description", 0}};
  auto node = parse_json_tree(R"({"description": "Build fix"})");
  auto f = Fields::scan(*node, names, "struct Session");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->get(0)->as_string(), "Build fix");
  auto both = parse_json_tree(R"({"name": "a", "description": "b"})");
  auto g = Fields::scan(*both, names, "struct Session");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "duplicate field `name`");
}

TEST(RecordReader, UnitVariantShapes) {
  // A variant may be given as a plain string or as an object with that single key and a null
  // value. The returned index is turned back into its name, so a wrong index would show as a wrong
  // name.
  auto read = [](std::string_view text) -> std::string {
    auto r = read_from_text(text, [](const JsonNode& n) { return read_unit_variant(n, kSessionTypes); });
    return r ? std::string(kSessionTypes[*r]) : r.error();
  };
  EXPECT_EQ(read(R"("terminal")"), "terminal");
  EXPECT_EQ(read(R"({"terminal": null})"), "terminal");
  EXPECT_EQ(read(R"("Terminal")"),
            "unknown variant `Terminal`, expected one of `user`, `scheduled`, `sub_agent`, `hidden`, `terminal`, "
            "`gateway`, `acp` at line 1 column 10");
  // rfind with position 0 can only match at the start, so this compares the beginning of the
  // message and leaves the reported position open.
  EXPECT_EQ(read(R"({"terminal": 1})").rfind("invalid type: integer `1`, expected unit variant", 0), 0u);
  EXPECT_EQ(read(R"({"user": null, "acp": null})").rfind("invalid value: map, expected map with a single key", 0),
            0u);
  EXPECT_EQ(read("7").rfind("invalid type: integer `7`, expected string or map", 0), 0u);
}

TEST(RecordReader, UnknownVariantWording) {
  const std::string_view two[] = {"user", "assistant"};
  // The wording depends on the number of choices: one is named alone, two are joined by "or", and
  // longer lists start with "one of".
  EXPECT_EQ(unknown_variant_message("system", two), "unknown variant `system`, expected `user` or `assistant`");
  const std::string_view one[] = {"only"};
  EXPECT_EQ(unknown_variant_message("x", one), "unknown variant `x`, expected `only`");
}

TEST(RecordReader, UnknownFieldWording) {
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_field("z", three).message, "unknown field `z`, expected one of `a`, `b`, `c`");
  const std::string_view two[] = {"a", "b"};
  // The third argument is a text offset; it is kept beside the message and does not change the
  // wording.
  EXPECT_EQ(unknown_field("z", two, 7).message, "unknown field `z`, expected `a` or `b`");
  EXPECT_EQ(unknown_field("z", two, 7).offset, 7u);
  EXPECT_EQ(unknown_field("z", {}).message, "unknown field `z`, there are no fields");
}

TEST(RecordReader, TagIsTakenFromAnywhere) {
  const std::string_view kinds[] = {"stdio", "builtin", "platform", "streamable_http"};
  auto tag = [&](std::string_view text) -> std::string {
    auto r = read_from_text(text, [&](const JsonNode& n) { return read_tag(n, "type", kinds, "internally tagged enum X"); });
    return r ? std::string(kinds[*r]) : r.error();
  };
  EXPECT_EQ(tag(R"({"name": "a", "type": "builtin"})"), "builtin");
  EXPECT_EQ(tag(R"({"name": "a"})"), "missing field `type` at line 1 column 13");
  EXPECT_EQ(tag(R"({"type": "sse"})"),
            "unknown variant `sse`, expected one of `stdio`, `builtin`, `platform`, `streamable_http` at line 1 "
            "column 14");
  // The repeat is refused even though both values are equal, and it is reported at the end of the
  // second key.
  EXPECT_EQ(tag(R"({"type": "stdio", "type": "stdio"})"), "duplicate field `type` at line 1 column 24");
  EXPECT_EQ(tag(R"("stdio")"), "invalid type: string \"stdio\", expected internally tagged enum X at line 1 column 7");
}

TEST(RecordReader, IntegerRanges) {
  auto u64 = [](std::string_view t) { return read_from_text(t, read_u64); };
  EXPECT_EQ(*u64("18446744073709551615"), 18446744073709551615ull);
  // A number of the right kind but out of range is an "invalid value"; "invalid type" is kept for
  // values of another kind.
  EXPECT_EQ(u64("-1").error(), "invalid value: integer `-1`, expected u64 at line 1 column 2");
  auto i32 = [](std::string_view t) { return read_from_text(t, read_i32); };
  EXPECT_EQ(*i32("-2147483648"), -2147483648LL);
  EXPECT_FALSE(i32("-2147483649"));
  EXPECT_EQ(*read_from_text("3", read_f64), 3.0);
  // Values are narrowed to float instead of being refused: 1e300 is far above the largest float,
  // about 3.4e38, and becomes infinity with its sign kept.
  auto f32 = [](std::string_view t) { return *read_from_text(t, read_f32); };
  EXPECT_EQ(f32("0.1"), 0.1f);
  EXPECT_EQ(f32("1e300"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(f32("-1e300"), -std::numeric_limits<float>::infinity());
}

TEST(RecordReader, Writing) {
  // The keys are deliberately not in alphabetical order, so a writer that sorted them would fail
  // both comparisons below.
  nlohmann::ordered_json v = {{"b", 1}, {"a", {{"c", 3.0}}}, {"e", nlohmann::ordered_json::array()}};
  EXPECT_EQ(to_compact_text(v), R"({"b":1,"a":{"c":3.0},"e":[]})");
  EXPECT_EQ(to_pretty_text(v), "{\n  \"b\": 1,\n  \"a\": {\n    \"c\": 3.0\n  },\n  \"e\": []\n}");
  EXPECT_TRUE(finite_or_null(std::numeric_limits<double>::quiet_NaN()).is_null());
  EXPECT_TRUE(finite_or_null(std::numeric_limits<double>::infinity()).is_null());
  // Text that is not valid UTF-8 is written with replacement characters instead of failing.
  EXPECT_EQ(to_compact_text(nlohmann::ordered_json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

TEST(ValueRedaction, ErrorTextsNameKindsButNotValues) {
  using namespace zelvo_common;
  constexpr std::string_view modes[] = {"auto", "chat"};
  auto secret = JsonNode::string("sk-live-123");
  auto number = JsonNode::unsigned_integer(424242);
  EXPECT_EQ(read_i32(secret).error().message, "invalid type: string \"sk-live-123\", expected i32");
  EXPECT_EQ(read_unit_variant(secret, modes).error().message, "unknown variant `sk-live-123`, expected `auto` or `chat`");
  {
    // Redaction holds from here to the end of the block and reaches the readers without being
    // passed to them. Inside it, messages still name the kind of value and the allowed choices,
    // but drop the value itself.
    ScopedValueRedaction redact;
    EXPECT_TRUE(values_redacted());
    EXPECT_EQ(read_i32(secret).error().message, "invalid type: string, expected i32");
    EXPECT_EQ(read_string(number).error().message, "invalid type: integer, expected a string");
    EXPECT_EQ(read_unit_variant(secret, modes).error().message, "unknown variant, expected `auto` or `chat`");
    // The tag promises an integer and the text is not one, so parsing fails. Only the absence of
    // the value is checked, not the wording of the error.
    auto tagged = parse_yaml("K: !!int sk-live-123\n");
    ASSERT_FALSE(tagged);
    EXPECT_EQ(tagged.error().find("sk-live-123"), std::string::npos) << tagged.error();
  }
  EXPECT_FALSE(values_redacted());
}

// The mapping-only scan of records read from YAML: null is an empty mapping, a sequence is no
// record.
TEST(RecordReader, MappingOnlyScanTakesNullAsEmpty) {
  // Returns one character per slot, with "-" for an absent one, so "-b" means that only `b` was
  // given. Presence is about the key and not its value: "a":null still counts and gives "ab". Only
  // `b` is required, which is why null and {} both end in the missing `b` error.
  auto names = [](const JsonNode& node) -> ReadResult<std::string> {
    ZELVO_TRY(auto f, Fields::scan_mapping(node, {"a", "b"}, "struct Pair"));
    ZELVO_CHECK(f.check_required({1}));
    return std::string(f.has(0) ? "a" : "-") + (f.has(1) ? "b" : "-");
  };
  struct Case {
    const char* json;
    const char* result;
  };
  const Case cases[] = {
      {R"({"b":1})", "-b"},
      {R"({"b":1,"a":null,"c":2})", "ab"},
      {"null", "missing field `b`"},
      {"{}", "missing field `b`"},
      {R"([1,2])", "invalid type: sequence, expected struct Pair"},
      {R"("ab")", R"(invalid type: string "ab", expected struct Pair)"},
  };
  for (const auto& c : cases) {
    auto r = read_from_value(nlohmann::ordered_json::parse(c.json), names);
    EXPECT_EQ(r ? *r : r.error(), c.result) << c.json;
  }
}

TEST(RecordReader, TextMapsKeepTheLastValueOfARepeatedName) {
  const std::string_view text = R"({"b": "1", "a": "2", "b": "3"})";
  auto sorted = read_from_text(text, read_string_map);
  ASSERT_TRUE(sorted) << sorted.error();
  EXPECT_EQ(*sorted, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  auto ordered = read_from_text(text, read_ordered_string_map);
  ASSERT_TRUE(ordered) << ordered.error();
  // The repeated name keeps its first place but takes its last value: `b` stays ahead of `a` and
  // holds "3". Unlike the record scan, these map readers do not treat a repeated name as an error.
  EXPECT_EQ(*ordered, (std::vector<std::pair<std::string, std::string>>{{"b", "3"}, {"a", "2"}}));
  EXPECT_EQ(read_from_text("[]", read_ordered_string_map).error(), "invalid type: sequence, expected a map at line 1 column 2");
  EXPECT_EQ(read_from_text(R"({"a": 1})", read_string_map).error(),
            "invalid type: integer `1`, expected a string at line 1 column 7");
}
