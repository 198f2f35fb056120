/*
 * Checks how MCP server entries, sent by a client or declared by a plugin, are turned into
 * extension configurations. A test builds an entry, converts it, asserts that a client conversion
 * holds a value and only then looks inside. Complete configurations are compared as compact JSON
 * text, so a changed default, key order or extra field shows up as well as a wrong value. Warnings
 * are observed through a capture placed on the logger of the extension code.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/expected_matchers.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/agents/extension/server_extension_configs.hpp"

namespace {

using namespace zelvo::agents::extension;
using nlohmann::ordered_json;
using zelvo::config::ExtensionConfig;
using zelvo::config::TextMap;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;
using ::testing::ElementsAre;

// The name has to be the target the conversion logs to; with another one the capture would see
// nothing and the check for the PATH warning would fail.
spdlog::logger& extension_log() { return *zelvo_common::log_target("zelvo::agents::extension"); }

std::string written(const ExtensionConfig& config) { return zelvo_common::to_compact_json(config); }

}  // namespace

// Every field of the two kinds a client may send, with the defaults the entry does not describe.
TEST(ServerExtensionConfigs, ClientEntriesBecomeCompleteConfigurations) {
  // A header name may be repeated in the entry but is held once, with the later value:
  // Authorization "a" and then "b" gives "b". Of the meta object only the time-out is carried
  // over; "other" leaves no trace in the output.
  auto http = extension_config_from_mcp_server(McpServerHttp{
      .name = "remote",
      .url = "https://example.test/mcp",
      .headers = {{"Authorization", "a"}, {"X-Trace", "1"}, {"Authorization", "b"}},
      .meta = ordered_json::parse(R"({"timeout":60,"other":true})"),
  });
  ASSERT_THAT(http, HasValue());
  EXPECT_EQ(written(*http),
            R"({"type":"streamable_http","name":"remote","description":"","uri":"https://example.test/mcp","envs":{},)"
            R"("env_keys":[],"headers":{"Authorization":"b","X-Trace":"1"},"timeout":60,"socket":null,"bundled":false})");

  // The capture must exist before the conversion, because the warning is issued while the entry is
  // being converted.
  zelvo_testing::LogCapture log(extension_log());
  // PATH is dropped without failing the entry, and the repeated MODE ends as "b", so a single
  // variable remains in envs.
  auto stdio = extension_config_from_mcp_server(McpServerStdio{
      .name = "files",
      .command = "/usr/bin/files-server",
      .args = {"--root", "/srv"},
      .env = {{"PATH", "/evil"}, {"MODE", "a"}, {"MODE", "b"}},
      .meta = std::nullopt,
  });
  ASSERT_THAT(stdio, HasValue());
  EXPECT_EQ(written(*stdio),
            R"({"type":"stdio","name":"files","description":"","cmd":"/usr/bin/files-server","args":["--root","/srv"],)"
            R"("envs":{"MODE":"b"},"env_keys":[],"timeout":null,"cwd":null,"bundled":false})");
  // ElementsAre also fixes the number of messages: one for PATH and none for the repeated MODE.
  EXPECT_THAT(log.at("warning"), ElementsAre("Skipping disallowed env var: PATH"));

  // A command path that is not UTF-8 is shown with replacement characters.
  auto odd = extension_config_from_mcp_server(McpServerStdio{.name = "odd", .command = "/bin/a\xFF"});
  ASSERT_THAT(odd, HasValue());
  // The single byte FF cannot occur in UTF-8 and becomes the three bytes EF BF BD, which encode
  // U+FFFD.
  EXPECT_EQ(std::get<ExtensionConfig::Stdio>(odd->variant()).cmd, "/bin/a\xEF\xBF\xBD");
}

// Only a non-negative integer in "_meta"."timeout" sets the time-out; anything else leaves the
// default, without a message.
TEST(ServerExtensionConfigs, TimeOutFromMeta) {
  struct Case {
    const char* meta;  // nullptr: no "_meta"
    std::optional<std::uint64_t> timeout;
  };
  // The row with 6e1 equals 60 in value, but the parser holds a number with an exponent as
  // floating point, so it does not count as an integer. "Timeout" shows that the key is
  // case-sensitive, and [60] that a meta value need not be an object to be tolerated.
  const Case cases[] = {
      {R"({"timeout":60})", 60},
      {R"({"timeout":0})", 0},
      {R"({"timeout":18446744073709551615})", UINT64_MAX},
      {R"({"timeout":-1})", std::nullopt},
      {R"({"timeout":1.5})", std::nullopt},
      {R"({"timeout":6e1})", std::nullopt},
      {R"({"timeout":"60"})", std::nullopt},
      {R"({"timeout":null})", std::nullopt},
      {R"({"Timeout":60})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([60])", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta ? c.meta : "no _meta");
    std::optional<ordered_json> meta;
    // A null pointer must not reach the parser. It stands for an entry without any meta value,
    // unlike "{}", which is one that lacks the key.
    if (c.meta != nullptr) meta = ordered_json::parse(c.meta);
    auto http = extension_config_from_mcp_server(McpServerHttp{.name = "h", .url = "http://h/", .meta = meta});
    ASSERT_THAT(http, HasValue());
    EXPECT_EQ(http->timeout(), c.timeout);
    auto stdio = extension_config_from_mcp_server(McpServerStdio{.name = "s", .command = "s", .meta = meta});
    ASSERT_THAT(stdio, HasValue());
    EXPECT_EQ(stdio->timeout(), c.timeout);
  }
}

// An sse entry is refused, and with it every list that holds one.
TEST(ServerExtensionConfigs, SseIsRefusedAndFailsTheList) {
  constexpr const char* kSse = "SSE is unsupported, migrate to streamable_http";
  EXPECT_THAT(extension_config_from_mcp_server(McpServerSse{.name = "old", .url = "http://h/sse"}), ErrorIs(kSse));

  // The stdio entry would convert by itself, yet the result holds only the error and no partial
  // list.
  std::vector<McpServer> list;
  list.emplace_back(McpServerStdio{.name = "a", .command = "a"});
  list.emplace_back(McpServerSse{.name = "old", .url = "http://h/sse"});
  EXPECT_THAT(extension_configs_from_mcp_servers(std::move(list)), ErrorIs(kSse));

  std::vector<McpServer> good;
  good.emplace_back(McpServerStdio{.name = "a", .command = "a"});
  good.emplace_back(McpServerHttp{.name = "b", .url = "http://127.0.0.1:1/"});
  auto configs = extension_configs_from_mcp_servers(std::move(good));
  ASSERT_THAT(configs, HasValue());
  ASSERT_EQ(configs->size(), 2u);
  EXPECT_EQ((*configs)[0].name(), "a");
  EXPECT_TRUE((*configs)[1].is<ExtensionConfig::StreamableHttp>());
  EXPECT_THAT(extension_configs_from_mcp_servers({}), HasValue());
}

TEST(ServerExtensionConfigs, PluginServersRunFromThePluginDirectory) {
  const std::filesystem::path root = "/opt/plugins/tools";
  // Only the exact text ${PLUGIN_ROOT} is replaced, at each occurrence in the command, arguments,
  // working directory and environment values. Two in a row give the root twice, while the forms
  // without braces, with blanks or in lower case stay as written.
  auto config = plugin_server_extension_config(
      "tools", root, "db",
      PluginMcpServer{.command = "${PLUGIN_ROOT}/bin/db",
                      .args = {"--data=${PLUGIN_ROOT}/data", "$PLUGIN_ROOT", "${ PLUGIN_ROOT }", "${plugin_root}",
                               "${PLUGIN_ROOT}${PLUGIN_ROOT}"},
                      .cwd = "${PLUGIN_ROOT}/work",
                      .env = {{"DB_HOME", "${PLUGIN_ROOT}/home"}, {"LD_PRELOAD", "x"}}});
  // LD_PRELOAD is gone, PLUGIN_ROOT has been added, and the time-out is 300 although the entry
  // sets none.
  EXPECT_EQ(written(config),
            R"({"type":"stdio","name":"tools:db","description":"","cmd":"/opt/plugins/tools/bin/db",)"
            R"("args":["--data=/opt/plugins/tools/data","$PLUGIN_ROOT","${ PLUGIN_ROOT }","${plugin_root}",)"
            R"("/opt/plugins/tools/opt/plugins/tools"],"envs":{"DB_HOME":"/opt/plugins/tools/home",)"
            R"("PLUGIN_ROOT":"/opt/plugins/tools"},"env_keys":[],"timeout":300,"cwd":"/opt/plugins/tools/work",)"
            R"("bundled":false})");

  // The server's own PLUGIN_ROOT wins; without a working directory there is none.
  auto own = plugin_server_extension_config("p", root, "s",
                                            PluginMcpServer{.command = "run", .env = {{"PLUGIN_ROOT", "/elsewhere"}}});
  const auto& stdio = std::get<ExtensionConfig::Stdio>(own.variant());
  EXPECT_EQ(stdio.envs, (TextMap{{"PLUGIN_ROOT", "/elsewhere"}}));
  EXPECT_EQ(stdio.cwd, std::nullopt);
  EXPECT_EQ(stdio.cmd, "run");
}
