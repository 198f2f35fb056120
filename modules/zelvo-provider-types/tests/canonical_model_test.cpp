/*
 * Checks how canonical model records are read from JSON, written back and gathered in a registry.
 * Most reading tests pass their text through read_ok or read_error and then compare members or
 * error texts, in places down to the column, so a change in the reader's wording shows up here.
 * The registry tests build their records directly, without JSON. The tests share only the sample
 * record and the two helpers and keep no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "testing/expected_matchers.hpp"
#include "zelvo-provider-types/canonical_model.hpp"

using namespace zelvo_provider_types;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;

namespace {

// The adjacent raw strings join into one line of JSON. The single tier gives only its threshold
// and input price, which covers a tier with absent prices too.
constexpr const char* kOpus =
    R"({"id": "anthropic/claude-opus-4.6", "name": "Claude Opus 4.6", "family": "claude-opus", "attachment": true,)"
    R"( "reasoning": true, "reasoning_efforts": ["low", "medium", "high", "max"], "thinking_mode": "adaptive",)"
    R"( "tool_call": true, "temperature": true, "knowledge": "2025-05-31", "release_date": "2026-02-04",)"
    R"( "last_updated": "2026-03-13", "modalities": {"input": ["text", "image", "pdf"], "output": ["text"]},)"
    R"( "open_weights": false, "cost": {"input": 5.0, "output": 25.0, "cache_read": 0.5, "cache_write": 6.25,)"
    R"( "tiers": [{"above_input_tokens": 200000, "input": 10.0}]}, "limit": {"context": 1000000, "output": 128000}})";

// Uses EXPECT because ASSERT needs a function that returns void. After a failed read the caller
// gets a default record and its own checks still run.
CanonicalModel read_ok(const std::string& text) {
  auto m = canonical_model_from_json(text);
  EXPECT_TRUE(m) << text << ": " << (m ? "" : m.error());
  return m ? *m : CanonicalModel{};
}

// The counterpart of read_ok: an unexpected success is reported and gives an empty text, which
// then fails the caller's comparison as well.
std::string read_error(const std::string& text) {
  auto m = canonical_model_from_json(text);
  EXPECT_FALSE(m) << text;
  return m ? std::string() : m.error();
}

}  // namespace

TEST(CanonicalModel, ReadsAFullRecordAndWritesItBackUnchanged) {
  auto m = read_ok(kOpus);
  EXPECT_EQ(m.id, "anthropic/claude-opus-4.6");
  EXPECT_EQ(m.family, "claude-opus");
  EXPECT_EQ(m.reasoning_efforts, (std::vector<std::string>{"low", "medium", "high", "max"}));
  EXPECT_EQ(m.thinking_mode, ThinkingMode::Adaptive);
  EXPECT_EQ(m.modalities.input, (std::vector<Modality>{Modality::Text, Modality::Image, Modality::Pdf}));
  EXPECT_EQ(m.cost.cache_write, 6.25);
  ASSERT_EQ(m.cost.tiers.size(), 1u);
  EXPECT_EQ(m.cost.tiers[0].above_input_tokens, 200000u);
  EXPECT_EQ(m.cost.tiers[0].input, 10.0);
  // A price the tier does not name stays absent; it is not read as 0.
  EXPECT_FALSE(m.cost.tiers[0].output);
  EXPECT_EQ(m.limit.context, 1000000u);
  EXPECT_EQ(m.limit.output, 128000u);
  // Ordered JSON objects compare their members in sequence, so this also fixes the order in which
  // members are written.
  EXPECT_EQ(canonical_model_to_json(m), nlohmann::ordered_json::parse(kOpus));
}

TEST(CanonicalModel, AbsentMembersTakeTheirDefaults) {
  auto m = read_ok(R"({"id": "a/b", "name": "B"})");
  EXPECT_FALSE(m.tool_call);
  EXPECT_FALSE(m.temperature.has_value());  // absent, not false
  EXPECT_FALSE(m.reasoning.has_value());
  EXPECT_FALSE(m.thinking_mode.has_value());
  EXPECT_TRUE(m.modalities.input.empty());
  EXPECT_TRUE(m.modalities.output.empty());
  EXPECT_EQ(m.cost, Pricing{});
  // Without a `limit` the context is 0, but a `limit` that is given must name its context, as
  // RefusesMalformedRecords shows.
  EXPECT_EQ(m.limit.context, 0u);
  EXPECT_FALSE(m.limit.output.has_value());

  // Null means absent for optional members; an empty list is not absent.
  m = read_ok(R"({"id": "a/b", "name": "B", "family": null, "temperature": null, "thinking_mode": null,)"
              R"( "reasoning_efforts": [], "cost": {}, "limit": {"context": 5}, "unknown": {"x": [1]}})");
  // The text also holds a member the record does not know, with a nested list inside; it is passed
  // over without an error.
  EXPECT_FALSE(m.family);
  EXPECT_FALSE(m.temperature);
  EXPECT_FALSE(m.thinking_mode);
  EXPECT_EQ(m.reasoning_efforts, std::vector<std::string>{});
  EXPECT_EQ(m.limit.context, 5u);
  EXPECT_FALSE(m.limit.output);
}

TEST(CanonicalModel, VariantsAcceptTheirNamesOnly) {
  // A variant may be written as a plain string or as an object whose single member is the
  // variant's name with the value null.
  EXPECT_EQ(read_ok(R"({"id": "a/b", "name": "B", "thinking_mode": {"always_on_adaptive": null}})").thinking_mode,
            ThinkingMode::AlwaysOnAdaptive);
  EXPECT_EQ(read_ok(R"({"id": "a/b", "name": "B", "thinking_mode": "enabled"})").thinking_mode, ThinkingMode::Enabled);
  // The column is that of the bad string's closing quote: "sometimes" with its quotes fills
  // columns 45 to 55.
  EXPECT_EQ(read_error(R"({"id": "a/b", "name": "B", "thinking_mode": "sometimes"})"),
            "unknown variant `sometimes`, expected one of `enabled`, `adaptive`, `always_on_adaptive` at line 1 "
            "column 55");
  // A list keeps its repeats and its order; it is not treated as a set.
  EXPECT_EQ(read_ok(R"({"id": "a/b", "name": "B", "modalities": {"input": ["pdf", "pdf", "video"]}})").modalities.input,
            (std::vector<Modality>{Modality::Pdf, Modality::Pdf, Modality::Video}));
  // The position is that of the bad element, not of the list: "3d" with its quotes ends at column
  // 64.
  EXPECT_EQ(read_error(R"({"id": "a/b", "name": "B", "modalities": {"input": ["text", "3d"]}})"),
            "unknown variant `3d`, expected one of `text`, `image`, `audio`, `video`, `pdf` at line 1 column 64");
}

TEST(CanonicalModel, RefusesMalformedRecords) {
  struct Case {
    const char* json;
    // Only the start of the message is compared, so the position that follows it is left open in
    // these cases.
    const char* error_start;
  };
  // Null is refused for members that have a default but are not optional: leaving `cost` out gives
  // an empty Pricing, while writing null fails. A repeated known member is an error both at the
  // top level and inside a nested object, and a record written as a list of its values is not
  // accepted.
  const Case cases[] = {
      {R"({"name": "B"})", "missing field `id`"},
      {R"({"id": "a/b"})", "missing field `name`"},
      {R"({"id": "a/b", "name": "B", "name": "C"})", "duplicate field `name`"},
      {R"({"id": "a/b", "name": "B", "cost": null})", "invalid type: null, expected struct Pricing"},
      {R"({"id": "a/b", "name": "B", "limit": null})", "invalid type: null, expected struct Limit"},
      {R"({"id": "a/b", "name": "B", "modalities": null})", "invalid type: null, expected struct Modalities"},
      {R"({"id": "a/b", "name": "B", "tool_call": null})", "invalid type: null, expected a boolean"},
      {R"({"id": "a/b", "name": "B", "attachment": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"id": "a/b", "name": "B", "limit": {"output": 5}})", "missing field `context`"},
      {R"({"id": "a/b", "name": "B", "limit": {"context": -1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"id": "a/b", "name": "B", "limit": {"context": 12.5}})", "invalid type: floating point `12.5`, expected u64"},
      {R"({"id": "a/b", "name": "B", "cost": {"tiers": [{"input": 1}]}})", "missing field `above_input_tokens`"},
      {R"({"id": "a/b", "name": "B", "cost": {"tiers": null}})", "invalid type: null, expected a sequence"},
      {R"({"id": "a/b", "name": "B", "modalities": {"input": "text"}})", "invalid type: string \"text\", expected a sequence"},
      {R"({"id": "a/b", "name": "B", "modalities": {"input": ["text"], "input": []}})", "duplicate field `input`"},
      {R"(["a/b", "B"])", "invalid type: sequence, expected struct CanonicalModel"},
  };
  for (const auto& c : cases) {
    auto error = read_error(c.json);
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.json << " gave: " << error;
  }
}

TEST(CanonicalModel, IntegerPricesReadAsFloatingPoint) {
  auto m = read_ok(R"({"id": "a/b", "name": "B", "cost": {"input": 3, "output": 15}})");
  EXPECT_EQ(m.cost.input, 3.0);
  // The dumped text is compared because a JSON number 3 equals 3.0; only the text shows that the
  // price is written as floating point.
  EXPECT_EQ(canonical_model_to_json(m)["cost"].dump(), R"({"input":3.0,"output":15.0})");
}

TEST(CanonicalModel, OneBadRecordFailsTheWholeList) {
  auto list = canonical_models_from_json(R"([{"id": "a/b", "name": "B"}, {"id": "a/c", "name": "C"}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  // The first record is good and the second lacks its name; the result is an error and not a list
  // of one.
  auto bad = canonical_models_from_json(R"([{"id": "a/b", "name": "B"}, {"id": "a/c"}])");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("missing field `name`")) << bad.error();
}

TEST(CanonicalModelRegistry, KeysSplitAtTheFirstSlash) {
  // The first id contains two slashes: it splits into provider "openrouter" and model
  // "z-ai/glm-4.7", and the second slash stays in the model name.
  auto registry = CanonicalModelRegistry::build({{.id = "openrouter/z-ai/glm-4.7", .name = "GLM"},
                                                 {.id = "anthropic/claude-opus-4.6", .name = "Opus"}});
  ASSERT_THAT(registry, HasValue());
  EXPECT_EQ(registry->size(), 2u);
  const auto* glm = registry->find("openrouter", "z-ai/glm-4.7");
  ASSERT_NE(glm, nullptr);
  EXPECT_EQ(glm->name, "GLM");
  // This lookup would succeed if ids were split at the last slash.
  EXPECT_EQ(registry->find("openrouter/z-ai", "glm-4.7"), nullptr);
  EXPECT_EQ(registry->find("Anthropic", "claude-opus-4.6"), nullptr);  // exact comparison
  // Provider and model are kept apart: moving text across the split finds nothing.
  EXPECT_EQ(registry->find("anthropic/claude", "-opus-4.6"), nullptr);

  std::size_t visited = 0;
  for (const auto& [key, record] : *registry) {
    // Joining the two key parts with a slash gives the id back, so the split loses nothing.
    EXPECT_EQ(key.provider + "/" + key.model, record.id);
    ++visited;
  }
  // Without this count the loop's check would also pass on an iteration that visits nothing.
  EXPECT_EQ(visited, 2u);
}

TEST(CanonicalModelRegistry, RefusesRepeatedAndSlashlessIds) {
  // The repeated ids are not neighbours: "a/c" stands between them, so comparing adjacent records
  // would miss the repeat.
  auto dup = CanonicalModelRegistry::build({{.id = "a/b", .name = "1"}, {.id = "a/c", .name = "2"}, {.id = "a/b", .name = "3"}});
  ASSERT_THAT(dup, ErrorIs("duplicate canonical model id: a/b"));
  // One id without a slash fails the whole build, although the record before it is valid, and the
  // error names the bad id.
  auto invalid = CanonicalModelRegistry::build({{.id = "a/b", .name = "1"}, {.id = "gpt-4o", .name = "2"}});
  ASSERT_THAT(invalid, ErrorIs("invalid canonical model id: gpt-4o"));
}

// The first bad value in document order is reported, before a bad value of a member declared
// earlier that stands later, and before any missing member.
TEST(CanonicalModel, FirstBadValueInDocumentOrderWins) {
  // In the second case `cost` fails at column 10 before `id` is reached, although `id` is bad too.
  // In the fourth, the missing `context` is reported at column 23, the brace that closes `limit`,
  // because only there is it certain that the member will not come; that is still ahead of the bad
  // `name` and the missing `id`.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"cost": 1, "id": 5})", "invalid type: integer `1`, expected struct Pricing at line 1 column 10"},
      {R"({"id": "a/b", "name": "B", "limit": {"output": "x", "context": -1}})",
       R"(invalid type: string "x", expected u64 at line 1 column 50)"},
      {R"({"limit": {"output": 1}, "name": 1})", "missing field `context` at line 1 column 23"},
      {R"({"id": "a/b", "name": "B", "cost": {"tiers": [{"input": "x"}]}})",
       R"(invalid type: string "x", expected f64 at line 1 column 59)"},
  };
  // Here the whole message must match, position included, since the position shows which value was
  // reported.
  for (const auto& [json, error] : cases) EXPECT_EQ(read_error(json), error) << json;
}

// Written and read back: the same record.
TEST(CanonicalModel, WrittenRecordsReadBackEqual) {
  CanonicalModel full = read_ok(kOpus);
  // Adds a tier with threshold 0 and a single price, so that a zero which was set and prices which
  // were not both have to survive the round trip.
  full.cost.tiers.push_back({.above_input_tokens = 0, .cache_write = 1.25});
  // Removes an optional number from an otherwise full record; it must come back absent and not as
  // 0.
  full.limit.output.reset();
  // The three records are a minimal one, the altered full one, and one with empty texts and an
  // empty list. The empty id reads back because the slash rule is applied when a registry is
  // built, not when a record is read.
  const CanonicalModel cases[] = {{.id = "a/b", .name = "B"}, full,
                                  {.id = "", .name = "", .reasoning_efforts = std::vector<std::string>{}, .tool_call = true,
                                   .modalities = {{Modality::Audio}, {Modality::Video, Modality::Image}}}};
  for (const auto& m : cases) {
    const auto written = canonical_model_to_json(m);
    SCOPED_TRACE(written.dump());
    // The two checks take different ways back, through text and straight from the JSON value in
    // memory. Each comparison also demands that the read succeeded, as an error does not equal a
    // record.
    EXPECT_EQ(canonical_model_from_json(written.dump()), m);
    EXPECT_EQ(zelvo_common::read_from_value(written, read_canonical_model), m);
  }
}
