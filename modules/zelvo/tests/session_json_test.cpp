/*
 * Checks the JSON and YAML forms of a session record in both directions. Text, parsed JSON values
 * and YAML trees are read, and records are written in the compact, indented and YAML styles. The
 * helpers build input from the required keys with one key changed, added or removed, and return
 * either the record written back as compact JSON or the error, so one string comparison covers
 * both outcomes. Error messages are compared word for word, which makes their wording part of what
 * the readers must keep.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/expected_matchers.hpp"
#include "zelvo-common/date_time.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo-provider-types/message_json.hpp"
#include "zelvo/session/session_json.hpp"

using namespace zelvo::session;
using namespace std::chrono;
using nlohmann::ordered_json;
using zelvo_common::UtcDateTime;
using zelvo_provider_types::Usage;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;

namespace {

// Midnight UTC; times are formed by adding to it, so kMar14 + 9h + 30min is 2025-03-14T09:30:00Z.
constexpr sys_days kMar14 = sys_days(year{2025} / March / 14);

// The order is the one in which the keys are written and also the order of positions in the array
// form. A new field has to be added here, in array_text, and in the count of 27 that the length
// errors mention.
constexpr std::string_view kKeys[] = {
    "id",           "working_dir",        "name",          "user_set_name",        "session_type",
    "created_at",   "updated_at",         "extension_data", "usage",               "accumulated_usage",
    "accumulated_cost", "schedule_id",    "recipe",        "user_recipe_values",   "conversation",
    "message_count", "last_message_at",   "provider_name", "model_config",         "zelvo_mode",
    "archived_at",  "project_id",         "parent_session_id", "last_message_snippet", "system_prompt_override",
    "system_prompt_extras", "container"};

// The seven required keys, in declaration order.
const std::vector<std::pair<std::string, std::string>> kRequired = {
    {"id", R"("20250314_1")"},
    {"working_dir", R"("/home/ana/demo")"},
    {"name", R"("Fix the build")"},
    {"created_at", R"("2025-03-14T09:30:00Z")"},
    {"updated_at", R"("2025-03-14T10:00:00Z")"},
    {"extension_data", "{}"},
    {"message_count", "0"},
};

// Values are JSON text and are inserted as they stand, so a test can supply a value of the wrong
// kind. Keys are not escaped and may repeat, which an object of the JSON library could not hold.
std::string object_text(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // A size of 1 means that only the opening brace has been written, so the first member gets no
    // comma.
    if (out.size() > 1) out += ", ";
    out += "\"" + key + "\": " + value;
  }
  return out + "}";
}

// The required object with `key` set to `value` (replaced where it stands, otherwise appended).
std::string required_with(std::string_view key, std::string_view value) {
  auto members = kRequired;
  bool replaced = false;
  for (auto& [k, v] : members) {
    if (k == key) {
      v = value;
      replaced = true;
    }
  }
  // An appended key comes after message_count, the last required one, so every required value has
  // been read before it is reached.
  if (!replaced) members.emplace_back(key, value);
  return object_text(members);
}

std::string required_without(std::string_view key) {
  auto members = kRequired;
  std::erase_if(members, [&](const auto& m) { return m.first == key; });
  return object_text(members);
}

// The error without the " at line L column C" that reading from text adds.
std::string without_position(std::string message) {
  // The search runs from the end, because a message may quote input that holds the same words. A
  // message without a position comes back unchanged.
  auto at = message.rfind(" at line ");
  if (at != std::string::npos) message.erase(at);
  return message;
}

// On success it returns a fixed text, so a comparison with an expected error fails readably and
// does not ask a successful result for its error.
std::string error_of(const std::expected<Session, std::string>& r) {
  return r ? std::string("(read without error)") : r.error();
}

// The record read from text, written compact; or the error without its position.
std::string read_text(std::string_view text) {
  auto r = parse_session_json(text);
  if (!r) return without_position(r.error());
  return serialize_session(*r, SessionStyle::CompactJson).value();
}

// Like read_text, but the reader is given a value that is already parsed. The library's parse
// throws on malformed text, so only well-formed JSON may be passed. Errors are returned as they
// are, since this reader adds no position to strip.
std::string read_value(std::string_view text) {
  auto r = session_from_json_value(ordered_json::parse(text));
  if (!r) return r.error();
  return serialize_session(*r, SessionStyle::CompactJson).value();
}

// Repeats the values of kRequired as a record, so the two have to be changed together. The fields
// not set here keep the defaults of the type, which makes the record the measure for what the
// readers fill in.
Session minimal_session() {
  Session s;
  s.id = "20250314_1";
  s.working_dir = "/home/ana/demo";
  s.name = "Fix the build";
  s.created_at = UtcDateTime{kMar14 + 9h + 30min};
  s.updated_at = UtcDateTime{kMar14 + 10h};
  return s;
}

// An ASSERT macro cannot be used in a function that returns a value, so a failure is only recorded
// and an empty message is returned.
zelvo_provider_types::Message message(std::string_view text) {
  auto m = zelvo_provider_types::message_from_json(text);
  EXPECT_THAT(m, HasValue());
  return m.value_or(zelvo_provider_types::Message{});
}

// Every field holds a value, texts that need escaping included.
Session full_session() {
  Session s = minimal_session();
  s.working_dir = "/home/ana/projects/demo dir";
  s.user_set_name = true;
  s.session_type = SessionType::SubAgent;
  // The second member holds nanoseconds: 250'000'000 is a quarter of a second and 1'000 a
  // microsecond. With the single nanosecond of last_message_at the record covers fractions of
  // three, six and nine digits.
  s.created_at = UtcDateTime{kMar14 + 9h + 30min, 250'000'000};
  s.updated_at = UtcDateTime{kMar14 + 10h, 1'000};
  s.extension_data = {{"todo.v0", ordered_json::parse(R"({"items":["a",1,null,{"deep":[true]}]})")},
                      {"chatrecall.v1", "plain"}};
  // The two usages hold different numbers and leave a different cache field empty, so fields that
  // were swapped on the way would show in the round trip.
  s.usage = Usage{10, 20, 30, std::nullopt, 4};
  s.accumulated_usage = Usage{100, 200, 300, 7, std::nullopt};
  s.accumulated_cost = 0.125;
  s.schedule_id = "nightly";
  zelvo::recipe::Recipe recipe;
  recipe.title = "Nightly";
  recipe.description = "Runs every night";
  recipe.instructions = "Check the build.";
  recipe.parameters = std::vector<zelvo::recipe::RecipeParameter>{
      {"lang", zelvo::recipe::RecipeParameterInputType::Select, zelvo::recipe::RecipeParameterRequirement::Optional,
       "Language", "en", std::vector<std::string>{"en", "de"}}};
  s.recipe = recipe;
  s.user_recipe_values = std::map<std::string, std::string>{{"lang", "en"}, {"count", "3"}};
  s.conversation = Conversation{
      message(R"({"id":"m1","role":"user","created":1741944600,"content":[{"type":"text","text":"hello"}],)"
              R"("metadata":{"userVisible":true,"agentVisible":true}})"),
      message(R"({"id":"m2","role":"assistant","created":1741944601,"content":[{"type":"text","text":"hi"}],)"
              R"("metadata":{"userVisible":true,"agentVisible":false}})")};
  s.message_count = 2;
  s.last_message_at = UtcDateTime{kMar14 + 10h, 1};
  s.provider_name = "anthropic";
  auto model = zelvo_provider_types::bare_model_config("claude-sonnet-4");
  model.temperature = 0.5f;
  model.max_tokens = 4096;
  model.request_params = ordered_json::parse(R"({"zeta":1,"alpha":"two"})");
  s.model_config = model;
  s.zelvo_mode = zelvo::config::ZelvoMode::SmartApprove;
  s.archived_at = UtcDateTime{kMar14 + 11h};
  s.project_id = "proj-1";
  s.parent_session_id = "20250314_0";
  // Holds quotes, a three-byte character and a line break, which the writers have to escape or
  // quote for the text to come back unchanged.
  s.last_message_snippet = "Done: \"quoted\" \xE2\x9C\x93\nnext: 123";
  s.system_prompt_override = "You are terse.";
  // The names are deliberately not in alphabetical order, as their order must survive. The texts
  // "true" and "null" would turn into a boolean and a null in YAML if they were written without
  // quotes.
  s.system_prompt_extras = {{"zeta", "last letter"}, {"alpha", "first letter"}, {"true", "null"}};
  s.container = Container{"c0ffee"};
  return s;
}

// An ordered_json object keeps its members in the order of the text; the library's default object
// type would sort them and hide a wrong order.
std::vector<std::string> top_level_keys(const ordered_json& value) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  return keys;
}

std::vector<std::string> expected_keys() { return {std::begin(kKeys), std::end(kKeys)}; }

}  // namespace

// --- reading objects -------------------------------------------------------------------------

TEST(SessionJson, RequiredKeysAloneTakeEveryDefault) {
  auto r = parse_session_json(object_text(kRequired));
  ASSERT_THAT(r, HasValue());
  EXPECT_EQ(*r, minimal_session());
  EXPECT_FALSE(r->user_set_name);
  EXPECT_EQ(r->session_type, SessionType::User);
  EXPECT_EQ(r->zelvo_mode, zelvo::config::ZelvoMode::Auto);
  EXPECT_EQ(r->usage, Usage{});
  EXPECT_EQ(r->accumulated_usage, Usage{});
  EXPECT_TRUE(r->system_prompt_extras.empty());
  EXPECT_FALSE(r->accumulated_cost || r->schedule_id || r->recipe || r->user_recipe_values || r->conversation ||
               r->last_message_at || r->provider_name || r->model_config || r->archived_at || r->project_id ||
               r->parent_session_id || r->last_message_snippet || r->system_prompt_override || r->container);
}

TEST(SessionJson, DescriptionIsReadAsNameAndWrittenAsName) {
  auto with_name = parse_session_json(object_text(kRequired));
  // Besides using the other name, this object lists its keys in a different order, which must not
  // matter for the record that results.
  auto with_description = parse_session_json(R"({"description": "Fix the build", "id": "20250314_1",
      "working_dir": "/home/ana/demo", "created_at": "2025-03-14T09:30:00Z",
      "updated_at": "2025-03-14T10:00:00Z", "extension_data": {}, "message_count": 0})");
  ASSERT_THAT(with_description, HasValue());
  EXPECT_EQ(*with_description, *with_name);
  auto written = serialize_session(*with_description, SessionStyle::CompactJson).value();
  EXPECT_NE(written.find(R"("name":"Fix the build")"), std::string::npos);
  EXPECT_EQ(written.find("description"), std::string::npos);
}

TEST(SessionJson, RepeatedKeysFailNamingTheTableKey) {
  // The inputs with only one or two keys also lack required ones, yet the repetition is what gets
  // reported: it fails at the second key, before the search for missing keys at the end of the
  // object.
  const std::pair<std::string, std::string> cases[] = {
      {required_with("description", R"("other")"), "duplicate field `name`"},
      {R"({"description": "a", "name": "b"})", "duplicate field `name`"},
      {R"({"id": "a", "id": "b"})", "duplicate field `id`"},
      // A null that reads as absent still counts as given.
      {R"({"schedule_id": null, "schedule_id": "s"})", "duplicate field `schedule_id`"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_text(text), message) << text;
  // A parsed value holds each key once, so only the two names of one field can collide there.
  EXPECT_EQ(read_value(required_with("description", R"("other")")), "duplicate field `name`");
}

TEST(SessionJson, UnknownKeysAreSkippedWhateverTheyHold) {
  auto plain = parse_session_json(object_text(kRequired));
  auto members = kRequired;
  // The unknown key stands between known ones and contains an "id" of its own, which must not be
  // taken for that of the session. "Name" and "ID" are unknown as well, because keys are compared
  // with their case.
  members.insert(members.begin() + 2, {"total_tokens", R"({"nested": [1, {"x": null}], "id": 5})"});
  members.emplace_back("Name", "[[], {}, true]");
  members.emplace_back("input_tokens", "12");
  members.emplace_back("ID", "null");
  auto with_unknown = parse_session_json(object_text(members));
  ASSERT_TRUE(plain && with_unknown) << error_of(with_unknown);
  EXPECT_EQ(*with_unknown, *plain);
}

TEST(SessionJson, NullIsAbsentOnlyForOptionalFields) {
  // Fields such as usage or user_set_name have a default and may be left out, but that does not
  // make null acceptable for them.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"id", "invalid type: null, expected a string"},
      {"working_dir", "invalid type: null, expected path string"},
      {"name", "invalid type: null, expected a string"},
      {"user_set_name", "invalid type: null, expected a boolean"},
      {"session_type", "expected value"},
      {"created_at", "invalid type: null, expected an RFC 3339 formatted date and time string"},
      {"updated_at", "invalid type: null, expected an RFC 3339 formatted date and time string"},
      {"extension_data", "invalid type: null, expected struct ExtensionData"},
      {"usage", "invalid type: null, expected struct Usage"},
      {"accumulated_usage", "invalid type: null, expected struct Usage"},
      {"message_count", "invalid type: null, expected u64"},
      {"zelvo_mode", "expected value"},
      {"system_prompt_extras", "invalid type: null, expected a map"},
  };
  for (const auto& [key, message] : refused) {
    EXPECT_EQ(read_text(required_with(key, "null")), message) << key;
  }
  // From a parsed value the kind and the mode get the reading layer's type error.
  EXPECT_EQ(read_value(required_with("session_type", "null")), "invalid type: null, expected string or map");
  // The reader of text says "expected value" for the same input, so these two names need separate
  // expectations for the two readers.
  EXPECT_EQ(read_value(required_with("zelvo_mode", "null")), "invalid type: null, expected string or map");

  const std::string_view absent[] = {"accumulated_cost", "schedule_id",  "recipe",          "user_recipe_values",
                                     "conversation",     "last_message_at", "provider_name", "model_config",
                                     "archived_at",      "project_id",   "parent_session_id", "last_message_snippet",
                                     "system_prompt_override", "container"};
  const auto minimal = serialize_session(minimal_session(), SessionStyle::CompactJson).value();
  // Comparing with the minimal record shows that null has the same effect as leaving the key out,
  // in both readers.
  for (auto key : absent) {
    EXPECT_EQ(read_text(required_with(key, "null")), minimal) << key;
    EXPECT_EQ(read_value(required_with(key, "null")), minimal) << key;
  }
}

TEST(SessionJson, MissingRequiredKeysAreReportedInDeclarationOrder) {
  // With one key removed at a time there is a single missing key, so the message must name it.
  for (const auto& [key, value] : kRequired) {
    EXPECT_EQ(read_text(required_without(key)), "missing field `" + key + "`") << key;
  }
  EXPECT_EQ(read_text("{}"), "missing field `id`");
  // The order of the input plays no part: three other keys are present, yet id is reported as the
  // first one missing from the declaration.
  EXPECT_EQ(read_text(R"({"message_count": 1, "updated_at": "2025-03-14T10:00:00Z", "name": "n"})"),
            "missing field `id`");
  // The three keys declared first are given, so the report moves on to created_at, although
  // updated_at and extension_data are missing too.
  EXPECT_EQ(read_text(R"({"id": "a", "working_dir": "/", "name": "n", "message_count": 1})"),
            "missing field `created_at`");
  // The first value that fails wins over any missing key, and over later bad values.
  EXPECT_EQ(read_text(R"({"user_set_name": 1, "zelvo_mode": "Auto"})"),
            "invalid type: integer `1`, expected a boolean");
  // The same two bad values as above, but in the other order. The error changes with them, which
  // shows that values are checked as they are met.
  EXPECT_EQ(read_text(R"({"zelvo_mode": "Auto", "user_set_name": 1})"),
            "unknown variant `Auto`, expected one of `auto`, `approve`, `smart_approve`, `chat`");
  EXPECT_EQ(read_text("{}"), read_value("{}"));
}

TEST(SessionJson, ValuesOfTheWrongKindAreRefused) {
  // "Invalid type" is used for the wrong kind of value and "invalid value" for an integer outside
  // the range, such as -1 for an unsigned count or 2147483648, one more than a signed 32-bit
  // integer can hold. Whole numbers written as 2.0 or 1e3 are floating point and are refused for a
  // count. For a date the message depends on where it goes wrong: a missing zone ends the input
  // too early, 30 February is out of range, and a character after the zone is trailing input.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"working_dir", "5", "invalid type: integer `5`, expected path string"},
      {"id", "[]", "invalid type: sequence, expected a string"},
      {"created_at", "1741944600",
       "invalid type: integer `1741944600`, expected an RFC 3339 formatted date and time string"},
      {"archived_at", "{}", "invalid type: map, expected an RFC 3339 formatted date and time string"},
      {"created_at", R"("2025-01-02T03:04:05")", "premature end of input"},
      {"updated_at", R"("yesterday")", "input contains invalid characters"},
      {"last_message_at", R"("2025-02-30T03:04:05Z")", "input is out of range"},
      {"created_at", R"("2025-01-02T03:04:05Z!")", "trailing input"},
      {"message_count", "-1", "invalid value: integer `-1`, expected u64"},
      {"message_count", "2.5", "invalid type: floating point `2.5`, expected u64"},
      {"message_count", "2.0", "invalid type: floating point `2.0`, expected u64"},
      {"message_count", "1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"accumulated_cost", R"("1")", R"(invalid type: string "1", expected f64)"},
      {"user_set_name", R"("true")", R"(invalid type: string "true", expected a boolean)"},
      {"user_recipe_values", R"({"a": "x", "b": 1})", "invalid type: integer `1`, expected a string"},
      {"user_recipe_values", R"({"a": null})", "invalid type: null, expected a string"},
      {"user_recipe_values", R"(["a"])", "invalid type: sequence, expected a map"},
      {"system_prompt_extras", R"({"a": true})", "invalid type: boolean `true`, expected a string"},
      {"extension_data", R"(["todo.v0", 1])", "invalid type: sequence, expected struct ExtensionData"},
      {"usage", R"({"input_tokens": 2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {"usage", "[1]", "invalid length 1, expected struct Usage with 5 elements"},
      {"usage", "true", "invalid type: boolean `true`, expected struct Usage"},
      {"conversation", "{}", "invalid type: map, expected a sequence"},
      {"model_config", R"({"toolshim": false})", "missing field `model_name`"},
      {"model_config", R"({"model_name": "m", "toolshim": "no"})", R"(invalid type: string "no", expected a boolean)"},
      {"recipe", R"({"title": "t"})", "missing field `description`"},
      {"recipe", R"(["1.0.0"])", "invalid length 1, expected struct Recipe with 13 elements"},
      {"conversation", "[5]", "invalid type: integer `5`, expected struct Message"},
      {"container", "{}", "missing field `id`"},
      {"container", "[]", "invalid length 0, expected struct Container with 1 element"},
      {"container", R"({"id": "a", "id": "b"})", "duplicate field `id`"},
      {"container", R"({"id": 7})", "invalid type: integer `7`, expected a string"},
      {"session_type", R"("User")",
       "unknown variant `User`, expected one of `user`, `scheduled`, `sub_agent`, `hidden`, `terminal`, `gateway`, "
       "`acp`"},
      {"zelvo_mode", R"("Auto")", "unknown variant `Auto`, expected one of `auto`, `approve`, `smart_approve`, `chat`"},
      {"zelvo_mode", R"({"Chat": null})",
       "unknown variant `Chat`, expected one of `auto`, `approve`, `smart_approve`, `chat`"},
      {"zelvo_mode", "3", "expected value"},
      {"session_type", "true", "expected value"},
      {"session_type", "[\"user\"]", "expected value"},
      {"zelvo_mode", R"({"chat": null, "auto": null})", "expected value"},
      {"zelvo_mode", "{}", "expected value"},
      {"zelvo_mode", R"({"chat": 1})", "invalid type: integer `1`, expected unit variant"},
  };
  for (const auto& [key, value, message] : cases) {
    EXPECT_EQ(read_text(required_with(key, value)), message) << key << ": " << value;
  }
  // A parsed value keeps the reading layer's wording for names in the wrong form.
  EXPECT_EQ(read_value(required_with("zelvo_mode", "3")), "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(read_value(required_with("zelvo_mode", R"({"chat": null, "auto": null})")),
            "invalid value: map, expected map with a single key");
}

TEST(SessionJson, NamesAndNestedFormsThatRead) {
  // Collects unusual spellings that are accepted: the mode as a map with one key and null, the
  // container as an array, an integer as the cost, an empty name, a relative path and the largest
  // 64-bit count.
  auto r = parse_session_json(object_text({
      {"zelvo_mode", R"({"chat": null})"},
      {"session_type", R"("acp")"},
      {"id", R"("a")"},
      {"working_dir", R"("relative/dir")"},
      {"name", R"("")"},
      {"created_at", R"("2025-01-02 03:04:05Z")"},
      {"updated_at", R"("2025-01-02T05:04:05+02:00")"},
      {"last_message_at", R"("2025-01-02t03:04:05UTC ")"},
      {"archived_at", R"("2025-01-01T22:04:05.005-05:00")"},
      {"extension_data", R"({"todo.v0": {"items": [1, "a"]}, "odd key": null, "odd key": 2})"},
      {"accumulated_cost", "3"},
      {"message_count", "18446744073709551615"},
      {"user_recipe_values", R"({"k": "1", "j": "x", "k": "2"})"},
      {"system_prompt_extras", R"({"b": "1", "a": "2", "b": "3"})"},
      {"container", R"(["c1"])"},
  }));
  ASSERT_THAT(r, HasValue());
  EXPECT_EQ(r->zelvo_mode, zelvo::config::ZelvoMode::Chat);
  EXPECT_EQ(r->session_type, SessionType::Acp);
  EXPECT_EQ(r->working_dir, std::filesystem::path("relative/dir"));
  // All four times come down to this instant. For example, 05:04:05 at +02:00 is 03:04:05 UTC, and
  // 22:04:05.005 on the 1st at -05:00 is the same second on the 2nd, with 5'000'000 nanoseconds
  // left over.
  const UtcDateTime expected_time{sys_days(year{2025} / January / 2) + 3h + 4min + 5s};
  EXPECT_EQ(r->created_at, expected_time);
  EXPECT_EQ(r->updated_at, expected_time);
  EXPECT_EQ(r->last_message_at, expected_time);
  EXPECT_EQ(r->archived_at, (UtcDateTime{expected_time.seconds, 5'000'000}));
  EXPECT_EQ(r->extension_data.at("todo.v0"), ordered_json::parse(R"({"items": [1, "a"]})"));
  // The key was given twice, first with null; the later value replaces it. Repetition is an error
  // for the record's own keys but not for the names inside this map.
  EXPECT_EQ(r->extension_data.at("odd key"), 2);
  EXPECT_EQ(r->accumulated_cost, 3.0);
  EXPECT_EQ(r->message_count, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r->user_recipe_values, (std::map<std::string, std::string>{{"j", "x"}, {"k", "2"}}));
  // A repeated name keeps its first position and takes the later value.
  EXPECT_EQ(r->system_prompt_extras, (std::vector<std::pair<std::string, std::string>>{{"b", "3"}, {"a", "2"}}));
  EXPECT_EQ(r->container, Container{"c1"});

  // Writing settles on one spelling whatever was read: offsets become Z, the integer cost 3
  // becomes 3.0, and the mode map and the container array turn into a plain name and an object.
  auto written = ordered_json::parse(serialize_session(*r, SessionStyle::CompactJson).value());
  EXPECT_EQ(written["created_at"], "2025-01-02T03:04:05Z");
  EXPECT_EQ(written["updated_at"], "2025-01-02T03:04:05Z");
  EXPECT_EQ(written["archived_at"], "2025-01-02T03:04:05.005Z");
  EXPECT_EQ(written["accumulated_cost"].dump(), "3.0");
  EXPECT_EQ(written["zelvo_mode"], "chat");
  EXPECT_EQ(written["system_prompt_extras"].dump(), R"({"b":"3","a":"2"})");
  EXPECT_EQ(written["container"].dump(), R"({"id":"c1"})");
}

TEST(SessionJson, ErrorsFromTextCarryThePositionAndFromValuesNone) {
  // Lines and columns count from 1, and the column is that of the last character read: in the
  // second line, behind two blanks, the 5 is the ninth character.
  EXPECT_EQ(error_of(parse_session_json("{\n  \"id\": 5\n}")),
            "invalid type: integer `5`, expected a string at line 2 column 9");
  // A missing key is noticed only at the closing brace, here the eleventh character, so the
  // position points there.
  EXPECT_EQ(error_of(parse_session_json(R"({"id": "a"})")), "missing field `working_dir` at line 1 column 11");
  EXPECT_EQ(error_of(parse_session_json("[1]")), "invalid length 1, expected struct Session with 27 elements at line 1 column 3");
  EXPECT_EQ(error_of(session_from_json_value(ordered_json::parse(R"({"id": 5})"))),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_of(parse_session_json("5")), "invalid type: integer `5`, expected struct Session at line 1 column 1");
  EXPECT_EQ(error_of(session_from_json_value(ordered_json("text"))),
            R"(invalid type: string "text", expected struct Session)");
  EXPECT_EQ(error_of(parse_session_json("null")), "invalid type: null, expected struct Session at line 1 column 4");
}

TEST(SessionJson, TextMustHoldExactlyOneValue) {
  const auto text = object_text(kRequired);
  // The four characters that JSON allows as white space may surround the record; anything else
  // behind it is refused, be it a second value or a single letter.
  EXPECT_TRUE(parse_session_json(" \t\r\n" + text + "\n \t\r\n"));
  EXPECT_EQ(without_position(error_of(parse_session_json(text + " {}"))), "trailing characters");
  EXPECT_EQ(without_position(error_of(parse_session_json(text + "x"))), "trailing characters");
  EXPECT_EQ(without_position(error_of(parse_session_json(""))), "EOF while parsing a value");
}

// --- the array form ----------------------------------------------------------------------------

namespace {

// The first `count` values of a record in the array form; null wherever the field allows it.
std::string array_text(std::size_t count) {
  // The index in this list is the position of the field: 15 is message_count, 19 zelvo_mode and 26
  // container. The 28th value is one more than a record has, and count must not go beyond it.
  const std::string_view values[] = {R"("a")", R"("/w")", R"("n")", "false", R"("user")",
                                     R"("2025-01-02T03:04:05Z")", R"("2025-01-02T03:04:05Z")", "{}", "{}", "{}",
                                     "null", "null", "null", "null", "null", "4", "null", "null", "null",
                                     R"("chat")", "null", "null", "null", "null", "null", "{}", "null", R"("extra")"};
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += values[i];
  }
  return out + "]";
}

}  // namespace

TEST(SessionJson, ArrayFormNeedsEveryPositionWithoutADefault) {
  // Nineteen values end with model_config at index 18. The mode would be next, so it takes its
  // default Auto here, while the full array of 27 sets it to Chat.
  auto nineteen = parse_session_json(array_text(19));
  ASSERT_THAT(nineteen, HasValue());
  EXPECT_EQ(nineteen->id, "a");
  EXPECT_EQ(nineteen->message_count, 4u);
  EXPECT_EQ(nineteen->zelvo_mode, zelvo::config::ZelvoMode::Auto);
  auto all = parse_session_json(array_text(27));
  ASSERT_THAT(all, HasValue());
  EXPECT_EQ(all->zelvo_mode, zelvo::config::ZelvoMode::Chat);

  // The length in the message is the first position that could not be filled, which may lie beyond
  // the values given. With three values, positions 3 and 4 take their defaults and created_at at 5
  // cannot, so 5 is reported. With eight, the two usages take defaults and accumulated_cost at 10
  // is reported: up to model_config even a field that may be null has to be present.
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "invalid length 0, expected struct Session with 27 elements"},
      {3, "invalid length 5, expected struct Session with 27 elements"},
      {5, "invalid length 5, expected struct Session with 27 elements"},
      {8, "invalid length 10, expected struct Session with 27 elements"},
      {15, "invalid length 15, expected struct Session with 27 elements"},
      {17, "invalid length 17, expected struct Session with 27 elements"},
      {18, "invalid length 18, expected struct Session with 27 elements"},
      {28, "trailing characters"},
  };
  for (const auto& [count, message] : cases) {
    EXPECT_EQ(read_text(array_text(count)), message) << count;
    // The two readers word a surplus element differently, so the value reader is checked for this
    // count after the loop.
    if (count != 28) {
      EXPECT_EQ(read_value(array_text(count)), message) << count;
    }
  }
  EXPECT_EQ(read_value(array_text(28)), "invalid length 28, expected fewer elements in array");
  // Elements are read by the same rules as the keys: null only where the field allows it.
  const std::tuple<std::size_t, std::string_view, std::string_view> elements[] = {
      {0, "1", "invalid type: integer `1`, expected a string"},
      {3, "null", "invalid type: null, expected a boolean"},
      {4, "null", "expected value"},
      {7, "null", "invalid type: null, expected struct ExtensionData"},
      {15, "-1", "invalid value: integer `-1`, expected u64"},
      {13, R"({"k": 1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [position, value, message] : elements) {
    // Nineteen is the shortest array that reads, so the element replaced below is the only thing
    // that can fail.
    auto values = ordered_json::parse(array_text(19));
    values[position] = ordered_json::parse(value);
    EXPECT_EQ(read_text(values.dump()), message) << position;
  }
}

// --- writing -----------------------------------------------------------------------------------

TEST(SessionJson, EveryKeyIsWrittenInDeclarationOrder) {
  // Empty optional fields are written as null and not left out, so a record shows the same 27 keys
  // whatever it holds.
  const auto minimal = serialize_session(minimal_session(), SessionStyle::CompactJson);
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal,
            R"({"id":"20250314_1","working_dir":"/home/ana/demo","name":"Fix the build","user_set_name":false,)"
            R"("session_type":"user","created_at":"2025-03-14T09:30:00Z","updated_at":"2025-03-14T10:00:00Z",)"
            R"("extension_data":{},)"
            R"("usage":{"input_tokens":null,"output_tokens":null,"total_tokens":null,"cache_read_input_tokens":null,)"
            R"("cache_write_input_tokens":null},)"
            R"("accumulated_usage":{"input_tokens":null,"output_tokens":null,"total_tokens":null,)"
            R"("cache_read_input_tokens":null,"cache_write_input_tokens":null},)"
            R"("accumulated_cost":null,"schedule_id":null,"recipe":null,"user_recipe_values":null,)"
            R"("conversation":null,"message_count":0,"last_message_at":null,"provider_name":null,)"
            R"("model_config":null,"zelvo_mode":"auto","archived_at":null,"project_id":null,)"
            R"("parent_session_id":null,"last_message_snippet":null,"system_prompt_override":null,)"
            R"("system_prompt_extras":{},"container":null})");
  // The full record is checked as well, so the order of keys does not depend on which fields have
  // a value.
  for (const auto& s : {minimal_session(), full_session()}) {
    auto compact = ordered_json::parse(serialize_session(s, SessionStyle::CompactJson).value());
    EXPECT_EQ(top_level_keys(compact), expected_keys());
    auto indented = ordered_json::parse(serialize_session(s, SessionStyle::IndentedJson).value());
    EXPECT_EQ(indented, compact);
  }
}

TEST(SessionJson, DateTimesAreWrittenInUtcWithTheShortestExactFraction) {
  // The fraction has no digits, three, six or nine, whichever is the shortest that loses nothing.
  // A quarter of a second is therefore .250 and not .25, 1'000 nanoseconds need six digits and a
  // single one needs nine.
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      {0, "2025-03-14T09:30:00Z"},
      {250'000'000, "2025-03-14T09:30:00.250Z"},
      {5'000'000, "2025-03-14T09:30:00.005Z"},
      {1'000, "2025-03-14T09:30:00.000001Z"},
      {1, "2025-03-14T09:30:00.000000001Z"},
      {123'456'789, "2025-03-14T09:30:00.123456789Z"},
  };
  for (const auto& [nanos, text] : cases) {
    Session s = minimal_session();
    s.created_at.nanos = nanos;
    auto written = ordered_json::parse(serialize_session(s, SessionStyle::CompactJson).value());
    EXPECT_EQ(written["created_at"], text) << nanos;
    auto back = parse_session_json(written.dump());
    ASSERT_THAT(back, HasValue());
    EXPECT_EQ(back->created_at, s.created_at) << nanos;
  }
}

// A session exported with times at either end of the four-digit years, with zones of both signs,
// imports with the same times; so does one whose times carry the signed years that such times
// were once written with.
TEST(SessionJson, TimesAtTheEndsOfTheRangeSurviveExportAndImport) {
  // These texts have four-digit years, but some of the instants do not when expressed in UTC. The
  // start of year 0 at +01:00 is 23:00 on the last day of the year before, and 23:30 at -01:00 at
  // the end of 9999 is half past midnight in the year 10000.
  const char* const edges[] = {
      "0000-01-01T00:00:00Z",          "0000-01-01T00:00:00+01:00",           "0000-01-01T00:00:00.5+23:59",
      "0000-01-01T00:00:00-23:59",     "9999-12-31T23:59:59.999999999Z",      "9999-12-31T23:30:00-01:00",
      "9999-12-31T23:59:59-23:59",     "9999-12-31T23:59:59.000000001+23:59",
  };
  for (const char* edge : edges) {
    auto time = zelvo_common::parse_rfc3339(edge);
    ASSERT_TRUE(time) << edge;
    Session s = minimal_session();
    // The same time goes into two required and two optional fields, so both ways of reading and
    // writing a date are covered.
    s.created_at = *time;
    s.updated_at = *time;
    s.last_message_at = *time;
    s.archived_at = *time;
    auto written = serialize_session(s, SessionStyle::CompactJson);
    ASSERT_THAT(written, HasValue());
    auto back = parse_session_json(*written);
    ASSERT_THAT(back, HasValue()) << *written;
    EXPECT_EQ(back->created_at, *time) << edge;
    EXPECT_EQ(back->updated_at, *time) << edge;
    EXPECT_EQ(back->last_message_at, *time) << edge;
    EXPECT_EQ(back->archived_at, *time) << edge;
  }
  // A written record serves as the frame, and only the two times are exchanged for signed years.
  // The first is an hour before year 0 and the second half an hour into the year 10000, the
  // instants that the two comparisons below spell with an offset.
  auto old = ordered_json::parse(serialize_session(minimal_session(), SessionStyle::CompactJson).value());
  old["created_at"] = "-0001-12-31T23:00:00Z";
  old["updated_at"] = "+10000-01-01T00:30:00Z";
  auto back = parse_session_json(old.dump());
  ASSERT_THAT(back, HasValue());
  EXPECT_EQ(back->created_at, *zelvo_common::parse_rfc3339("0000-01-01T00:00:00+01:00"));
  EXPECT_EQ(back->updated_at, *zelvo_common::parse_rfc3339("9999-12-31T23:30:00-01:00"));
}

TEST(SessionJson, CostIsAShortestNumberKeepingAFractionAndNullWhenNotFinite) {
  // A finite cost is written with the fewest digits that read back as the same double: 0.1 needs
  // one, 0.30000000000000004 needs all of its digits. A whole number keeps ".0" and so remains
  // floating point. JSON has no form for infinities and NaN, so they become null.
  const std::pair<double, std::string_view> cases[] = {
      {2.0, "2.0"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e300, "1e300"},
      {-0.5, "-0.5"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [cost, text] : cases) {
    Session s = minimal_session();
    s.accumulated_cost = cost;
    for (auto style : {SessionStyle::CompactJson, SessionStyle::IndentedJson}) {
      auto written = serialize_session(s, style).value();
      const std::string sep = style == SessionStyle::CompactJson ? ":" : ": ";
      // The comma is part of the search so that the number has to end there; otherwise 0.1 would
      // also be found in a longer number such as 0.10000000000000001.
      EXPECT_NE(written.find("\"accumulated_cost\"" + sep + std::string(text) + ","), std::string::npos)
          << cost << "\n" << written;
    }
    auto back = parse_session_json(serialize_session(s, SessionStyle::CompactJson).value());
    ASSERT_THAT(back, HasValue());
    // A cost that is not finite was written as null and comes back as no cost at all, so it cannot
    // be compared for equality; NaN would not even equal itself.
    if (std::isfinite(cost)) {
      EXPECT_EQ(back->accumulated_cost, cost);
    } else {
      EXPECT_FALSE(back->accumulated_cost);
    }
  }
  Session s = minimal_session();
  s.accumulated_cost = 2.0;
  EXPECT_NE(serialize_session(s, SessionStyle::Yaml).value().find("\naccumulated_cost: 2.0\n"), std::string::npos);
  s.accumulated_cost = std::numeric_limits<double>::quiet_NaN();
  // YAML shows the missing number as a tilde. The line break in front of the key makes sure that
  // it is a key of the record itself and not an indented one.
  EXPECT_NE(serialize_session(s, SessionStyle::Yaml).value().find("\naccumulated_cost: ~\n"), std::string::npos);
}

TEST(SessionJson, IndentedStyleOpensOnItsOwnLineAndIndentsByTwo) {
  auto text = serialize_session(minimal_session(), SessionStyle::IndentedJson).value();
  // Searching backwards from position 0 can match only at the very start, so this is a test for a
  // prefix.
  EXPECT_EQ(text.rfind("{\n  \"id\": \"20250314_1\",\n  \"working_dir\": \"/home/ana/demo\",\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n  \"extension_data\": {},\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"usage\": {\n    \"input_tokens\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"system_prompt_extras\": {},\n  \"container\": null\n}"), std::string::npos);
  auto compact = serialize_session(minimal_session(), SessionStyle::CompactJson).value();
  // No white space outside the texts: the same as the most compact dump of the same value.
  EXPECT_EQ(ordered_json::parse(compact).dump(), compact);
}

TEST(SessionJson, WorkingDirectoryThatIsNotUtf8FailsTheWholeWrite) {
  Session s = full_session();
  // The bytes FF and FE cannot occur in UTF-8. The writer does not replace them but gives up on
  // the record in each style, so no output names a directory other than the real one.
  s.working_dir = std::filesystem::path("/home/ana/\xFF\xFEproj");
  for (auto style : {SessionStyle::IndentedJson, SessionStyle::CompactJson, SessionStyle::Yaml}) {
    auto r = serialize_session(s, style);
    ASSERT_THAT(r, ErrorIs("path contains invalid UTF-8 characters"));
  }
  // C3 A9 is a valid two-byte character, so a path beyond ASCII is accepted; only malformed bytes
  // are refused.
  s.working_dir = "/home/ana/caf\xC3\xA9";
  EXPECT_TRUE(serialize_session(s, SessionStyle::Yaml));
}

// --- round trips -------------------------------------------------------------------------------

namespace {

std::expected<Session, std::string> read_yaml(std::string_view text) {
  // Reading takes two steps, from text to a tree and from the tree to the record. A failure of the
  // first is passed on as it is, so the caller sees one kind of error for both.
  auto doc = zelvo_common::parse_yaml(text);
  if (!doc) return std::unexpected(doc.error());
  return zelvo_common::read_from_yaml(*doc, read_session);
}

}  // namespace

TEST(SessionJson, RecordsRoundTripInEveryStyle) {
  for (const auto& s : {minimal_session(), full_session()}) {
    for (auto style : {SessionStyle::IndentedJson, SessionStyle::CompactJson}) {
      auto text = serialize_session(s, style);
      ASSERT_THAT(text, HasValue());
      auto back = parse_session_json(*text);
      // The streamed text is evaluated only if the assertion fails, so the error is not asked of a
      // result that holds a record. The YAML check below relies on this too.
      ASSERT_TRUE(back) << back.error() << "\n" << *text;
      EXPECT_EQ(*back, s) << *text;
      // The text just written is also read by way of a parsed value, so both readers have to
      // rebuild the same record from each JSON style.
      auto from_value = session_from_json_value(ordered_json::parse(*text));
      ASSERT_THAT(from_value, HasValue());
      EXPECT_EQ(*from_value, s);
    }
    auto yaml = serialize_session(s, SessionStyle::Yaml);
    ASSERT_THAT(yaml, HasValue());
    auto doc = zelvo_common::parse_yaml(*yaml);
    ASSERT_THAT(doc, HasValue());
    // The keys are taken from the parsed tree, which shows that YAML has the same fields in the
    // same order as JSON.
    std::vector<std::string> keys;
    for (const auto& e : doc->as_mapping()) keys.push_back(e.key.as_string());
    EXPECT_EQ(keys, expected_keys());
    auto back = read_yaml(*yaml);
    ASSERT_TRUE(back) << back.error() << "\n" << *yaml;
    EXPECT_EQ(*back, s) << *yaml;
  }
}

TEST(SessionJson, ModelSettingsDropTheContextLimitOnTheWayOut) {
  Session s = full_session();
  s.model_config->context_limit = 200'000;
  auto back = parse_session_json(serialize_session(s, SessionStyle::CompactJson).value());
  ASSERT_THAT(back, HasValue());
  EXPECT_FALSE(back->model_config->context_limit);
  // Putting the limit back makes the two records equal, which proves that it is the only thing
  // lost. This is why full_session leaves it unset: its round trip could not succeed otherwise.
  back->model_config->context_limit = 200'000;
  EXPECT_EQ(*back, s);
}

// --- hostile input -----------------------------------------------------------------------------

TEST(SessionJson, EveryPrefixOfARecordFailsCleanly) {
  const auto text = serialize_session(full_session(), SessionStyle::IndentedJson).value();
  // The loop stops one short of the full length. The last character is the closing brace, so even
  // the longest prefix is incomplete; the whole text is checked after the loop.
  for (std::size_t n = 0; n < text.size(); ++n) {
    auto r = parse_session_json(std::string_view(text).substr(0, n));
    ASSERT_FALSE(r) << n;
    // The position must be present for each length, the empty text at 0 included.
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << n << ": " << r.error();
  }
  EXPECT_TRUE(parse_session_json(text));
}

TEST(SessionJson, NestingDeeperThan128LevelsIsRefused) {
  // The record's own object is the first level.
  auto nested = [](std::size_t levels) {
    // The record and the extension_data object take up two levels, so 128 levels mean 126
    // brackets. The argument must be at least 2, because the unsigned subtraction would wrap
    // around below that.
    return required_with("extension_data",
                         "{\"deep.v0\": " + std::string(levels - 2, '[') + std::string(levels - 2, ']') + "}");
  };
  EXPECT_TRUE(parse_session_json(nested(128)));
  EXPECT_EQ(without_position(error_of(parse_session_json(nested(129)))), "recursion limit exceeded");
  // The brackets are never closed, yet the error is the depth and not the end of input: reading
  // stops at the limit and does not descend further.
  EXPECT_EQ(without_position(error_of(parse_session_json(std::string(100'000, '[')))), "recursion limit exceeded");
  // Places the deep value inside the content of a message, so the limit has to hold there as well
  // and not only for values of the record itself.
  const std::string deep_message = "[{\"id\":\"m\",\"role\":\"user\",\"created\":1,\"content\":" +
                                   std::string(200, '[') + std::string(200, ']') + "}]";
  EXPECT_EQ(without_position(error_of(parse_session_json(required_with("conversation", deep_message)))),
            "recursion limit exceeded");
}

TEST(SessionJson, AWrongValueAtAnyKeyIsAnErrorNeverACrash) {
  const auto base = ordered_json::parse(serialize_session(full_session(), SessionStyle::CompactJson).value());
  // The unchanged record has to read, or the failures counted below would say nothing about the
  // value put in.
  ASSERT_TRUE(session_from_json_value(base));
  // Not each of these is wrong for each key: true suits user_set_name and null suits the optional
  // fields. The last number is one more than the largest unsigned 64-bit integer, and the JSON
  // library holds it as floating point.
  const std::string_view wrong[] = {"[[]]", "true", "-1", "1.5", R"("x")", "{}", "[]", "null",
                                    R"({"a": {"b": [null]}})", "18446744073709551616"};
  std::vector<std::string_view> keys(std::begin(kKeys), std::end(kKeys));
  keys.push_back("description");
  for (auto key : keys) {
    for (auto value : wrong) {
      auto doc = base;
      // The record already has a name, and with both keys present the duplicate would be reported
      // in place of the value under test.
      if (key == "description") doc.erase("name");
      doc[std::string(key)] = ordered_json::parse(value);
      // The text is made from the very value that the other reader gets, so a difference in the
      // outcome can only come from the readers.
      const auto text = doc.dump();
      auto from_text = parse_session_json(text);
      auto from_value = session_from_json_value(doc);
      // Whatever happens, both readers agree on success, and what reads writes back the same.
      EXPECT_EQ(from_text.has_value(), from_value.has_value()) << key << ": " << value;
      if (from_text) {
        // What was read is written and read once more, so an accepted value that the writer cannot
        // reproduce would be caught here.
        auto again = parse_session_json(serialize_session(*from_text, SessionStyle::CompactJson).value());
        ASSERT_TRUE(again) << key << ": " << value;
        EXPECT_EQ(*again, *from_text) << key << ": " << value;
      }
      // No field takes a nested empty list, and only the name flag takes a boolean.
      if (value == "[[]]" || (value == "true" && key != "user_set_name")) {
        EXPECT_FALSE(from_text) << key << ": " << value;
        EXPECT_FALSE(from_value) << key << ": " << value;
      }
    }
  }
}

TEST(SessionJson, ListingIsOneCompactArrayInOrder) {
  const Session first = minimal_session();
  Session second = full_session();
  second.id = "20250314_2";
  const std::vector<Session> sessions = {first, second};
  auto text = serialize_session_list(sessions);
  ASSERT_THAT(text, HasValue());
  // The list is exactly the single compact records joined by commas, without blanks, so a change
  // of the compact style reaches both forms.
  EXPECT_EQ(*text, "[" + serialize_session(first, SessionStyle::CompactJson).value() + "," +
                       serialize_session(second, SessionStyle::CompactJson).value() + "]");
  EXPECT_EQ(serialize_session_list({}).value(), "[]");
  // The byte C0 cannot occur in UTF-8. One record that cannot be written fails the entire list,
  // and the good one before it is not returned.
  second.working_dir = std::filesystem::path("/\xC0");
  EXPECT_EQ(serialize_session_list(std::vector<Session>{first, second}).error(),
            "path contains invalid UTF-8 characters");
}
