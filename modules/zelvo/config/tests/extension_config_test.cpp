/*
 * Pins down how extension configurations are read from JSON values, JSON text and YAML, and how
 * they are written back. Tables pair an input with the record or the exact error it must give, and
 * loops pass the rows through the small readers at the top. Entry tests add the `enabled` flag
 * around the same configuration and go through YAML nodes. The record built by full_http is shared
 * by the round-trip, sequence and hostile-input tests. One test hangs its own sink on a logger
 * obtained by name, and takes it off again when it is done.
 */
#include <gtest/gtest.h>

#include <set>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "testing/common/hostile_inputs.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo-common/yaml_writer.hpp"
#include "zelvo/config/extension_config.hpp"
#include "zelvo/config/extension_entry.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/config/log.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/config/tests/section_test_support.hpp"

using namespace zelvo::config;
using zelvo::config::test_support::expect_read;
using nlohmann::ordered_json;
using zelvo_common::to_compact_json;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;

namespace {

// The text must be well-formed JSON, since ordered_json::parse throws on anything else instead of
// returning an error. Errors that come back are those of from_json_value and carry no line or
// column. Repeated keys can't be tested through here, because the parsed object holds a key once;
// those tests call from_json_text.
std::expected<ExtensionConfig, std::string> from_json(std::string_view text) {
  return ExtensionConfig::from_json_value(ordered_json::parse(text));
}

// A syntax error gets the prefix "yaml: ", so a malformed table row can't pass for one of the
// reader's own messages.
std::expected<ExtensionEntry, std::string> entry_from_yaml(std::string_view text) {
  auto doc = zelvo_common::parse_yaml(text);
  if (!doc) return std::unexpected("yaml: " + doc.error());
  return read_extension_entry(*doc);
}

// All 13 fields are given a value that differs from the default. SequenceForm depends on this,
// because members left out of the written form would shift the ones after them. The name in envs
// must not be a reserved one, or reading would drop it and the record would no longer compare
// equal.
ExtensionConfig::StreamableHttp full_http() {
  ExtensionConfig::StreamableHttp h;
  h.name = "remote";
  h.description = "a server";
  h.uri = "https://example.test/mcp";
  h.envs = {{"API_BASE", "x"}};
  h.env_keys = {"TOKEN"};
  h.headers = {{"Authorization", "Bearer t"}, {"X-A", "1"}};
  h.timeout = 30;
  h.socket = "/run/s.sock";
  h.client_id = "cid";
  h.client_secret_key = "secret";
  h.scopes = {"read", "write"};
  h.bundled = false;
  h.available_tools = {"a", "b"};
  return h;
}

}  // namespace

