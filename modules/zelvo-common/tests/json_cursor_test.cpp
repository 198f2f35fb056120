// Records read straight from text (record_table.hpp over JsonCursor) against the same records
// read through the tree: the same values and the same errors, and the cursor taking no text that
// the tree refuses.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zelvo-common/json_cursor.hpp"
#include "zelvo-common/record_table.hpp"

namespace straight_test {

using namespace zelvo_common;

enum class Kind { Small, Large };
// The names stand in the order of the enumerators, so `large` at index 1 is read as `Kind::Large`.
// Keep both lists in step.
constexpr std::array<std::string_view, 2> kKinds = {"small", "large"};

// The defaulted comparisons of these records let a whole document be compared at once, down to the
// JSON kept in `extra`.
struct Leaf {
  std::string name;
  std::optional<std::int32_t> size;
  nlohmann::ordered_json extra;
  bool operator==(const Leaf&) const = default;
};

struct Circle {
  double radius = 0;
  std::optional<std::string> label;
  bool operator==(const Circle&) const = default;
};

struct Square {
  std::int64_t side = 0;
  std::vector<Kind> kinds;
  bool operator==(const Square&) const = default;
};

using Shape = std::variant<Circle, Square>;
// Same order as the alternatives of `Shape`: the tag `square` at index 1 selects `Square`.
constexpr std::array<std::string_view, 2> kShapes = {"circle", "square"};

// Brings together the kinds of member a record can have: scalars with ranges, optional and
// repeated records, a map, tagged alternatives, raw JSON, a pair, and members with a reader of
// their own. A new kind of member belongs here and in `kFull`.
struct Doc {
  std::string title;
  bool on = false;
  std::uint64_t count = 0;
  float ratio = 0;
  std::optional<Leaf> leaf;
  std::vector<Leaf> leaves;
  std::map<std::string, std::int32_t> counts;
  std::vector<Shape> shapes;
  nlohmann::ordered_json any;
  std::optional<nlohmann::ordered_json> object;
  std::optional<std::string> loud;
  std::pair<std::string, std::int32_t> pair;
  bool operator==(const Doc&) const = default;
};

// A hand-written reader without a straight twin: always read from a tree of its value.
ReadResult<std::string> read_loud(const JsonNode& node) {
  // An error is passed on unchanged. The added mark shows that this reader really ran: `hey` in
  // the text becomes `hey!` in the record.
  auto text = read_string(node);
  if (!text) return text;
  return *text + "!";
}

constexpr auto describe(Described<Kind>) { return table::enumeration<Kind>(kKinds); }

constexpr auto describe(Described<Leaf>) {
  using namespace table;
  // The array form allows a leaf to be written by position, in the order given here: `["y", 4]`
  // means name `y` and size 4, and `["z", null, [1]]` leaves the size empty and puts `[1]` in
  // `extra`.
  return record<Leaf>("struct Leaf", required("name", &Leaf::name), optional("size", &Leaf::size),
                      defaulted("extra", &Leaf::extra))
      .array_form();
}

constexpr auto describe(Described<Circle>) {
  using namespace table;
  return record<Circle>("struct Circle", required("radius", &Circle::radius), optional("label", &Circle::label));
}

constexpr auto describe(Described<Square>) {
  using namespace table;
  return record<Square>("struct Square", required("side", &Square::side), defaulted("kinds", &Square::kinds));
}

// The alternative is chosen by a member of the object itself, and that member need not come first:
// `kFull` contains `{"side": 3, "shape": "square"}`, where a value is met before the reader knows
// which record it belongs to.
constexpr auto describe(Described<Shape>) { return table::tagged<Shape>("shape", kShapes, "internally tagged Shape"); }

constexpr auto describe(Described<Doc>) {
  using namespace table;
  // `title` may also be written `name`, as `kFull` does. The text that gives both names is among
  // the error cases below, since they fill the same member.
  return record<Doc>("struct Doc", required("title", &Doc::title).alias("name"), defaulted("on", &Doc::on),
                     defaulted("count", &Doc::count), defaulted("ratio", &Doc::ratio), optional("leaf", &Doc::leaf),
                     defaulted("leaves", &Doc::leaves), defaulted("counts", &Doc::counts),
                     defaulted("shapes", &Doc::shapes), defaulted("any", &Doc::any),
                     optional("object", &Doc::object).read_with(table::json_object),
                     optional("loud", &Doc::loud).read_with(read_loud), defaulted("pair", &Doc::pair));
}

ReadResult<Doc> read_doc(const JsonNode& node) { return read_described<Doc>(node); }

void PrintTo(const Doc& doc, std::ostream* os) { *os << "Doc{" << doc.title << ", " << doc.any.dump() << "}"; }

}  // namespace straight_test

using namespace zelvo_common;
using namespace straight_test;

