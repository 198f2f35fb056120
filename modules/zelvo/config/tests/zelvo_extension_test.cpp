/*
 * Checks how a ZelvoExtension record is read from JSON, written back, and converted to and from
 * ExtensionConfig. The larger tests are tables of cases run in a loop, with SCOPED_TRACE naming
 * the case that fails. Text enters through from_text, or through from_tree where repeated keys
 * matter, and comes out as a record or an error string. Records go to the configuration through
 * zelvo_extension_to_config, which returns inline environment values apart from it, and through
 * the stricter session_extension_config. The way back, config_to_zelvo_extension, leaves out
 * environment values and the working directory.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo/config/zelvo_extension.hpp"

using namespace zelvo::config;
using nlohmann::ordered_json;
using zelvo_common::to_compact_json;

namespace {

// Goes through nlohmann's own parser, which keeps one member per key, so a repeated key cannot be
// tested with this helper. Malformed text throws from parse instead of coming back as an error
// string.
std::expected<ZelvoExtension, std::string> from_text(std::string_view text) {
  return ZelvoExtension::from_json_value(ordered_json::parse(text));
}

// Reads text as the reading layer presents it, repeated keys included.
std::expected<ZelvoExtension, std::string> from_tree(std::string_view text) {
  // The tree keeps repeated keys, which is what lets read report them as duplicates.
  auto tree = zelvo_common::parse_json_tree(text);
  // The "parse: " prefix keeps a syntax error apart from an error of the record, so a case
  // expecting "duplicate field" cannot pass because its text was malformed.
  if (!tree) return std::unexpected("parse: " + tree.error().message);
  auto read = ZelvoExtension::read(*tree);
  if (!read) return std::unexpected(read.error().message);
  return std::move(*read);
}

// The record form of kHttpServer. The two must be changed together, since the tests read one and
// compare with the other.
zelvo_acp::McpServerHttp http_server() {
  return {"web", "https://example.test/mcp", {{"Authorization", "Bearer t", std::nullopt}}, std::nullopt};
}

// With no argument this equals what kStdioServer reads as, whose "env" is an empty list. Tests
// about environment values pass their own entries.
zelvo_acp::McpServerStdio stdio_server(std::vector<zelvo_acp::EnvVariable> env = {}) {
  return {"tool", "/usr/bin/tool", {"--serve"}, std::move(env), std::nullopt};
}

// An HTTP server carries a "type" tag inside its own object, separate from the "type" of the
// extension around it.
constexpr std::string_view kHttpServer =
    R"({"type":"http","name":"web","url":"https://example.test/mcp","headers":[{"name":"Authorization","value":"Bearer t"}]})";
// There is no "type" member here: a server object without a tag is read as a child process, and
// the writer leaves the tag out as well.
constexpr std::string_view kStdioServer = R"({"name":"tool","command":"/usr/bin/tool","args":["--serve"],"env":[]})";

// Plain concatenation. The caller's before and after must bring the commas and closing brackets,
// as in {"type":"mcp","server": before the server and } after it.
std::string with_server(std::string_view before, std::string_view server, std::string_view after = "") {
  return std::string(before) + std::string(server) + std::string(after);
}

}  // namespace

// Both accepted layouts are covered: an object with named members in any order, and an array with
// the tag first and the fields after it in a fixed order. Optional fields may be missing or null,
// and the tail of an array may be cut off.
TEST(ZelvoExtension, ReadsMapAndSequenceForms) {
  // What the longest mcp case must give. Each field has a value other than its default, so a field
  // the reader forgets shows up as a difference.
  ZelvoExtension::Mcp http_full;
  http_full.server = http_server();
  http_full.env_keys = {"TOKEN"};
  http_full.description = "remote tools";
  http_full.timeout = 30;
  http_full.socket = "/run/web.sock";
  http_full.client_id = "cid";
  http_full.client_secret_key = "secret-key";
  http_full.scopes = {"read", "write"};
  // An explicit false must stay distinct from an absent value.
  http_full.bundled = false;
  // The tool list is an optional vector: absent and empty are two different records, which the
  // platform case with [] relies on.
  http_full.available_tools = std::vector<std::string>{"fetch"};

  // Only the server is set. The fields left alone must equal what the reader gives for missing
  // members.
  ZelvoExtension::Mcp stdio_minimal;
  stdio_minimal.server = stdio_server();

  ZelvoExtension::Mcp sse;
  sse.server = zelvo_acp::McpServerSse{"events", "https://example.test/sse", {}, std::nullopt};
  sse.env_keys = {"K"};

  struct Case {
    std::string label;
    std::string json;
    ZelvoExtension expected;
  };
  // Key spelling is exact and differs by variant: mcp uses envKeys, clientId and clientSecretKey,
  // yet available_tools in snake case. The skipped keys carry values that would be noticed if they
  // were read: "availableTools":7 would fail as a list, and "env_keys":["NOPE"] would replace
  // TOKEN. In the full array for builtin, the null in third place stands for an absent
  // description.
  const std::vector<Case> cases = {
      {"builtin with a name only", R"({"type":"builtin","name":"developer"})",
       ZelvoExtension::Builtin{.name = "developer"}},
      {"every builtin field, the tag last, unknown and other-case keys skipped",
       R"({"name":"developer","description":"d","display_name":"Developer","timeout":5,"bundled":true,)"
       R"("available_tools":["shell"],"displayName":"X","availableTools":7,"extra":{"deep":[1]},"type":"builtin"})",
       ZelvoExtension::Builtin{"developer", "d", "Developer", 5, true, std::vector<std::string>{"shell"}}},
      {"nulls of optional fields are absent",
       R"({"type":"builtin","name":"b","description":null,"display_name":null,"timeout":null,"bundled":null,)"
       R"("available_tools":null})",
       ZelvoExtension::Builtin{.name = "b"}},
      {"an empty tool list stays a list", R"({"type":"platform","name":"todo","available_tools":[]})",
       ZelvoExtension::Platform{.name = "todo", .available_tools = std::vector<std::string>{}}},
      {"mcp with an HTTP server and every setting; name and snake-case keys skipped",
       with_server(R"({"type":"mcp","name":"ignored","env_keys":["NOPE"],"client_id":"x","server":)", kHttpServer,
                   R"(,"envKeys":["TOKEN"],"description":"remote tools","timeout":30,"socket":"/run/web.sock",)"
                   R"("clientId":"cid","clientSecretKey":"secret-key","scopes":["read","write"],"bundled":false,)"
                   R"("available_tools":["fetch"]})"),
       http_full},
      {"mcp with a child process and nothing else", with_server(R"({"type":"mcp","server":)", kStdioServer, "}"),
       stdio_minimal},
      {"mcp with an SSE server",
       R"({"type":"mcp","envKeys":["K"],"server":{"type":"sse","name":"events","url":"https://example.test/sse","headers":[]}})",
       sse},
      {"sequence form cut off after the name", R"(["platform","todo"])", ZelvoExtension::Platform{.name = "todo"}},
      {"sequence form in full", R"(["builtin","developer",null,"Developer",5,true,["shell"]])",
       ZelvoExtension::Builtin{"developer", std::nullopt, "Developer", 5, true, std::vector<std::string>{"shell"}}},
      {"sequence form of mcp cut off after envKeys",
       with_server(R"(["mcp",)", kStdioServer, R"(,["K"]])"),
       [] {
         // Built in a lambda called on the spot, because the case needs an expression and just two
         // fields are set. The array gives the server first and envKeys second; the eight fields
         // after them keep their defaults.
         ZelvoExtension::Mcp m;
         m.server = stdio_server();
         m.env_keys = {"K"};
         return ZelvoExtension(m);
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = from_text(c.json);
    // ASSERT leaves the test function on failure, so the dereference below is not reached with an
    // error inside. The remaining cases of the table are then not run.
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

// Covers the tag, missing fields, wrong types and ranges, nested servers and array lengths. Where
// an input has two things wrong, the expected text also fixes which one is reported.
TEST(ZelvoExtension, ReportsEachErrorClass) {
  const std::string stdio = std::string(kStdioServer);
  struct Case {
    std::string json;
    std::string error;
  };
  // The lengths in the array errors do not count the tag. ["builtin"] therefore has length 0, and
  // ["platform","a",null,null,null,null,null] has seven elements but is reported as 6 against the
  // 5 fields of Platform. Null is accepted for optional fields, but not for envKeys or scopes:
  // those are plain lists, so leaving the member out is the way to get an empty one.
  const std::vector<Case> cases = {
      {R"("builtin")", R"(invalid type: string "builtin", expected internally tagged enum ZelvoExtension)"},
      {"null", "invalid type: null, expected internally tagged enum ZelvoExtension"},
      {"7", "invalid type: integer `7`, expected internally tagged enum ZelvoExtension"},
      {R"({"name":"x"})", "missing field `type`"},
      {R"({"type":"Builtin","name":"x"})", "unknown variant `Builtin`, expected one of `builtin`, `platform`, `mcp`"},
      {R"({"type":3,"name":"x"})", "invalid type: integer `3`, expected variant identifier"},
      // The tag is resolved before any field is read.
      {R"({"name":null,"type":"stdio"})", "unknown variant `stdio`, expected one of `builtin`, `platform`, `mcp`"},
      {R"({"type":"builtin"})", "missing field `name`"},
      {R"({"type":"mcp","envKeys":["K"],"name":"x"})", "missing field `server`"},
      {R"({"type":"builtin","name":null})", "invalid type: null, expected a string"},
      {R"({"type":"builtin","name":"x","timeout":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"builtin","name":"x","timeout":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"builtin","name":"x","bundled":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"type":"platform","name":"x","available_tools":"all"})",
       R"(invalid type: string "all", expected a sequence)"},
      {R"({"type":"platform","name":"x","available_tools":[1]})", "invalid type: integer `1`, expected a string"},
      {with_server(R"({"type":"mcp","server":)", stdio, R"(,"envKeys":null})"),
       "invalid type: null, expected a sequence"},
      {with_server(R"({"type":"mcp","server":)", stdio, R"(,"scopes":null})"), "invalid type: null, expected a sequence"},
      // A bad value is reported before a missing field, and the first bad value in input order wins.
      {R"({"type":"builtin","timeout":"30","bundled":1})", R"(invalid type: string "30", expected u64)"},
      {R"({"type":"mcp","server":null})", "invalid type: null, expected internally tagged enum McpServer"},
      {R"({"type":"mcp","server":{"type":"ws","name":"w","url":"u","headers":[]}})",
       "unknown variant `ws`, expected one of `stdio`, `http`, `sse`"},
      {R"({"type":"mcp","server":{"type":"http","name":"w","headers":[]}})", "missing field `url`"},
      {"[]", "missing field `type`"},
      {R"([5,"x"])", "invalid type: integer `5`, expected variant identifier"},
      {R"(["builtin"])", "invalid length 0, expected struct variant ZelvoExtension::Builtin with 6 elements"},
      {R"(["platform"])", "invalid length 0, expected struct variant ZelvoExtension::Platform with 5 elements"},
      {R"(["mcp"])", "invalid length 0, expected struct variant ZelvoExtension::Mcp with 10 elements"},
      {R"(["platform","a",null,null,null,null,null])", "invalid length 6, expected 5 elements in sequence"},
      {R"(["platform",null])", "invalid type: null, expected a string"},
      {R"(["nope","a"])", "unknown variant `nope`, expected one of `builtin`, `platform`, `mcp`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = from_text(c.json);
    ASSERT_FALSE(read.has_value());
    // The whole message is compared, so a change of wording in the reader must be matched here.
    EXPECT_EQ(read.error(), c.error);
  }
}

// Needs from_tree, because from_text would already have folded the repeated keys into one member
// before the record is read.
TEST(ZelvoExtension, RepeatedKeysAreDuplicateFields) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // The description case shows that a null counts as an occurrence: the first value leaves the
  // field absent, and the second is still a duplicate. A reader that only looked for an already
  // filled field would miss it.
  const Case cases[] = {
      {R"({"type":"builtin","type":"platform","name":"x"})", "duplicate field `type`"},
      {R"({"type":"builtin","name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"type":"builtin","name":"a","description":null,"description":"d"})", "duplicate field `description`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = from_tree(c.json);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

// The written text is exact (order of members, what is left out) and reads back to the record.
TEST(ZelvoExtension, WrittenFormRoundTrips) {
  // Sets every mcp field, which fixes the order of the members from server to available_tools.
  ZelvoExtension::Mcp http_full;
  http_full.server = http_server();
  http_full.env_keys = {"TOKEN"};
  http_full.description = "d";
  http_full.timeout = 30;
  http_full.socket = "/run/web.sock";
  http_full.client_id = "cid";
  http_full.client_secret_key = "secret-key";
  http_full.scopes = {"read"};
  http_full.bundled = true;
  http_full.available_tools = std::vector<std::string>{"fetch"};

  // Sets nothing but the server. The expected text shows that empty envKeys and scopes are left
  // out, as are the absent optional fields.
  ZelvoExtension::Mcp stdio_bare;
  stdio_bare.server = stdio_server({{"K", "v", std::nullopt}});

  struct Case {
    ZelvoExtension record;
    std::string json;
  };
  // An empty tool list is written as [] while an absent one is left out, otherwise the two would
  // read back as the same record. The timeout 18446744073709551615 is the largest unsigned 64-bit
  // number; it would be changed on its way through a signed integer or a double. A bundled value
  // of false is written too, not treated as absent.
  const std::vector<Case> cases = {
      {ZelvoExtension::Builtin{.name = "developer"}, R"({"type":"builtin","name":"developer"})"},
      {ZelvoExtension::Builtin{"developer", "d", "Developer", 18446744073709551615ull, false,
                               std::vector<std::string>{"shell"}},
       R"({"type":"builtin","name":"developer","description":"d","display_name":"Developer",)"
       R"("timeout":18446744073709551615,"bundled":false,"available_tools":["shell"]})"},
      {ZelvoExtension::Platform{.name = "todo", .available_tools = std::vector<std::string>{}},
       R"({"type":"platform","name":"todo","available_tools":[]})"},
      {http_full,
       R"({"type":"mcp","server":{"type":"http","name":"web","url":"https://example.test/mcp",)"
       R"("headers":[{"name":"Authorization","value":"Bearer t"}]},"envKeys":["TOKEN"],"description":"d",)"
       R"("timeout":30,"socket":"/run/web.sock","clientId":"cid","clientSecretKey":"secret-key",)"
       R"("scopes":["read"],"bundled":true,"available_tools":["fetch"]})"},
      {stdio_bare,
       R"({"type":"mcp","server":{"name":"tool","command":"/usr/bin/tool","args":["--serve"],)"
       R"("env":[{"name":"K","value":"v"}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // There are two ways to write a record, one building a JSON value and one producing text. Both
    // must give the same bytes.
    const auto written = write_zelvo_extension(c.record);
    EXPECT_EQ(written.dump(), c.json);
    EXPECT_EQ(to_compact_json(c.record), c.json);
    // Reads the JSON value rather than the dumped text, so the round trip does not depend on the
    // parser.
    auto back = ZelvoExtension::from_json_value(written);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.record);
  }
}

// The configuration and the inline environment values are checked separately, since the conversion
// returns them side by side.
TEST(ZelvoExtension, ConvertsToConfiguration) {
  ZelvoExtension::Mcp http;
  // X-A occurs twice on purpose: the record keeps headers as a list, where a name may repeat.
  http.server = zelvo_acp::McpServerHttp{"web",
                                         "https://example.test/mcp",
                                         {{"X-A", "1", std::nullopt}, {"X-B", "2", std::nullopt}, {"X-A", "3", std::nullopt}},
                                         std::nullopt};
  http.env_keys = {"TOKEN"};
  http.timeout = 9;
  http.socket = "/run/s";
  http.client_id = "cid";
  http.client_secret_key = "csk";
  http.scopes = {"read"};
  http.bundled = true;
  http.available_tools = std::vector<std::string>{"fetch"};
  ExtensionConfig::StreamableHttp http_config;
  // An mcp record has no name of its own; the configuration takes it from the server.
  http_config.name = "web";
  http_config.uri = "https://example.test/mcp";
  // One value per name remains. X-A is first 1 and then 3, so the later 3 is kept.
  http_config.headers = {{"X-A", "3"}, {"X-B", "2"}};
  http_config.env_keys = {"TOKEN"};
  http_config.timeout = 9;
  http_config.socket = "/run/s";
  http_config.client_id = "cid";
  http_config.client_secret_key = "csk";
  http_config.scopes = {"read"};
  http_config.bundled = true;
  // A plain list in the configuration, unlike the optional one in the record, so absent and empty
  // both end up empty here.
  http_config.available_tools = {"fetch"};

  // A name given by envKeys and by env is kept once; every env entry is an inline value.
  ZelvoExtension::Mcp stdio;
  // A is also named in env_keys, and B appears twice with different values, to show both kinds of
  // repetition.
  stdio.server = stdio_server({{"A", "1", std::nullopt}, {"B", "2", std::nullopt}, {"B", "3", std::nullopt}});
  stdio.env_keys = {"A"};
  stdio.description = "local";
  stdio.timeout = 4;
  stdio.bundled = false;
  stdio.available_tools = std::vector<std::string>{};
  // The envs of this configuration stay unset: the values 1, 2 and 3 must not end up in it, only
  // the names.
  ExtensionConfig::Stdio stdio_config;
  stdio_config.name = "tool";
  stdio_config.description = "local";
  stdio_config.cmd = "/usr/bin/tool";
  stdio_config.args = {"--serve"};
  // A comes from envKeys and its repeat in env adds nothing. B is added at its first entry and not
  // at its second, giving A, B.
  stdio_config.env_keys = {"A", "B"};
  stdio_config.timeout = 4;
  stdio_config.bundled = false;

  struct Case {
    std::string label;
    ZelvoExtension record;
    ExtensionConfig config;
    // Unlike env_keys, this keeps repeated names and their order: B occurs with 2 and then with 3.
    std::vector<InlineEnvValue> inline_env;
  };
  const std::vector<Case> cases = {
      {"builtin", ZelvoExtension::Builtin{"dev", std::nullopt, "Dev", 3, true, std::nullopt},
       ExtensionConfig::Builtin{"dev", "", "Dev", 3, true, {}}, {}},
      {"platform", ZelvoExtension::Platform{"todo", "t", std::nullopt, std::nullopt, std::vector<std::string>{"x"}},
       ExtensionConfig::Platform{"todo", "t", std::nullopt, std::nullopt, {"x"}}, {}},
      {"http server, a later header replacing an earlier one", http, http_config, {}},
      {"child process with env", stdio, stdio_config, {{"A", "1"}, {"B", "2"}, {"B", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto converted = zelvo_extension_to_config(c.record);
    ASSERT_TRUE(converted.has_value()) << converted.error();
    EXPECT_EQ(converted->config, c.config);
    EXPECT_EQ(converted->inline_env, c.inline_env);
  }
}

// Both conversions are run on the same records and must refuse with the same text.
TEST(ZelvoExtension, RefusesWhatTheConfigurationCannotHold) {
  const std::string kSocket = "socket is only supported for streamable_http MCP extensions";
  const std::string kOauth = "OAuth client fields are only supported for streamable_http MCP extensions";
  // Gives a child process record with one change applied to it. The parameter is generic because a
  // different lambda is passed in each case.
  auto stdio_with = [](auto set) {
    ZelvoExtension::Mcp m;
    m.server = stdio_server();
    set(m);
    return ZelvoExtension(m);
  };
  ZelvoExtension::Mcp sse;
  sse.server = zelvo_acp::McpServerSse{"events", "https://example.test/sse", {}, std::nullopt};
  struct Case {
    std::string label;
    ZelvoExtension record;
    std::string error;  // empty: accepted
  };
  // The first stdio case sets a socket and a client id, and only the socket error may come back,
  // which fixes the order of the checks. The last case shows that an empty scopes list does not
  // count as an OAuth field.
  const std::vector<Case> cases = {
      {"SSE server", sse, "SSE is unsupported, migrate to streamable_http"},
      {"socket is checked before the OAuth fields", stdio_with([](auto& m) {
         m.socket = "/run/s";
         m.client_id = "cid";
       }),
       kSocket},
      {"client id", stdio_with([](auto& m) { m.client_id = "cid"; }), kOauth},
      {"client secret key", stdio_with([](auto& m) { m.client_secret_key = "k"; }), kOauth},
      {"one scope", stdio_with([](auto& m) { m.scopes = {"read"}; }), kOauth},
      {"empty scopes and no client fields", stdio_with([](auto& m) { m.scopes = {}; }), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto converted = zelvo_extension_to_config(c.record);
    auto session = session_extension_config(c.record);
    // An empty error text marks a case that must be accepted. The continue is needed because the
    // assertions below expect a refusal.
    if (c.error.empty()) {
      EXPECT_TRUE(converted.has_value());
      EXPECT_TRUE(session.has_value());
      continue;
    }
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error(), c.error);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), c.error);
  }
}

// The session conversion is stricter than zelvo_extension_to_config, which accepts env entries and
// hands them back as inline values.
TEST(ZelvoExtension, SessionConfigRefusesInlineEnvironmentValues) {
  const std::string kInline =
      "extension env values must be passed via envKeys referencing stored secrets, not inline env";
  // Even a name already in envKeys is an inline value.
  ZelvoExtension::Mcp known;
  known.server = stdio_server({{"TOKEN", "secret", std::nullopt}});
  known.env_keys = {"TOKEN"};
  auto refused = session_extension_config(known);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kInline);

  // The same name given through envKeys alone is accepted, because no value travels with it.
  ZelvoExtension::Mcp sealed;
  sealed.server = stdio_server();
  sealed.env_keys = {"TOKEN"};
  auto accepted = session_extension_config(sealed);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  // Checked before std::get, which would throw if the variant held another alternative.
  ASSERT_TRUE(accepted->is<ExtensionConfig::Stdio>());
  EXPECT_EQ(std::get<ExtensionConfig::Stdio>(accepted->variant()).env_keys, std::vector<std::string>{"TOKEN"});
}

TEST(ZelvoExtension, ConvertsFromConfiguration) {
  // Holds two things the record will not show: an empty description, which becomes absent, and
  // envs, which are dropped.
  ExtensionConfig::StreamableHttp http;
  http.name = "web";
  http.description = "";
  http.uri = "https://example.test/mcp";
  http.envs = {{"API_BASE", "x"}};
  http.env_keys = {"TOKEN"};
  http.headers = {{"X-A", "1"}};
  http.timeout = 7;
  http.socket = "/run/s";
  http.client_id = "cid";
  http.client_secret_key = "csk";
  http.scopes = {"read"};
  http.bundled = true;
  http.available_tools = {"fetch"};
  ZelvoExtension::Mcp http_record;
  // The header map turns back into a list of entries with their optional third member unset.
  http_record.server = zelvo_acp::McpServerHttp{"web", "https://example.test/mcp", {{"X-A", "1", std::nullopt}},
                                                std::nullopt};
  http_record.env_keys = {"TOKEN"};
  http_record.timeout = 7;
  http_record.socket = "/run/s";
  http_record.client_id = "cid";
  http_record.client_secret_key = "csk";
  http_record.scopes = {"read"};
  http_record.bundled = true;
  http_record.available_tools = std::vector<std::string>{"fetch"};

  // The value K=v and the working directory /work are there to be lost. The record below has an
  // empty env list and keeps only the name S in env_keys.
  ExtensionConfig::Stdio stdio{"tool", "local", "/usr/bin/tool", {"--serve"}, {{"K", "v"}}, {"S"}, 4, "/work", false, {}};
  ZelvoExtension::Mcp stdio_record;
  stdio_record.server = stdio_server();
  stdio_record.env_keys = {"S"};
  stdio_record.description = "local";
  stdio_record.timeout = 4;
  stdio_record.bundled = false;

  struct Case {
    std::string label;
    ExtensionConfig config;
    ZelvoExtension record;
  };
  // No case here expects the server's env to be filled: a configuration with stored values gives a
  // record without them, so converting there and back is not lossless.
  const std::vector<Case> cases = {
      {"builtin: empty description and tool list become absent", ExtensionConfig::Builtin{"dev", "", "Dev", 3, true, {}},
       ZelvoExtension::Builtin{"dev", std::nullopt, "Dev", 3, true, std::nullopt}},
      {"platform", ExtensionConfig::Platform{"todo", "t", std::nullopt, std::nullopt, {"x"}},
       ZelvoExtension::Platform{"todo", "t", std::nullopt, std::nullopt, std::vector<std::string>{"x"}}},
      {"streamable http without its envs", http, http_record},
      {"stdio without envs and working directory", stdio, stdio_record},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(config_to_zelvo_extension(c.config), c.record);
  }

  // An empty tool list survives the trip to the configuration and back as absent.
  ZelvoExtension empty_tools = ZelvoExtension::Platform{.name = "todo", .available_tools = std::vector<std::string>{}};
  // The record starts with an empty list that is present. The configuration cannot tell that from
  // no list, so the way back yields a record with none.
  auto config = zelvo_extension_to_config(empty_tools);
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(config->config.available_tools().empty());
  EXPECT_EQ(config_to_zelvo_extension(config->config), (ZelvoExtension::Platform{.name = "todo"}));
}