// Each kind written with every field set and with everything left at its default: the written
// members and their order are the stored form, and the text reads back to the same record.
TEST(ExtensionConfig, WrittenFormRoundTrips) {
  // These three initialisers go by position, so their values follow the declaration order of the
  // fields. Swapping two neighbouring fields of the same type would still compile and put the
  // values in the wrong members.
  ExtensionConfig::Stdio stdio_full{"dev", "d", "npx", {"-y", "srv"}, {{"K", "v"}}, {"S"}, 5, "/w", true, {"t"}};
  // UINT64_MAX covers the top of the time-out's range: 18446744073709551615 would not survive a
  // detour through a signed integer or a double.
  ExtensionConfig::Builtin builtin_full{"developer", "d", "Developer", UINT64_MAX, true, {"shell"}};
  ExtensionConfig::Platform platform_full{"todo", "", "Todo", false, {"x"}};
  struct Case {
    ExtensionConfig config;
    const char* json;
  };
  // Defaults are not all written alike. Empty args, envs, env_keys and headers appear as [] or {},
  // and an absent timeout, cwd, display_name, socket or bundled appears as null. An empty
  // available_tools is left out altogether, and so are client_id, client_secret_key and scopes
  // when they are unset.
  const Case cases[] = {
      {stdio_full,
       R"({"type":"stdio","name":"dev","description":"d","cmd":"npx","args":["-y","srv"],"envs":{"K":"v"},)"
       R"("env_keys":["S"],"timeout":5,"cwd":"/w","bundled":true,"available_tools":["t"]})"},
      {ExtensionConfig::Stdio{.name = "s", .cmd = "c"},
       R"({"type":"stdio","name":"s","description":"","cmd":"c","args":[],"envs":{},"env_keys":[],)"
       R"("timeout":null,"cwd":null,"bundled":null})"},
      {builtin_full,
       R"({"type":"builtin","name":"developer","description":"d","display_name":"Developer",)"
       R"("timeout":18446744073709551615,"bundled":true,"available_tools":["shell"]})"},
      {ExtensionConfig::Builtin{.name = "b"},
       R"({"type":"builtin","name":"b","description":"","display_name":null,"timeout":null,"bundled":null})"},
      {platform_full,
       R"({"type":"platform","name":"todo","description":"","display_name":"Todo","bundled":false,"available_tools":["x"]})"},
      {ExtensionConfig::Platform{.name = "p"},
       R"({"type":"platform","name":"p","description":"","display_name":null,"bundled":null})"},
      {full_http(),
       R"({"type":"streamable_http","name":"remote","description":"a server","uri":"https://example.test/mcp",)"
       R"("envs":{"API_BASE":"x"},"env_keys":["TOKEN"],"headers":{"Authorization":"Bearer t","X-A":"1"},)"
       R"("timeout":30,"socket":"/run/s.sock","client_id":"cid","client_secret_key":"secret",)"
       R"("scopes":["read","write"],"bundled":false,"available_tools":["a","b"]})"},
      {ExtensionConfig::StreamableHttp{.name = "h", .uri = "u"},
       R"({"type":"streamable_http","name":"h","description":"","uri":"u","envs":{},"env_keys":[],"headers":{},)"
       R"("timeout":null,"socket":null,"bundled":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(to_compact_json(c.config), c.json);
    // Reads the expected text rather than the text just written, so a writer and a reader that are
    // wrong in the same way can't cancel each other out.
    auto back = ExtensionConfig::from_json_text(c.json);
    ASSERT_THAT(back, HasValue());
    EXPECT_EQ(*back, c.config);
    // The generic value and the YAML value carry the same members in the same order.
    auto value = zelvo_common::to_json_value(c.config);
    // Parsing and dumping the expected text puts both sides in the same layout. ordered_json keeps
    // members in input order, so two swapped members make the dumps differ.
    EXPECT_EQ(value.dump(), ordered_json::parse(c.json).dump());
    EXPECT_EQ(zelvo_common::to_yaml_value(c.config), zelvo_common::json_to_yaml(value));
  }
}

TEST(ExtensionConfig, AbsentKeysTakeDefaults) {
  auto r = from_json(R"({"name":"developer","type":"builtin"})");
  ASSERT_THAT(r, HasValue());
  // Comparing whole records means that a field which wrongly picked up a value fails the test,
  // without a separate check per field.
  EXPECT_EQ(*r, ExtensionConfig(ExtensionConfig::Builtin{.name = "developer"}));

  // Nulls: description empty, optional fields absent.
  r = from_json(R"({"type":"stdio","name":"n","cmd":"c","args":[],"description":null,"timeout":null,)"
                R"("cwd":null,"bundled":null})");
  ASSERT_THAT(r, HasValue());
  EXPECT_EQ(*r, ExtensionConfig(ExtensionConfig::Stdio{.name = "n", .cmd = "c"}));

  // Unknown keys, and keys of another kind, are skipped whatever they hold.
  r = from_json(R"({"type":"builtin","name":"b","cmd":5,"extra":{"deep":[{"x":null}]},"uri":null})");
  ASSERT_THAT(r, HasValue());
  EXPECT_EQ(*r, ExtensionConfig(ExtensionConfig::Builtin{.name = "b"}));

  // `env` stands for `envs` under stdio only.
  r = from_json(R"({"type":"stdio","name":"n","cmd":"c","args":[],"env":{"A":"1"}})");
  ASSERT_THAT(r, HasValue());
  EXPECT_EQ(std::get<ExtensionConfig::Stdio>(r->variant()).envs, (TextMap{{"A", "1"}}));
  // Under streamable_http the same key counts as unknown: it is skipped without an error, and envs
  // stays empty.
  r = from_json(R"({"type":"streamable_http","name":"n","uri":"u","env":{"A":"1"}})");
  ASSERT_THAT(r, HasValue());
  EXPECT_TRUE(std::get<ExtensionConfig::StreamableHttp>(r->variant()).envs.empty());

  // Boundaries of the time-out.
  r = from_json(R"({"type":"builtin","name":"b","timeout":0})");
  ASSERT_THAT(r, HasValue());
  EXPECT_EQ(r->timeout(), 0u);
}

// Messages are compared in full, so these rows also fix the order of the checks. The tag is
// settled first, wherever it stands: {"name":5,"type":"sse"} complains about `sse` although the
// bad name comes earlier. Then the values are checked in input order, and after them the missing
// fields. A negative time-out is an "invalid value", being an integer out of range, while 1.5 is
// an "invalid type".
TEST(ExtensionConfig, ReadErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // In sequence form the tag is not counted, and a too short sequence reports the position of the
  // first absent element that has no default. ["builtin","b"] therefore gives 2, not 1: the
  // description at position 1 may be missing, the display name at position 2 may not. A too long
  // sequence reports its full count after the tag, which is 6 for the platform row ending in
  // "extra".
  const Case cases[] = {
      // the tag
      {R"({"name":"x"})", "missing field `type`"},
      {R"({"type":"Stdio","name":"x"})",
       "unknown variant `Stdio`, expected one of `stdio`, `builtin`, `platform`, `streamable_http`"},
      {R"({"type":"sse","name":5})",
       "unknown variant `sse`, expected one of `stdio`, `builtin`, `platform`, `streamable_http`"},
      {R"({"name":5,"type":"sse"})",
       "unknown variant `sse`, expected one of `stdio`, `builtin`, `platform`, `streamable_http`"},
      {R"({"type":1,"name":"x"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {"null", "invalid type: null, expected internally tagged enum ExtensionConfig"},
      {R"("stdio")", R"(invalid type: string "stdio", expected internally tagged enum ExtensionConfig)"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum ExtensionConfig"},
      // required fields, first in declaration order
      {R"({"type":"stdio","cmd":"c","args":[]})", "missing field `name`"},
      {R"({"type":"stdio","name":"n","cmd":"c"})", "missing field `args`"},
      {R"({"type":"stdio","name":"n","args":[]})", "missing field `cmd`"},
      {R"({"type":"streamable_http","name":"n"})", "missing field `uri`"},
      {R"({"type":"platform"})", "missing field `name`"},
      // a bad value is reported before a missing field, and values in input order
      {R"({"type":"stdio","args":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"type":"stdio","cmd":1,"name":2})", "invalid type: integer `1`, expected a string"},
      // field kinds
      {R"({"type":"builtin","name":null})", "invalid type: null, expected a string"},
      {R"({"type":"builtin","name":"b","available_tools":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"builtin","name":"b","available_tools":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"stdio","name":"n","cmd":"c","args":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"streamable_http","name":"n","uri":"u","headers":null})", "invalid type: null, expected a map"},
      {R"({"type":"streamable_http","name":"n","uri":"u","headers":["a"]})", "invalid type: sequence, expected a map"},
      {R"({"type":"stdio","name":"n","cmd":"c","args":[],"envs":{"A":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"builtin","name":"b","timeout":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"builtin","name":"b","timeout":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"builtin","name":"b","timeout":"5"})", R"(invalid type: string "5", expected u64)"},
      {R"({"type":"builtin","name":"b","timeout":true})", "invalid type: boolean `true`, expected u64"},
      {R"({"type":"builtin","name":"b","bundled":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"type":"builtin","name":"b","bundled":1})", "invalid type: integer `1`, expected a boolean"},
      // sequence form
      {"[]", "missing field `type`"},
      {R"([5])", "invalid type: integer `5`, expected variant identifier"},
      {R"(["stdio"])", "invalid length 0, expected struct variant ExtensionConfig::Stdio with 10 elements"},
      {R"(["builtin","b"])", "invalid length 2, expected struct variant ExtensionConfig::Builtin with 6 elements"},
      {R"(["platform","p","d"])",
       "invalid length 2, expected struct variant ExtensionConfig::Platform with 5 elements"},
      {R"(["streamable_http","h","","u",{},[],{}])",
       "invalid length 6, expected struct variant ExtensionConfig::StreamableHttp with 13 elements"},
      {R"(["platform","p","",null,null,[],"extra"])", "invalid length 6, expected 5 elements in sequence"},
      {R"(["builtin",null,"",null,null])", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = from_json(c.json);
    // Has to stop this test on failure, because calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// A sequence carries no field names: the first element is the tag, and the rest fill the fields in
// declaration order. Reordering the fields of a kind therefore changes the meaning of stored
// sequences.
TEST(ExtensionConfig, SequenceForm) {
  auto r = from_json(R"(["builtin","b","",null,null])");
  ASSERT_THAT(r, HasValue());
  EXPECT_EQ(*r, ExtensionConfig(ExtensionConfig::Builtin{.name = "b"}));

  // Eight elements, so cwd, bundled and available_tools are left to their defaults. The null
  // description becomes empty and the final 7 is the time-out. PATH disappears from envs, which
  // shows that reserved names are filtered in this form too.
  r = from_json(R"(["stdio","s",null,"c",["a"],{"PATH":"x","K":"v"},[],7])");
  ASSERT_THAT(r, HasValue());
  EXPECT_EQ(*r, ExtensionConfig(ExtensionConfig::Stdio{
                    .name = "s", .cmd = "c", .args = {"a"}, .envs = {{"K", "v"}}, .timeout = 7}));

  r = from_json(R"(["platform","p","d","P",true,["t"]])");
  ASSERT_THAT(r, HasValue());
  EXPECT_EQ(*r, ExtensionConfig(ExtensionConfig::Platform{"p", "d", "P", true, {"t"}}));

  // A written record read in sequence form gives the same record.
  auto http = full_http();
  ordered_json seq = ordered_json::array({"streamable_http"});
  // Kept in a variable because items() refers to the value it is called on; calling it on a
  // temporary in the loop head would leave the loop with a dangling reference.
  const auto written = zelvo_common::to_json_value(ExtensionConfig(http));
  // Dropping the keys works because the writer emits members in the order in which the sequence
  // reader expects them. It also needs the writer to leave nothing out: were scopes empty, for
  // instance, `bundled` would land in its place.
  for (const auto& [k, v] : written.items()) {
    if (k != "type") seq.push_back(v);
  }
  r = ExtensionConfig::from_json_value(seq);
  ASSERT_THAT(r, HasValue());
  EXPECT_EQ(*r, ExtensionConfig(http));
}

// The shortest sequence of each kind, one element less, and elements beyond the last field.
TEST(ExtensionConfig, SequenceLengthsOfEveryKind) {
  // A row sets either config or error and leaves the other as nullopt or nullptr; expect_read is
  // handed both.
  struct Case {
    const char* json;
    std::optional<ExtensionConfig> config;
    const char* error;
  };
  // Not counting the tag, the shortest accepted lengths are 7 for stdio, 4 for builtin, 3 for
  // platform and 7 for streamable_http. In each case the last needed element is an optional field
  // that must be present, if only as null; the elements after it may be missing.
  const Case cases[] = {
      {R"(["stdio","s","","c",[],{},[],null])", ExtensionConfig::Stdio{.name = "s", .cmd = "c"}, nullptr},
      {R"(["stdio","s","","c",[],{},[]])", std::nullopt,
       "invalid length 6, expected struct variant ExtensionConfig::Stdio with 10 elements"},
      {R"(["stdio","s","","c",[],{},[],1,"/w",false,["t"]])",
       ExtensionConfig::Stdio{.name = "s", .cmd = "c", .timeout = 1, .cwd = "/w", .bundled = false, .available_tools = {"t"}},
       nullptr},
      {R"(["stdio","s","","c",[],{},[],1,"/w",false,["t"],0])", std::nullopt,
       "invalid length 11, expected 10 elements in sequence"},
      {R"(["builtin","b",null,null,5])", ExtensionConfig::Builtin{.name = "b", .timeout = 5}, nullptr},
      {R"(["builtin","b","",null])", std::nullopt,
       "invalid length 3, expected struct variant ExtensionConfig::Builtin with 6 elements"},
      {R"(["platform","p","","P"])", ExtensionConfig::Platform{.name = "p", .display_name = "P"}, nullptr},
      {R"(["platform"])", std::nullopt, "invalid length 0, expected struct variant ExtensionConfig::Platform with 5 elements"},
      {R"(["streamable_http","h","","u",{},[],{},null])", ExtensionConfig::StreamableHttp{.name = "h", .uri = "u"},
       nullptr},
      {R"(["streamable_http","h","","u",{},[],{},null,null,null,null,[],null,[],1])", std::nullopt,
       "invalid length 14, expected 13 elements in sequence"},
      // a bad element is reported before the sequence is found too short
      {R"(["builtin",5])", std::nullopt, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    expect_read(from_json(c.json), c.config, c.error);
  }
}

TEST(ExtensionConfig, ErrorsFromTextCarryPosition) {
  auto r = ExtensionConfig::from_json_text("{\"type\": \"builtin\",\n \"name\": 5}");
  // Lines and columns count from 1. The second line starts with a space, `"name":` fills columns 2
  // to 8, another space takes column 9, and the 5 stands in column 10.
  ASSERT_THAT(r, ErrorIs("invalid type: integer `5`, expected a string at line 2 column 10"));
  // A repeated key is only possible in text.
  r = ExtensionConfig::from_json_text(R"({"type":"builtin","type":"builtin","name":"b"})");
  ASSERT_FALSE(r);
  // Compares just the start of the message, so the test doesn't depend on the position reported
  // for the repeated key.
  EXPECT_TRUE(r.error().starts_with("duplicate field `type`")) << r.error();
  // `env` and `envs` fill the same field under stdio, so giving both is a repetition even though
  // the keys differ. The message says `envs`, although `env` is the second one met.
  r = ExtensionConfig::from_json_text(R"({"type":"stdio","name":"n","cmd":"c","args":[],"envs":{},"env":{}})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("duplicate field `envs`")) << r.error();
  // A null counts as having been given. The check for repetition must thus remember that the key
  // was seen; looking for a value already stored would let this input through.
  r = ExtensionConfig::from_json_text(R"({"type":"builtin","name":"b","timeout":null,"timeout":1})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("duplicate field `timeout`")) << r.error();
}

// One bad element fails the whole list, and the error is that of the first: the missing name of
// the second element is reported, not the unknown tag of the third. The map and sequence forms may
// be mixed within a list. A lone configuration is not taken for a list of one.
TEST(ExtensionConfig, ListFailsAtFirstBadElement) {
  auto list = ExtensionConfig::list_from_json_value(ordered_json::parse(
      R"([{"type":"builtin","name":"a"},{"type":"builtin"},{"type":"nope","name":"c"}])"));
  ASSERT_THAT(list, ErrorIs("missing field `name`"));

  list = ExtensionConfig::list_from_json_value(ordered_json::parse(
      R"([{"type":"builtin","name":"a"},["platform","p","",null]])"));
  ASSERT_THAT(list, HasValue());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].name(), "p");

  list = ExtensionConfig::list_from_json_value(ordered_json::parse(R"({"type":"builtin","name":"a"})"));
  ASSERT_THAT(list, ErrorIs("invalid type: map, expected a sequence"));
}

TEST(ExtensionConfig, ReservedEnvVarsAreDroppedWithAWarning) {
  // Holds up to 16 messages in memory. The pattern "%v" reduces a line to the message itself, with
  // no time or level in front, which the prefix check and the fixed offsets below rely on.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  sink->set_pattern("%v");
  // The filter logs under the extension environment's target.
  auto& logger = *zelvo_common::log_target("zelvo::agents::extension");
  // The sink must stay the last one on the logger until the end of the test, because it is later
  // replaced through back() and removed with pop_back().
  logger.sinks().push_back(sink);
  logger.set_level(spdlog::level::info);

  // These are fragments of an object, completed below with the braces, the name and the envs.
  // Three of the five names are reserved; "path" and "Ld_Preload" show that letter case is
  // ignored, while HOME and NODE_OPTS are kept.
  for (const char* type : {R"("type":"stdio","cmd":"c","args":[])", R"("type":"streamable_http","uri":"u")"}) {
    SCOPED_TRACE(type);
    auto r = from_json(std::string("{") + type +
                       R"(,"name":"n","envs":{"PATH":"/x","path":"/y","Ld_Preload":"z","NODE_OPTS":"ok","HOME":"h"}})");
    ASSERT_THAT(r, HasValue());
    // The lambda is compiled for every kind the variant can hold, and some have no envs, hence the
    // compile-time test for the member. The throwing branch runs only if the reader produced one
    // of those kinds. Because the return type is a reference, envs points into r and must not
    // outlive it.
    const auto& envs = std::visit(
        [](const auto& k) -> const TextMap& {
          if constexpr (requires { k.envs; }) {
            return k.envs;
          } else {
            throw std::logic_error("no envs");
          }
        },
        r->variant());
    EXPECT_EQ(envs, (TextMap{{"HOME", "h"}, {"NODE_OPTS", "ok"}}));
    auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 3u);
    std::vector<std::string> names;
    for (auto& l : lines) {
      ASSERT_TRUE(l.starts_with("Skipping disallowed env var: ")) << l;
      // The prefix is 29 characters long, and the formatter ends the line with a line break that
      // must go. If the last character kept is at index n, the name has n - 28 characters: for
      // PATH, n is 32, which gives 4.
      names.push_back(l.substr(29, l.find_last_not_of("\r\n") - 28));
    }
    // Sorting keeps the test independent of the order in which names are skipped. The comparison
    // is by byte, so capitals come first and "path" ends up last.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"Ld_Preload", "PATH", "path"}));
    // An empty sink for the next round; with the old one the second kind would find six lines
    // instead of three. The variable and the logger's last sink have to change together, or the
    // test would read a buffer that nobody writes to.
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%v");
    logger.sinks().back() = sink;
  }
  // headers are not filtered
  auto r = from_json(R"({"type":"streamable_http","name":"n","uri":"u","headers":{"PATH":"x"}})");
  ASSERT_THAT(r, HasValue());
  EXPECT_EQ(std::get<ExtensionConfig::StreamableHttp>(r->variant()).headers.size(), 1u);
  // The sink is the fresh one from the last round of the loop, so any line in it would come from
  // reading the headers.
  EXPECT_TRUE(sink->last_formatted().empty());
  // Takes the test's sink off the logger again, leaving the sinks that were there before.
  logger.sinks().pop_back();

  for (const char* name : {"PATH", "pathext", "SYSTEMROOT", "ld_library_path", "DYLD_INSERT_LIBRARIES", "PythonPath",
                           "comspec", "HOMEPATH", "GO111MODULE"}) {
    EXPECT_TRUE(is_reserved_env_var(name)) << name;
  }
  // The whole name has to match: one character more, as in "PATH_" or "LD_PRELOAD2", or just the
  // start of a reserved name, as in "PYTHON", is not reserved. HOME is allowed although HOMEPATH
  // is not.
  for (const char* name : {"", "PATH_", "HOME", "LD_PRELOAD2", "PYTHON"}) EXPECT_FALSE(is_reserved_env_var(name)) << name;
}

TEST(ExtensionEntry, ReadsConfigYamlEntries) {
  constexpr const char* kEnumInput = "untagged and internally tagged enums do not support enum input";
  struct Case {
    const char* yaml;
    std::optional<ExtensionEntry> entry;
    const char* error;
  };
  // In YAML the type may also be a number, the zero-based index in the order stdio, builtin,
  // platform, streamable_http: 1 is builtin and 3 streamable_http, while 4 is out of range. JSON
  // values refuse numbers here, as ReadErrors shows. A missing `enabled` is reported ahead of
  // errors in the configuration, such as an unknown type. YAML tags come earlier still: they are
  // reported even when `enabled` is missing or another value is bad.
  const Case cases[] = {
      {"enabled: true\ntype: builtin\nname: developer\n",
       ExtensionEntry{ExtensionConfig::Builtin{.name = "developer"}, true}, nullptr},
      {"name: dev\ncmd: npx\ntype: builtin\nenabled: false\n",
       ExtensionEntry{ExtensionConfig::Builtin{.name = "dev"}, false}, nullptr},
      {"enabled: true\ntype: 1\nname: b\n", ExtensionEntry{ExtensionConfig::Builtin{.name = "b"}, true}, nullptr},
      {"enabled: true\ntype: 3\nname: h\nuri: u\ntimeout: 300\n",
       ExtensionEntry{ExtensionConfig::StreamableHttp{.name = "h", .uri = "u", .timeout = 300}, true}, nullptr},
      {"enabled: true\ntype: stdio\nname: s\ncmd: c\nargs: [a, b]\nenv: {K: v}\ndescription: ~\n",
       ExtensionEntry{ExtensionConfig::Stdio{.name = "s", .cmd = "c", .args = {"a", "b"}, .envs = {{"K", "v"}}}, true},
       nullptr},
      {"enabled: true\ntype: 4\nname: b\n", std::nullopt, "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"enabled: true\ntype: -1\nname: b\n", std::nullopt, "invalid type: integer `-1`, expected variant identifier"},
      {"enabled: true\ntype: sse\nname: b\n", std::nullopt,
       "unknown variant `sse`, expected one of `stdio`, `builtin`, `platform`, `streamable_http`"},
      {"enabled: true\ntype:\nname: b\n", std::nullopt, "invalid type: unit value, expected variant identifier"},
      {"enabled: true\nname: b\n", std::nullopt, "missing field `type`"},
      {"type: builtin\nname: b\n", std::nullopt, "missing field `enabled`"},
      {"", std::nullopt, "missing field `enabled`"},
      {"enabled: yes\ntype: builtin\nname: b\n", std::nullopt, R"(invalid type: string "yes", expected a boolean)"},
      {"enabled: true\ntype: builtin\nname:\n", std::nullopt, "invalid type: unit value, expected a string"},
      {"enabled: true\ntype: builtin\nname: b\ntimeout: -5\n", std::nullopt, "invalid value: integer `-5`, expected u64"},
      {"enabled: true\ntype: builtin\nname: b\n1: x\n", std::nullopt, "invalid type: integer `1`, expected field identifier"},
      // a value handed to the configuration may not hold a YAML tag, wherever it stands in the value
      {"enabled: true\ntype: builtin\nname: !Ref b\n", std::nullopt, kEnumInput},
      {"enabled: true\ntype: builtin\nname: b\nextra: [1, {k: !T v}]\n", std::nullopt, kEnumInput},
      {"enabled: true\ntype: !T platform\nname: p\n", std::nullopt, kEnumInput},
      {"enabled: true\ntype: stdio\nname: s\ncmd: c\nargs: [!A a]\n", std::nullopt, kEnumInput},
      {"type: builtin\nname: !Ref b\n", std::nullopt, kEnumInput},  // met before `enabled` is missed
      {"enabled: true\ntype: builtin\nname: b\ntimeout: -1\nextra: !T v\n", std::nullopt, kEnumInput},
      // tags on the entry and on its keys are looked through
      {"!Entry\n!k enabled: false\ntype: platform\nname: p\n", ExtensionEntry{ExtensionConfig::Platform{.name = "p"}, false},
       nullptr},
      // a key that is the same as another once its tag is looked through is given twice
      {"enabled: true\n!e enabled: false\ntype: builtin\nname: b\n", std::nullopt, "duplicate field `enabled`"},
      {"enabled: true\n!t type: builtin\ntype: builtin\nname: b\n", std::nullopt, "duplicate field `type`"},
      // the flag is a YAML boolean, and is looked for before the configuration
      {"enabled: \"true\"\ntype: builtin\nname: b\n", std::nullopt,
       R"(invalid type: string "true", expected a boolean)"},
      {"enabled:\ntype: builtin\nname: b\n", std::nullopt, "invalid type: unit value, expected a boolean"},
      {"enabled: 1\ntype: builtin\nname: b\n", std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {"type: sse\nname: 5\n", std::nullopt, "missing field `enabled`"},
      {"type: builtin\n2: y\nenabled: true\n", std::nullopt, "invalid type: integer `2`, expected field identifier"},
      {"enabled: true\ntype: builtin\nname: [b]\n", std::nullopt, "invalid type: sequence, expected a string"},
      {"!Entry [true]\n", std::nullopt, "invalid type: sequence, expected struct ExtensionEntry"},
      {"- enabled\n", std::nullopt, "invalid type: sequence, expected struct ExtensionEntry"},
      {"true\n", std::nullopt, "invalid type: boolean `true`, expected struct ExtensionEntry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = entry_from_yaml(c.yaml);
    expect_read(r, c.entry, c.error);
  }
}

TEST(ExtensionEntry, WrittenEntryReadsBackAndMatchesJson) {
  const ExtensionEntry entries[] = {
      {ExtensionConfig::Stdio{.name = "s", .cmd = "c", .args = {"a"}, .envs = {{"K", "v"}}, .timeout = 9}, true},
      {ExtensionConfig::Builtin{.name = "developer", .display_name = "Developer", .bundled = true}, false},
      {ExtensionConfig::Platform{.name = "todo", .description = "Todo list"}, true},
      {full_http(), true},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(to_compact_json(e));
    auto yaml = serialize_extension_entry(e);
    ASSERT_TRUE(yaml.is_mapping());
    const auto& m = yaml.as_mapping();
    // Guards the three index accesses that follow, which would otherwise read past the end of a
    // shorter mapping.
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m[0].key.as_string(), "enabled");
    EXPECT_EQ(m[1].key.as_string(), "type");
    EXPECT_EQ(m[2].key.as_string(), "name");
    // Reads the node directly, without passing through YAML text, so a failure here lies in the
    // entry's writer or reader and not in the YAML parser.
    auto back = read_extension_entry(yaml);
    ASSERT_THAT(back, HasValue());
    EXPECT_EQ(*back, e);

    // The JSON text of the same configuration reads to the same record as the YAML entry.
    auto from_text = ExtensionConfig::from_json_text(to_compact_json(e.config));
    ASSERT_THAT(from_text, HasValue());
    EXPECT_EQ(*from_text, back->config);
  }
}

// Where "enabled" stands in the file does not matter; written back it comes first.
TEST(ExtensionEntry, EnabledMayStandAnywhereAndIsWrittenFirst) {
  auto last = entry_from_yaml("type: builtin\nname: developer\ndisplay_name: Developer\nenabled: true\n");
  auto first = entry_from_yaml("enabled: true\ntype: builtin\nname: developer\ndisplay_name: Developer\n");
  ASSERT_THAT(last, HasValue());
  ASSERT_THAT(first, HasValue());
  EXPECT_EQ(*last, *first);
  auto text = zelvo_common::write_yaml(serialize_extension_entry(*last));
  ASSERT_TRUE(text);
  // Unset optional fields are written out as ~ and the empty description as "", so they stay
  // visible in the file, whereas the empty available_tools is omitted. A change in this text
  // changes what users find in their stored configuration.
  EXPECT_EQ(*text,
            "enabled: true\ntype: builtin\nname: developer\ndescription: \"\"\ndisplay_name: Developer\ntimeout: ~\n"
            "bundled: ~\n");
}

namespace {

// Members that take null (read as absent, or as the empty description); every other member
// takes only a value of its own kind.
bool config_member_accepts(const std::string& path, zelvo_testing::hostile::Kind kind) {
  static const std::set<std::string> nullable = {"description", "timeout",   "cwd",       "bundled",
                                                 "display_name", "socket",   "client_id", "client_secret_key"};
  return kind == zelvo_testing::hostile::Kind::Null && nullable.contains(path);
}

// The same members as the written form of stdio_full above, with every field present, so that the
// hostile tests have a value of each member to work on.
const ordered_json kHostileStdio = ordered_json::parse(
    R"({"type":"stdio","name":"dev","description":"d","cmd":"npx","args":["-y","srv"],"envs":{"K":"v"},)"
    R"("env_keys":["S"],"timeout":5,"cwd":"/w","bundled":true,"available_tools":["t"]})");

// Made by the writer from full_http, so a field added there reaches the hostile tests too,
// provided it is written.
ordered_json hostile_http() { return zelvo_common::to_json_value(ExtensionConfig(full_http())); }

}  // namespace

TEST(ExtensionConfig, HostileJsonIsRefusedOrReadNeverMisread) {
  namespace hostile = zelvo_testing::hostile;
  for (const ordered_json& valid : {kHostileStdio, hostile_http()}) {
    SCOPED_TRACE(valid.dump());
    // The text check needs from_json_text, because limits on raw text can't be seen once a value
    // has been parsed. The other two checks use the value reader and are told by
    // config_member_accepts which odd values are legitimate.
    hostile::expect_json_text_limits(valid, [](std::string_view text) { return ExtensionConfig::from_json_text(text); });
    auto from_value = [](const ordered_json& v) { return ExtensionConfig::from_json_value(v); };
    hostile::expect_wrong_kinds_handled(valid, from_value, config_member_accepts);
    hostile::expect_deep_values_handled(valid, from_value, config_member_accepts);
  }
}

TEST(ExtensionEntry, HostileYamlIsRefusedOrReadNeverMisread) {
  namespace hostile = zelvo_testing::hostile;
  for (ordered_json config : {kHostileStdio, hostile_http()}) {
    // Builds an object with the flag alone, then adds the members of the configuration after it,
    // which gives the flat layout of an entry.
    ordered_json valid = {{"enabled", true}};
    valid.update(config);
    SCOPED_TRACE(valid.dump());
    // Converting to YAML first lets the checks that work on JSON values exercise the entry reader
    // as well.
    auto from_value = [](const ordered_json& v) { return read_extension_entry(zelvo_common::json_to_yaml(v)); };
    hostile::expect_yaml_text_limits(valid, [](const zelvo_common::YamlNode& v) { return read_extension_entry(v); });
    hostile::expect_wrong_kinds_handled(valid, from_value, config_member_accepts);
    hostile::expect_deep_values_handled(valid, from_value, config_member_accepts);
  }
}

TEST(ExtensionConfig, HostileInputFailsCleanly) {
  // The 200 nested arrays stand under an unknown key. Skipping a value still means walking through
  // it, so the depth limit has to hold for ignored members too.
  std::string deep = R"({"type":"builtin","name":"b","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto r = ExtensionConfig::from_json_text(deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("recursion limit exceeded")) << r.error();

  std::string deep_yaml = "enabled: true\ntype: builtin\nname: b\nx: " + std::string(200, '[') + std::string(200, ']');
  auto doc = zelvo_common::parse_yaml(deep_yaml);
  // In YAML the same nesting is refused by parse_yaml itself, so the entry reader doesn't get to
  // see it.
  EXPECT_FALSE(doc) << "depth limit expected";

  // A huge value is data, not a problem.
  std::string big(4 << 20, 'a');
  r = ExtensionConfig::from_json_value(ordered_json{{"type", "builtin"}, {"name", big}, {"junk", big}});
  ASSERT_THAT(r, HasValue());
  EXPECT_EQ(r->name().size(), big.size());
  r = ExtensionConfig::from_json_value(ordered_json{{"type", big}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("unknown variant `aaa"));

  // Control characters and invalid UTF-8 in a tag are quoted, not interpreted.
  r = ExtensionConfig::from_json_value(ordered_json{{"type", "std\nio"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("unknown variant `std\nio`"));
}

// White space is dropped, ASCII letters are lowered, and digits, "-" and "_" are kept; any other
// character becomes "_". So "Git Hub!" loses its space and has its "!" replaced, giving "github_".
// Different names can share a key: "My Server" and "myserver" both give "myserver".
TEST(ExtensionConfig, NameToKey) {
  struct Case {
    const char* name;
    const char* key;
  };
  // Replacement goes by character and not by byte: the emoji takes four bytes in UTF-8 but yields
  // a single "_". Only bytes that don't form valid UTF-8 are replaced one by one.
  const Case cases[] = {
      {"", ""},
      {"developer", "developer"},
      {"My Server", "myserver"},
      {"Git Hub!", "github_"},
      {"a-b_C9", "a-b_c9"},
      {"tab\there\r\n", "tabhere"},
      {"x\u00A0y\u3000z\u2028w", "xyzw"},  // non-ASCII white space dropped
      {"Ünïcode", "_n_code"},              // non-ASCII letters become one "_" each
      {"emoji\U0001F600", "emoji_"},
      {"a.b/c", "a_b_c"},
      {"bad\xFF\xC3", "bad__"},  // bytes that are not UTF-8, one "_" each
  };
  for (const auto& c : cases) EXPECT_EQ(name_to_key(c.name), c.key) << c.name;
  // key() applies the same rule to the name of the configuration, whichever way the record was
  // made.
  EXPECT_EQ(ExtensionConfig(ExtensionConfig::Builtin{.name = "Computer Controller"}).key(), "computercontroller");
}

TEST(PlatformExtensions, OnlyRegisteredPlatformKeysAreSupported) {
  PlatformExtensionRegistry registry;
  registry.add({"todo", "todo", "Todo", "Tracks tasks", true});
  EXPECT_TRUE(is_supported_extension(ExtensionConfig::Platform{.name = "Todo"}, registry));
  EXPECT_FALSE(is_supported_extension(ExtensionConfig::Platform{.name = "unknown"}, registry));
  EXPECT_TRUE(is_supported_extension(ExtensionConfig::Builtin{.name = "unknown"}, registry));
  EXPECT_TRUE(is_supported_extension(ExtensionConfig::StreamableHttp{.name = "unknown", .uri = "u"}, registry));

  // Adding an entry under a key already present replaces the old one: the count stays at 1 and the
  // new description is found.
  registry.add({"todo", "todo", "Todo", "Changed", false});
  ASSERT_EQ(registry.entries().size(), 1u);
  EXPECT_EQ(registry.find("todo")->description, "Changed");
  EXPECT_FALSE(registry.find("nope"));
}