namespace {

// The whole text read straight by the cursor alone, with no fallback to the tree.
std::optional<Doc> cursor_only(std::string_view text) {
  // The call to `finish` is needed because the record may end before the text does:
  // `{"title":"a"}]` gives a complete record and must still be refused. The reason for a refusal
  // is dropped; tests that compare messages use the read with the fallback.
  JsonCursor c(text);
  Doc doc;
  if (!read_straight(c, doc) || !c.finish()) return std::nullopt;
  return doc;
}

std::expected<Doc, std::string> through_tree(std::string_view text) { return read_from_text(text, read_doc); }

// One document that both readers must accept in full. It holds the largest unsigned 64-bit number,
// repeated names in `extra` and `counts`, escapes with a surrogate pair, a number too large for 64
// bits, and an unknown member whose nested value has to be skipped.
const std::string kFull = R"({
  "name": "t\u00e9\"x\\\n\ud83d\ude00/\/", "on": true, "count": 18446744073709551615, "ratio": 0.7,
  "leaf": {"size": -3, "name": "l", "extra": {"a": [1, 2.5e3, -0, true, null, "s"], "a": {}, "b": "\u0000"}},
  "leaves": [{"name": "x"}, ["y", 4], ["z", null, [1]]],
  "counts": {"b": 1, "a": 2, "b": 3, "\u00e9": 4},
  "shapes": [{"shape": "circle", "radius": 2}, {"side": 3, "shape": "square"},
             {"shape": "square", "side": 1, "kinds": ["large", {"small": null}]}],
  "any": [{"deep": [[[]]]}, 12345678901234567890123, -1e-400, 1E+2],
  "object": {"k": "v"}, "loud": "hey", "pair": ["p", 7], "unknown": {"x": [1, {"y": "\t"}]}
})";

}  // namespace

TEST(StraightRead, AgreesWithTheTreeOnValuesAndErrors) {
  // The object around the arrays counts as a level too: 1 + 126 gives 127 levels here and 1 + 128
  // gives 129 below, one on each side of 128.
  const std::string deep_127 = R"({"title":"d","any":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string deep_129 = R"({"title":"d","any":)" + std::string(128, '[') + std::string(128, ']') + "}";
  const std::vector<std::string> texts = {
      kFull,
      R"({"title":"a"})",
      R"({"title":"a","leaf":null,"object":null,"loud":null})",
      R"(  {"title" : "a" , "on" : false }  )",
      deep_127,
      deep_129,
      // Errors: wrong kinds, ranges, names, duplicates, missing members.
      R"({})",
      R"({"title":1})",
      R"({"title":"a","name":"b"})",
      R"({"title":"a","on":1})",
      R"({"title":"a","count":-1})",
      R"({"title":"a","count":1.5})",
      R"({"title":"a","ratio":"x"})",
      R"({"title":"a","leaf":{"size":1}})",
      R"({"title":"a","leaf":{"name":"n","size":2147483648}})",
      R"({"title":"a","leaves":[["y",4,null,5]]})",
      R"({"title":"a","counts":{"a":"1"}})",
      R"({"title":"a","shapes":[{"shape":"triangle"}]})",
      R"({"title":"a","shapes":[{"shape":"circle"}]})",
      R"({"title":"a","shapes":[{"shape":"circle","radius":1,"shape":"circle"}]})",
      R"({"title":"a","shapes":[{"radius":1}]})",
      R"({"title":"a","shapes":[{"shape":"square","side":1,"kinds":["medium"]}]})",
      R"({"title":"a","object":[1]})",
      R"({"title":"a","loud":5})",
      R"({"title":"a","pair":["p"]})",
      R"({"title":"a","any":[-0,0,123456789012345678,-123456789012345678,1234567890123456789,-9223372036854775808]})",
      R"({"title":"a","any":[18446744073709551616,-9223372036854775809,1.0,-1e2,0.5e-3]})",
      R"({"title":"a","count":-0})",
      R"({"title":"a","leaf":{"name":"n","size":-0}})",
      R"({"title":"a","count":123456789012345678})",
      R"({"title":"a","any":-})",
      R"({"title":"a","any":01})",
      R"({"title":"a","any":1e400})",
      // Text that is no JSON.
      R"({"title":"a",})",
      R"({"title":"a","leaves":[{"name":"x"},]})",
      R"({"title":"a\x"})",
      R"({"title":"\udc00"})",
      R"({"title":"\ud800x"})",
      "{\"title\":\"a\xC3\"}",
      "{\"title\":\"a\xED\xA0\x80\"}",
      "{\"title\":\"a\tb\"}",
      R"({"title":"a"} x)",
      R"({"title":"a")",
      R"({"title":"a","on":tru})",
      R"({"title":"a","count":-})",
      R"({"title":"a","count":1.})",
      "",
      "\xEF\xBB\xBF{\"title\":\"a\"}",
  };
  for (const auto& text : texts) {
    // Both sides are either a document or an error text, so a different message fails just as a
    // different value would.
    EXPECT_EQ(read_from_text_straight<Doc>(text, read_doc), through_tree(text)) << text;
  }
}

