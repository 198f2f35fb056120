/*
 * Checks that a struct described once, as a table of its members, can be both read and written
 * from that table. The sample types come first, each with a constexpr describe overload that
 * argument-dependent lookup finds through Described<T>; small write_json overloads then let the
 * JSON helpers print them. The read_*_as helpers turn an input into one string, either the record
 * written back as compact JSON or the error, so that a case is a plain pair of texts. The tests go
 * through the member rules, array form, aliases, YAML and the writer, and end with full round
 * trips.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelvo-common/date_time.hpp"
#include "zelvo-common/record_table.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo-common/yaml_writer.hpp"

namespace table_test {

using namespace zelvo_common;

enum class Color { Red, Green, Blue };
// The names pair with the enumerators by position, so the order must follow Color: Blue has the
// value 2 and is written as "blue". The error for an unknown variant lists them in this order too.
constexpr std::array<std::string_view, 3> kColors = {"red", "green", "blue"};

// A record with a hand-written reader: a number given as its text.
struct Tally {
  std::int64_t count = 0;
  bool operator==(const Tally&) const = default;
};
// A node that is not a string ends the read at ZELVO_TRY with the string reader's own error, so
// {"tally":5} reports "expected a string" and never reaches the conversion.
ReadResult<Tally> read_tally(const JsonNode& node) {
  ZELVO_TRY(auto text, read_string(node));
  return Tally{std::stoll(text)};
}
// Mirrors read_tally by writing the number as a string, so that Tally{42} becomes "42" and reads
// back equal. The codec in describe names only the reader; the writing side is this overload.
void write_json(JsonWriter& w, const Tally& t) { w.string(std::to_string(t.count)); }

// Embedded in Everything and Open, to show that a described record can itself be a member, alone,
// in an optional or in a vector.
struct Inner {
  std::string name;
  std::optional<std::int32_t> size;
  bool operator==(const Inner&) const = default;
};

// The one defaulted member, flag, sits between two optional ones. That placing matters to the
// array tests: slot 2 may be filled from its default, while slots 1 and 3 may not.
struct Point {
  std::int32_t x = 0;
  std::optional<std::string> label;
  bool flag = false;
  std::optional<std::string> note;
  bool operator==(const Point&) const = default;
};

// Has a member for each kind of value under test. Equality is memberwise, so the round-trip test
// notices a change in any one of them.
struct Everything {
  std::string text;
  bool on = true;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  double f64 = 0;
  float f32 = 0;
  Color color = Color::Red;
  std::vector<Color> colors;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  std::map<std::string, std::int32_t> counts;
  std::vector<std::pair<std::string, std::string>> pairs;
  // Starts as JSON null, which is why an untouched record is written with "any":null.
  nlohmann::ordered_json any;
  // Absence has two levels here: without a list the member is left out, while a null inside the
  // list is kept as an element, as in [1,null].
  std::optional<std::vector<std::optional<std::int32_t>>> holes;
  Tally tally;
  std::optional<std::string> nothing;
  bool operator==(const Everything&) const = default;
};

constexpr auto describe(Described<Color>) { return table::enumeration<Color>(kColors); }
// Hands the whole value to read_tally instead of listing members, so Tally has no field names or
// array form of its own.
constexpr auto describe(Described<Tally>) { return table::codec<Tally>(read_tally); }

constexpr auto describe(Described<Inner>) {
  using namespace table;
  // In array form both values must stand: ["n"] fails with length 1, because an optional member is
  // not a defaulted one and may not simply be left off.
  return record<Inner>("struct Inner", required("name", &Inner::name), optional("size", &Inner::size)).array_form();
}

constexpr auto describe(Described<Point>) {
  using namespace table;
  // The order of this list is the order of the array form and of the written members. Moving an
  // entry changes which slot a value such as [1, null, true, "n"] fills.
  return record<Point>("struct Point", required("x", &Point::x), optional("label", &Point::label),
                       defaulted("flag", &Point::flag), optional("note", &Point::note))
      .array_form();
}

constexpr auto describe(Described<Everything>) {
  using namespace table;
  // Only text is required, so {"text":"t"} is the smallest document that reads. The alias is
  // accepted on reading; writing and error messages use the main name.
  return record<Everything>(
      "struct Everything", required("text", &Everything::text).alias("words"), defaulted("on", &Everything::on),
      defaulted("i32", &Everything::i32), defaulted("i64", &Everything::i64), defaulted("u32", &Everything::u32),
      defaulted("u64", &Everything::u64), defaulted("f64", &Everything::f64), defaulted("f32", &Everything::f32),
      defaulted("color", &Everything::color), defaulted("colors", &Everything::colors),
      optional("inner", &Everything::inner), defaulted("inners", &Everything::inners),
      defaulted("counts", &Everything::counts), defaulted("pairs", &Everything::pairs),
      defaulted("any", &Everything::any), optional("holes", &Everything::holes), defaulted("tally", &Everything::tally),
      optional("nothing", &Everything::nothing).null_when_absent());
}

// Written only where they differ from the record's own defaults.
struct Flags {
  // The default is true, so it is the value false that gets written. A type's zero value is not
  // what counts, but the initializer given here.
  bool shown = true;
  bool steer = false;
  std::vector<std::string> logs;
  bool operator==(const Flags&) const = default;
};
constexpr auto describe(Described<Flags>) {
  using namespace table;
  // Leaving a member out when writing is only lossless because a defaulted member takes the same
  // initializer back when it is absent on reading.
  return record<Flags>("struct Flags", defaulted("shown", &Flags::shown).omit_when_default(),
                       defaulted("steer", &Flags::steer).omit_when_default(),
                       defaulted("logs", &Flags::logs).omit_when_default());
}

// Custom readers and writers for one member, a reader that takes the source, and a record that
// must be an object.
struct Custom {
  std::uint64_t size = 0;
  std::string loud;
  std::optional<std::string> said;
  bool operator==(const Custom&) const = default;
};
constexpr auto describe(Described<Custom>) {
  using namespace table;
  // No array_form() here, so a sequence is refused as a wrong type. The writer given for loud adds
  // a "!", which means a written Custom does not read back equal.
  return record<Custom>(
      "struct Custom", required("size", &Custom::size).read_with(read_usize),
      required("loud", &Custom::loud).write_with([](JsonWriter& w, const std::string& s) { w.string(s + "!"); }),
      optional("said", &Custom::said).read_with([](const JsonNode& n, Source source) {
        return read_text_field(n, source);
      }));
}

// A record that keeps the members it does not name.
struct Open {
  std::string id;
  std::optional<Inner> inner;
  // Starts as an empty object and not as null, because the two compare unequal: Open{"a"} must
  // equal what is read from {"id":"a"}, where nothing was kept.
  nlohmann::ordered_json rest = nlohmann::ordered_json::object();
  bool operator==(const Open&) const = default;
};
constexpr auto describe(Described<Open>) {
  using namespace table;
  // Kept members are written after the named ones, whatever their place in the input:
  // {"z":1,"id":"a"} comes back as {"id":"a","z":1}.
  return record<Open>("struct Open", required("id", &Open::id).alias("key"), optional("inner", &Open::inner))
      .keep_unknown(&Open::rest);
}

// The example of record_table.hpp, word for word.
struct Job {
  std::string id;
  bool paused = false;
  std::optional<std::uint64_t> retries;
  std::optional<UtcDateTime> started;
  std::vector<std::string> tags;
};

constexpr auto describe(zelvo_common::Described<Job>) {
  using namespace zelvo_common::table;
  // Slots 0 to 4 are id, paused, retries, started and tags. Only paused and tags are defaulted, so
  // an array may stop after started but not before it.
  return record<Job>("struct Job",
                     required("id", &Job::id).alias("name"),
                     defaulted("paused", &Job::paused).omit_when_default(),
                     optional("retries", &Job::retries).null_when_absent(),
                     optional("started", &Job::started).read_with(zelvo_common::read_rfc3339),
                     defaulted("tags", &Job::tags))
      .array_form();
}

ReadResult<Job> read_job(const JsonNode& node) { return zelvo_common::read_described<Job>(node); }
// Found by argument-dependent lookup when a Job is turned into JSON, so it has to live in the same
// namespace as Job.
void write_json(JsonWriter& w, const Job& job) { zelvo_common::write_described(w, job); }

}  // namespace table_test

using namespace zelvo_common;
using namespace table_test;

TEST(RecordTable, TheHeaderExampleDoesWhatItSays) {
  // Gives success and failure the same type, a string, so that every expectation below is one
  // comparison. Job has no equality operator, hence the comparison of written text.
  auto read = [](std::string_view text) {
    auto r = read_from_text(text, read_job);
    return r ? to_compact_json(*r) : r.error();
  };
  // The alias is read but id is written; paused is at its default and left out, started is absent
  // and left out, and the empty tags list stays because it has no omit_when_default().
  EXPECT_EQ(read(R"({"name": "j", "retries": 2})"), R"({"id":"j","retries":2,"tags":[]})");
  // Four of five values are enough, since the missing one, tags, is defaulted. With three values
  // the next slot is started, which is optional only, and the read fails with length 3.
  EXPECT_EQ(read(R"(["j", false, 2, null])"), R"({"id":"j","retries":2,"tags":[]})");
  EXPECT_EQ(read(R"(["j", false, 2])"), "invalid length 3, expected struct Job with 5 elements at line 1 column 15");
  // The bad value is reported although id is missing as well: values are checked as they come,
  // missing members only once the object has ended.
  EXPECT_EQ(read(R"({"paused": 1})"), "invalid type: integer `1`, expected a boolean at line 1 column 12");
  EXPECT_EQ(read("{}"), "missing field `id` at line 1 column 2");
  // The offset is applied on reading, so 10:00 at +02:00 is written as 08:00Z. The absent retries
  // appears as null because of null_when_absent().
  EXPECT_EQ(read(R"({"id": "j", "started": "2024-05-01T10:00:00+02:00", "paused": true})"),
            R"({"id":"j","paused":true,"retries":null,"started":"2024-05-01T08:00:00Z","tags":[]})");
}

namespace {

// Reads from JSON text, so the errors carry a line and column.
template <class T>
std::string read_text_as(std::string_view text) {
  auto r = read_from_text(text, [](const JsonNode& n) { return read_described<T>(n); });
  return r ? to_compact_json(*r) : r.error();
}

// Parses the JSON first and reads from the resulting value. The positions are gone by then, so the
// same mistakes give errors without a line and column.
template <class T>
std::string read_value_as(std::string_view json) {
  auto r = read_from_value(nlohmann::ordered_json::parse(json), [](const JsonNode& n) { return read_described<T>(n); });
  return r ? to_compact_json(*r) : r.error();
}

// The source is passed on to the record reader, since it decides how scalars are taken. The "yaml:
// " prefix tells a document that does not parse from one that parses but does not fit the record.
template <class T>
std::string read_yaml_as(std::string_view yaml, Source source) {
  auto doc = parse_yaml(yaml);
  if (!doc) return "yaml: " + doc.error();
  auto r = read_record_from_yaml(*doc, [source](const JsonNode& n) { return read_described<T>(n, source); });
  return r ? to_compact_json(*r) : r.error();
}

}  // namespace

namespace table_test {
// These come after the helper templates that need them, which works because argument-dependent
// lookup happens where the templates are instantiated. They must stay in table_test, the namespace
// of the records.
void write_json(JsonWriter& w, const Point& p) { write_described(w, p); }
void write_json(JsonWriter& w, const Inner& p) { write_described(w, p); }
void write_json(JsonWriter& w, const Everything& p) { write_described(w, p); }
void write_json(JsonWriter& w, const Flags& p) { write_described(w, p); }
void write_json(JsonWriter& w, const Custom& p) { write_described(w, p); }
void write_json(JsonWriter& w, const Open& p) { write_described(w, p); }
}  // namespace table_test

// Unknown members kept: from a tree, straight from text and from a value alike; aliases and
// the members of embedded records are not unknown; the member rules still hold for the others.
TEST(RecordTable, KeptUnknownMembers) {
  // A repeated unknown member is no error: the later value replaces the earlier one in its old
  // place, so "u" ends as 3 and still precedes "v". A named member given twice is an error even
  // when the second name is the alias, with the column at the end of that second name.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id": "a"})", R"({"id":"a"})"},
      {R"({"z": 1, "id": "a", "b": {"x": [1, null]}})", R"({"id":"a","z":1,"b":{"x":[1,null]}})"},
      {R"({"key": "a", "inner": {"name": "n", "other": 1}, "w": null})", R"({"id":"a","inner":{"name":"n"},"w":null})"},
      {R"({"u": 1, "id": "a", "v": 2, "u": 3})", R"({"id":"a","u":3,"v":2})"},
      {R"({"u": 1, "id": "a", "key": "b"})", "duplicate field `id` at line 1 column 25"},
      {R"({"u": 1})", "missing field `id` at line 1 column 8"},
      {R"({"u": 1, "id": 2})", "invalid type: integer `2`, expected a string at line 1 column 16"},
  };
  auto read = [](const JsonNode& n) { return read_described<Open>(n); };
  for (const auto& [text, result] : cases) {
    EXPECT_EQ(read_text_as<Open>(text), result) << text;
    // The same reader and the same expected text, column included, so the two ways of reading from
    // text may not drift apart.
    auto straight = read_from_text_straight<Open>(text, read);
    EXPECT_EQ(straight ? to_compact_json(*straight) : straight.error(), result) << text;
  }
  EXPECT_EQ(read_value_as<Open>(R"({"z": 1, "id": "a", "b": 2})"), R"({"id":"a","z":1,"b":2})");
  EXPECT_EQ(read_yaml_as<Open>("id: a\nz: [1, 2]\n", Source::YamlValue), R"({"id":"a","z":[1,2]})");

  // The kept members are in the order z, b, which is not alphabetical, so a writer that sorted
  // them would fail here.
  const Open open{"a", Inner{"n", 1}, nlohmann::ordered_json::parse(R"({"z":{"q":[]},"b":false})")};
  EXPECT_EQ(to_compact_json(open), R"({"id":"a","inner":{"name":"n","size":1},"z":{"q":[]},"b":false})");
  EXPECT_EQ(read_from_text(to_pretty_json(open), read), open);
  EXPECT_EQ(read_from_value(to_json_value(open), read), open);
  EXPECT_EQ(read_from_text(to_compact_json(Open{"a"}), read), Open{"a"});
}

// The member rules of the reading layer, with the errors the hand-written readers give.
TEST(RecordTable, MemberRulesAndDocumentOrder) {
  // Absent and null differ: flag may be absent but refuses null, while label takes null as absent.
  // 2147483648 is one more than an i32 holds. Columns point at the last character of a bad value,
  // so that number, in columns 7 to 16, is reported at 16; a missing member is reported at the
  // closing brace. Names match by case, so "X" is just an unknown member.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"x": 1})", R"({"x":1,"flag":false})"},
      {R"({"x": 1, "unknown": [1, {"deep": 2}], "unknown": 3})", R"({"x":1,"flag":false})"},
      {R"({"label": null, "note": "n", "x": 1})", R"({"x":1,"flag":false,"note":"n"})"},
      {R"({"label": "a"})", "missing field `x` at line 1 column 14"},
      {R"({"x": 1, "x": 2})", "duplicate field `x` at line 1 column 12"},
      {R"({"x": "1"})", "invalid type: string \"1\", expected i32 at line 1 column 9"},
      {R"({"x": 2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 16"},
      {R"({"x": 1, "flag": null})", "invalid type: null, expected a boolean at line 1 column 21"},
      {R"({"X": 1})", "missing field `x` at line 1 column 8"},
      // the first bad value in document order wins, over an earlier member's bad value and any
      // missing member
      {R"({"flag": 1, "x": "a"})", "invalid type: integer `1`, expected a boolean at line 1 column 10"},
      {R"({"x": "a", "flag": 1})", R"(invalid type: string "a", expected i32 at line 1 column 9)"},
      {R"({"note": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"flag": true})", "missing field `x` at line 1 column 14"},
      {"5", "invalid type: integer `5`, expected struct Point at line 1 column 1"},
      {"null", "invalid type: null, expected struct Point at line 1 column 4"},
  };
  for (const auto& [text, result] : cases) EXPECT_EQ(read_text_as<Point>(text), result) << text;
}

// The array form may end early at defaulted members only; null stands where the member takes it.
TEST(RecordTable, ArrayForm) {
  // The length in the error is the slot where reading stopped, not always the number of values
  // given. For [1, "a"] slot 2 is filled from flag's default and slot 3, note, is then found
  // missing, so the error says 3. For [1] it is label in slot 1 that is missing, so it says 1.
  const std::pair<const char*, const char*> cases[] = {
      {R"([1, null, true, "n"])", R"({"x":1,"flag":true,"note":"n"})"},
      {R"([1, "a", true, null])", R"({"x":1,"label":"a","flag":true})"},
      {R"([1])", "invalid length 1, expected struct Point with 4 elements"},
      // the defaulted flag may be left off, but not the note after it
      {R"([1, "a"])", "invalid length 3, expected struct Point with 4 elements"},
      {R"([1, "a", true])", "invalid length 3, expected struct Point with 4 elements"},
      {R"([])", "invalid length 0, expected struct Point with 4 elements"},
      {R"([null, null, true, null])", "invalid type: null, expected i32"},
      {R"([1, null, true, null, 5])", "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& [json, result] : cases) EXPECT_EQ(read_value_as<Point>(json), result) << json;
  // From text, a surplus value is met as a syntax error at its own column, instead of the length
  // error that a parsed value gives.
  EXPECT_EQ(read_text_as<Point>(R"([1, null, true, null, 5])"), "trailing characters at line 1 column 23");
  // Without an array form the array is refused as any other kind would be.
  EXPECT_EQ(read_value_as<Custom>(R"([1, "a", null])"), "invalid type: sequence, expected struct Custom");
  // array_form(n): the first n values must stand.
  constexpr auto min_two = table::record<Point>("struct Point", table::required("x", &Point::x),
                                                table::optional("label", &Point::label),
                                                table::defaulted("flag", &Point::flag),
                                                table::optional("note", &Point::note))
                               .array_form(2);
  // Slots count from zero: x and label are 0 and 1, so flag and note, slots 2 and 3, are the ones
  // that may be left off.
  static_assert(min_two.array_defaulted.mask == DefaultedSlots::from(2).mask);
  // An optional member marked default_in_array() may be left off as a defaulted one may.
  constexpr auto note_left_off = table::record<Point>("struct Point", table::required("x", &Point::x),
                                                      table::optional("label", &Point::label),
                                                      table::defaulted("flag", &Point::flag),
                                                      table::optional("note", &Point::note).default_in_array())
                                     .array_form();
  static_assert(note_left_off.array_defaulted.mask == DefaultedSlots::of({2, 3}).mask);
  // The table of Point itself marks slot 2 alone, which is why the cases above fail at note.
  static_assert(table::detail::table_of<Point>.array_defaulted.mask == DefaultedSlots::of({2}).mask);
}

TEST(RecordTable, AliasesFillTheSameMember) {
  // Compares the first 16 characters only, up to the name "on"; the rest is defaults that other
  // tests check.
  EXPECT_EQ(read_value_as<Everything>(R"({"words": "w"})").substr(0, 16), R"({"text":"w","on")");
  // The error names the member, `text`, although the name met second was "words". Column 21 is
  // where "words" ends.
  EXPECT_EQ(read_text_as<Everything>(R"({"text": "a", "words": "b"})"), "duplicate field `text` at line 1 column 21");
  EXPECT_EQ(read_value_as<Everything>(R"({"on": false})"), "missing field `text`");
}

// YAML: a mapping only, null as an empty mapping; read straight from YAML text, scalars are
// taken as text and names.
TEST(RecordTable, YamlRules) {
  struct Case {
    const char* yaml;
    Source source;
    const char* result;
  };
  // An empty document and "~" fail for want of x, not for being null as JSON null does. A sequence
  // is refused even though Point has an array form. With YamlText a plain 5 fits a string member,
  // yet "~" is still null and a quoted '1' is still no number.
  const Case cases[] = {
      {"x: 1\nlabel: a\n", Source::YamlValue, R"({"x":1,"label":"a","flag":false})"},
      {"", Source::YamlValue, "missing field `x`"},
      {"~", Source::YamlValue, "missing field `x`"},
      {"[1, a, true, n]\n", Source::YamlValue, "invalid type: sequence, expected struct Point"},
      {"x: 1\nlabel: 5\n", Source::YamlValue, "invalid type: integer `5`, expected a string"},
      {"x: 1\nlabel: 5\n", Source::YamlText, R"({"x":1,"label":"5","flag":false})"},
      {"x: 1\nlabel: ~\n", Source::YamlText, R"({"x":1,"flag":false})"},
      {"x: '1'\n", Source::YamlText, R"(invalid type: string "1", expected i32)"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_yaml_as<Point>(c.yaml, c.source), c.result) << c.yaml;
  // The same scalar under both sources: taken as text, 1 is looked up as a variant name and not
  // found; taken as a value, it is an integer and refused by its type.
  EXPECT_EQ(read_yaml_as<Everything>("text: t\ncolor: 1\n", Source::YamlText),
            "unknown variant `1`, expected one of `red`, `green`, `blue`");
  EXPECT_EQ(read_yaml_as<Everything>("text: t\ncolor: 1\n", Source::YamlValue),
            "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(read_yaml_as<Everything>("text: 5\n", Source::YamlText).substr(0, 16), R"({"text":"5","on")");
}

// Each kind of value and its errors.
TEST(RecordTable, ValuesByType) {
  // An object left open after its required member. Each case appends the member under test and the
  // closing brace, so that its mistake is the only one in the document.
  const std::string head = R"({"text":"t",)";
  // An enum value may also be an object whose key is the variant, but as these variants carry no
  // data, {"blue":1} fails on the 1. A pair is an array of exactly two values: one is too short,
  // three too long.
  const std::pair<std::string, std::string> cases[] = {
      {R"("u32":-1})", "invalid value: integer `-1`, expected u32"},
      {R"("u64":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"("i64":"1"})", R"(invalid type: string "1", expected i64)"},
      {R"("f32":"x"})", R"(invalid type: string "x", expected f32)"},
      {R"("color":"Red"})", "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      {R"("colors":["red",{"blue":1}]})", "invalid type: integer `1`, expected unit variant"},
      {R"("inner":{"size":1}})", "missing field `name`"},
      {R"("inner":["n"]})", "invalid length 1, expected struct Inner with 2 elements"},
      {R"("inners":[{"name":"a"},5]})", "invalid type: integer `5`, expected struct Inner"},
      {R"("counts":{"a":1,"b":"2"}})", R"(invalid type: string "2", expected i32)"},
      {R"("counts":[]})", "invalid type: sequence, expected a map"},
      {R"("pairs":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"("pairs":[["a","b","c"]]})", "invalid length 3, expected fewer elements in array"},
      {R"("pairs":["ab"]})", R"(invalid type: string "ab", expected a tuple of size 2)"},
      {R"("holes":[1,"x"]})", R"(invalid type: string "x", expected i32)"},
      {R"("tally":5})", "invalid type: integer `5`, expected a string"},
      {R"("nothing":false})", "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& [rest, error] : cases) EXPECT_EQ(read_value_as<Everything>(head + rest), error) << rest;
  EXPECT_EQ(read_value_as<Custom>(R"({"size":-1,"loud":"a"})"), "invalid value: integer `-1`, expected usize");
  // The value is parsed before the record is read, and the later of two equal keys wins, leaving
  // {"a":2}. The float is printed as 0.1, not with the extra digits that widening it to a double
  // would show.
  EXPECT_EQ(read_value_as<Everything>(head + R"("counts":{"a":1,"a":2},"f32":0.1})"),
            R"({"text":"t","on":true,"i32":0,"i64":0,"u32":0,"u64":0,"f64":0.0,"f32":0.1,"color":"red",)"
            R"("colors":[],"inners":[],"counts":{"a":2},"pairs":[],"any":null,"tally":"0","nothing":null})");
}

TEST(RecordTable, WhatIsWrittenAndWhatIsLeftOut) {
  EXPECT_EQ(to_compact_json(Flags{}), "{}");
  EXPECT_EQ(to_compact_json(Flags{false, true, {"l"}}), R"({"shown":false,"steer":true,"logs":["l"]})");
  // A required or defaulted member is written even at its default; only the absent optionals,
  // label and note, are left out.
  EXPECT_EQ(to_compact_json(Point{}), R"({"x":0,"flag":false})");
  EXPECT_EQ(to_compact_json(Custom{3, "hey", std::nullopt}), R"({"size":3,"loud":"hey!"})");
  Everything e;
  e.text = "t";
  e.holes = std::vector<std::optional<std::int32_t>>{1, std::nullopt};
  EXPECT_EQ(to_compact_json(e),
            R"({"text":"t","on":true,"i32":0,"i64":0,"u32":0,"u64":0,"f64":0.0,"f32":0.0,"color":"red",)"
            R"("colors":[],"inners":[],"counts":{},"pairs":[],"any":null,"holes":[1,null],"tally":"0","nothing":null})");
  EXPECT_EQ(described_name(Color::Blue), "blue");
}

// Written and read back, from JSON text, a JSON value and YAML: the same record.
TEST(RecordTable, WrittenRecordsReadBackEqual) {
  Everything full;
  full.text = "text";
  full.on = false;
  // The smallest i32, spelled as a subtraction because 2147483648 on its own does not fit an int.
  // Together with the largest u32 and u64 below it tests the ends of the ranges.
  full.i32 = -2147483647 - 1;
  full.i64 = -5;
  full.u32 = 4294967295u;
  // Beyond the signed 64-bit range and not exact in a double, so a detour through either type
  // would not read back equal.
  full.u64 = 18446744073709551615ull;
  full.f64 = 0.1;
  full.f32 = 0.7f;
  full.color = Color::Blue;
  full.colors = {Color::Green, Color::Red};
  full.inner = Inner{"in", 4};
  full.inners = {Inner{"a", std::nullopt}, Inner{"b", -1}};
  full.counts = {{"z", 1}, {"a", 2}};
  // The same key twice, once with an empty value: a list of pairs must keep both and their order,
  // unlike the map above.
  full.pairs = {{"k", "v"}, {"k", ""}};
  // The members stand as b, a on purpose, since ordered_json keeps insertion order and a round
  // trip must not sort them.
  full.any = nlohmann::ordered_json::parse(R"({"b":[1,null],"a":{}})");
  full.holes = std::vector<std::optional<std::int32_t>>{std::nullopt, 3};
  full.tally = Tally{42};
  full.nothing = "something";
  // Runs the default record as well as the full one, as the absent optionals and empty containers
  // must also survive. The trace prints the record that failed.
  for (const auto& record : {Everything{}, full}) {
    SCOPED_TRACE(to_compact_json(record));
    auto read = [](const JsonNode& n) { return read_described<Everything>(n); };
    EXPECT_EQ(read_from_text(to_pretty_json(record), read), record);
    EXPECT_EQ(read_from_value(to_json_value(record), read), record);
    auto yaml = write_yaml(to_yaml_value(record));
    // Stops the test here, because the result is dereferenced next.
    ASSERT_TRUE(yaml) << yaml.error();
    auto doc = parse_yaml(*yaml);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(read_record_from_yaml(*doc, [](const JsonNode& n) { return read_described<Everything>(n, Source::YamlValue); }),
              record)
        << *yaml;
  }
  // Flags{} is written as {}, so reading it back equal depends on the defaults alone, among them
  // shown being true.
  for (const auto& flags : {Flags{}, Flags{false, true, {"a", "b"}}}) {
    EXPECT_EQ(read_from_text(to_compact_json(flags), [](const JsonNode& n) { return read_described<Flags>(n); }), flags);
  }
}