TEST(StraightRead, TheCursorReadsWellFormedTextOnItsOwn) {
  for (const std::string& text : {kFull, std::string(R"({"title":"a","shapes":[]})"),
                                 std::string(R"({"title":"a","leaves":[],"counts":{},"any":{}})")}) {
    auto straight = cursor_only(text);
    // No fallback is involved here, so a cursor that gave up on ordinary text and left the work to
    // the tree would be noticed.
    ASSERT_TRUE(straight.has_value()) << text;
    EXPECT_EQ(*straight, through_tree(text).value()) << text;
  }
  // The full document, member by member.
  auto full = cursor_only(kFull).value();
  EXPECT_EQ(full.title, "t\xC3\xA9\"x\\\n\xF0\x9F\x98\x80//");
  EXPECT_EQ(full.count, 18446744073709551615ull);
  // `b` is given as 1 and later as 3, and the last value stays.
  EXPECT_EQ(full.counts, (std::map<std::string, std::int32_t>{{"a", 2}, {"b", 3}, {"\xC3\xA9", 4}}));
  // The second `a` replaces the long array given first, and the escaped NUL in `b` is kept as a
  // character of the string.
  EXPECT_EQ(full.leaf->extra, nlohmann::ordered_json::parse(R"({"a":{},"b":"\u0000"})"));
  // The last square names one kind as a string and the other as `{"small": null}`; both forms give
  // an enumerator.
  EXPECT_EQ(full.shapes, (std::vector<Shape>{Circle{2, std::nullopt}, Square{3, {}}, Square{1, {Kind::Large, Kind::Small}}}));
  EXPECT_EQ(full.loud, "hey!");
  EXPECT_EQ(full.pair, (std::pair<std::string, std::int32_t>{"p", 7}));
}

TEST(StraightRead, TheCursorFailsWhereTheTreeFails) {
  // The 200 arrays are properly closed, so only their depth can be the reason for refusing this
  // text.
  const std::string nested = R"({"title":"d","any":)" + std::string(200, '[') + std::string(200, ']') + "}";
  for (const std::string& text : {std::string(R"({"title":"a",})"), std::string(R"({"title":"a\q"})"),
                                 std::string(R"({"title":"\ud800"})"), std::string("{\"title\":\"\xFF\"}"),
                                 std::string(R"({"title":"a","any":[1,]})"), std::string(R"({"title":"a","any":00})"),
                                 std::string(R"({"title":"a","any":nul})"), std::string(R"({"title":"a"}])"), nested}) {
    EXPECT_FALSE(through_tree(text)) << text;
    EXPECT_FALSE(cursor_only(text)) << text;
  }
}

// Every truncation of a document and single-byte changes at every place: whatever the cursor
// alone reads, the tree reads the same; and the straight read with its fallback always gives what
// the tree gives.
TEST(StraightRead, MutatedTextAgreesWithTheTree) {
  // Mostly characters with a meaning in JSON, so that one changed byte can open, close or split
  // something. The text is plain ASCII, so `\x80` is a stray continuation byte wherever it lands.
  const char replacements[] = {'"', '{', '}', '[', ']', ',', ':', '0', '-', 'e', '.', 'x', '\\', 'u', ' ', '\0', '\x80'};
  std::size_t straight = 0;
  auto check = [&](const std::string& text) {
    const auto tree = through_tree(text);
    // The check goes one way only: the cursor may refuse text that the tree reads, as the fallback
    // then takes over, but what it accepts must be accepted by the tree with the same value.
    if (auto alone = cursor_only(text)) {
      ++straight;
      ASSERT_TRUE(tree.has_value()) << text;
      ASSERT_EQ(*alone, *tree) << text;
    }
    ASSERT_EQ(read_from_text_straight<Doc>(text, read_doc), tree) << text;
  };
  // The upper bound is included, so the last round checks the whole document.
  for (std::size_t cut = 0; cut <= kFull.size(); ++cut) check(kFull.substr(0, cut));
  for (std::size_t i = 0; i < kFull.size(); ++i) {
    for (char r : replacements) {
      std::string changed = kFull;
      changed[i] = r;
      check(changed);
      // A failed ASSERT inside the lambda leaves only the lambda. Without this check the loops
      // would go on and report thousands of further failures.
      if (HasFatalFailure()) return;
    }
  }
  // Many of the changes leave a readable document (in white space, strings, unknown members).
  EXPECT_GT(straight, kFull.size());
}
