/*
 * Tests how command-line values become extension configurations. An extension string is split into
 * an optional name, leading variable assignments, a command and arguments, and an address gets a
 * name derived from its host, port and path. The last tests cover the step that combines all
 * values into one labelled list and warns about those it skips. The cases are mostly tables of
 * input and expected result, and the input is printed when one fails.
 */
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo-cli/session/extension_strings.hpp"
#include "zelvo-cli/session/output/console.hpp"
#include "zelvo/config/extension_config.hpp"
#include "zelvo/config/platform_extensions.hpp"

using zelvo::config::ExtensionConfig;
using zelvo::config::TextMap;
using namespace zelvo_cli;

namespace {

// Returns a copy, or an empty entry when the type is wrong, so the caller's comparison fails
// instead of reading through a null pointer.
ExtensionConfig::Stdio stdio_of(const ExtensionConfig& config) {
  EXPECT_TRUE(config.is<ExtensionConfig::Stdio>()) << config.type_tag();
  const auto* stdio = std::get_if<ExtensionConfig::Stdio>(&config.variant());
  return stdio != nullptr ? *stdio : ExtensionConfig::Stdio{};
}

std::vector<std::string> labels_of(const std::vector<CliExtensionItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.label);
  return out;
}

// Registers a platform extension for the length of a test.
class RegisteredPlatform {
 public:
  // The registry is shared by the whole process, so the entry is visible to every lookup until the
  // destructor removes it. The key also serves as both names.
  explicit RegisteredPlatform(std::string key) : key_(std::move(key)) {
    zelvo::config::PlatformExtensionRegistry::global().add({.key = key_, .name = key_, .display_name = key_});
  }
  // Runs on an early return from a failed ASSERT too, so the entry does not leak into later tests.
  ~RegisteredPlatform() { zelvo::config::PlatformExtensionRegistry::global().remove(key_); }
  // A copy would remove the key while the other object still relies on it.
  RegisteredPlatform(const RegisteredPlatform&) = delete;
  RegisteredPlatform& operator=(const RegisteredPlatform&) = delete;

 private:
  std::string key_;
};

}  // namespace

// A name consists of ASCII letters, digits, "_" and "-", and something other than blanks must
// follow the colon. Without a name the text comes back whole in rest, so a caller can go on with
// rest in both cases.
TEST(ExtensionName, OnlyAWordOfTwoOrMoreCharactersBeforeACommandIsAName) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
    std::string rest;
  };
  const Case cases[] = {
      {"srv:npx -y pkg", "srv", "npx -y pkg"},
      {"my_ext-2:run", "my_ext-2", "run"},
      // The rest is kept exactly, blanks and later colons included.
      {"srv: run", "srv", " run"},
      {"srv:run a:b", "srv", "run a:b"},
      {"ab:/usr/bin/x", "ab", "/usr/bin/x"},
      // A drive letter, a one-character prefix, a URL scheme and other characters are no name.
      {"C:\\tools\\srv.exe", std::nullopt, "C:\\tools\\srv.exe"},
      {"x:cmd", std::nullopt, "x:cmd"},
      {"http://example.org/mcp", std::nullopt, "http://example.org/mcp"},
      {"bad name:run", std::nullopt, "bad name:run"},
      {"a.b:run", std::nullopt, "a.b:run"},
      {"nämé:run", std::nullopt, "nämé:run"},
      {":run", std::nullopt, ":run"},
      // Nothing usable after the colon.
      {"name:", std::nullopt, "name:"},
      {"name:   ", std::nullopt, "name:   "},
      {"name:\t\u3000", std::nullopt, "name:\t\u3000"},
      {"no colon here", std::nullopt, "no colon here"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto split = split_extension_name(c.text);
    EXPECT_EQ(split.name, c.name) << c.text;
    EXPECT_EQ(split.rest, c.rest) << c.text;
  }
}

// Without a given name the extension is called after the last part of the command's path, with
// both "/" and "\" as separators on any platform.
TEST(ExtensionString, ParsesNameEnvironmentCommandAndArguments) {
  struct Case {
    std::string text;
    std::string name;
    std::string cmd;
    std::vector<std::string> args;
    TextMap envs;
  };
  // Assignments count only before the command: in the second case FOO and BAR become variables,
  // while "--port=8080" stays an argument. A quote has meaning only where a word starts, so "it's"
  // keeps its apostrophe but 'a b' becomes one argument.
  const Case cases[] = {
      {"srv:npx -y pkg", "srv", "npx", {"-y", "pkg"}, {}},
      {"FOO=1 BAR=2 python server.py --port=8080", "python", "python", {"server.py", "--port=8080"},
       {{"FOO", "1"}, {"BAR", "2"}}},
      {"C:\\tools\\srv.exe", "srv.exe", "C:\\tools\\srv.exe", {}, {}},
      {"x:cmd", "x:cmd", "x:cmd", {}, {}},
      {"name:", "name:", "name:", {}, {}},
      {"name:   ", "name:", "name:", {}, {}},
      {"/usr/local/bin/server --a b", "server", "/usr/local/bin/server", {"--a", "b"}, {}},
      {"tools/bin\\win.cmd", "win.cmd", "tools/bin\\win.cmd", {}, {}},
      // A later assignment of a variable wins; key and value may be empty; a value keeps its "=".
      {"A=1 A=2 =empty K= Q=a=b run", "run", "run", {}, {{"A", "2"}, {"", "empty"}, {"K", ""}, {"Q", "a=b"}}},
      // Reserved variables are dropped, whatever their case.
      {"PATH=/x ld_preload=y OK=1 run", "run", "run", {}, {{"OK", "1"}}},
      {"db:\"my tool\" 'a b' it's", "db", "my tool", {"a b", "it's"}, {}},
      {"\"my tool\"", "my tool", "my tool", {}, {}},
      {"dir/", "dir", "dir/", {}, {}},
      // Commands that name no file, or whose file name is not UTF-8, give "unnamed".
      {"/", "unnamed", "/", {}, {}},
      {"./", "unnamed", "./", {}, {}},
      {"../..", "unnamed", "../..", {}, {}},
      {"C:\\", "unnamed", "C:\\", {}, {}},
      {"/opt/\xff\xfe", "unnamed", "/opt/\xff\xfe", {}, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_extension_string(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    ExtensionConfig::Stdio expected;
    expected.name = c.name;
    expected.cmd = c.cmd;
    expected.args = c.args;
    expected.envs = c.envs;
    // The strings cannot set a timeout, so each result carries this default.
    expected.timeout = 300;
    // Comparing whole structs also checks that the fields not set above keep their defaults.
    EXPECT_EQ(stdio_of(*parsed), expected) << c.text;
  }
}

TEST(ExtensionString, RefusesStringsWithoutACommand) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A name prefix does not make up for a missing command, and words that are empty once their
  // quotes are removed do not count as one.
  const Case cases[] = {
      {"FOO=1 BAR=2", "No command provided in extension string"},
      {"", "No command provided in extension string"},
      {"   ", "No command provided in extension string"},
      {"srv:FOO=1", "No command provided in extension string"},
      {"'' \"\"", "No command provided in extension string"},
      {"echo 'a", "Unmatched quote in command"},
      {"srv:run \"x", "Unmatched quote in command"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_extension_string(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(StreamableHttpFromUrl, NamesTheExtensionAfterHostPortAndPath) {
  struct Case {
    std::string url;
    std::string name;
  };
  // Each character other than a letter, digit, "_" or "-" turns into its own "_", without merging
  // neighbours. "[::1]" thus gives "___1_", and the colon before the port adds another, which
  // makes "___1__3000_mcp". Slashes at the end are dropped first.
  const Case cases[] = {
      {"https://example.com/mcp", "example_com_mcp"},
      // The scheme's default port written out changes nothing; another scheme's default does.
      {"https://example.com:443/mcp", "example_com_mcp"},
      {"http://example.com:80/mcp", "example_com_mcp"},
      {"http://example.com:443/mcp", "example_com_443_mcp"},
      {"http://localhost:8080/a/b/", "localhost_8080_a_b"},
      {"https://Example.COM/", "example_com"},
      {"https://example.com", "example_com"},
      {"https://example.com///", "example_com"},
      // Query and fragment play no part.
      {"https://example.com/mcp/?token=1#top", "example_com_mcp"},
      {"http://127.0.0.1:3000/mcp", "127_0_0_1_3000_mcp"},
      {"http://[::1]:3000/mcp", "___1__3000_mcp"},
      {"http://my-host.example/v1/mcp", "my-host_example_v1_mcp"},
      // The path as the parser writes it: percent-encoded, dot segments resolved.
      {"http://example.com/a b", "example_com_a_20b"},
      {"http://example.com/a/../b", "example_com_b"},
      // Nothing usable, or no URL at all.
      {"file:///", "unnamed"},
      {"not a url", "unnamed"},
      {"example.com/mcp", "unnamed"},
      {"", "unnamed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(streamable_http_extension_from_url(c.url, 300).name(), c.name) << c.url;
  }
}

TEST(StreamableHttpFromUrl, KeepsTheAddressAsGivenAndFillsEveryField) {
  // The second value is no URL at all: it still yields an entry with that text as its address, not
  // an error.
  for (const std::string url : {"https://example.com/mcp/?token=1#top", "not a url"}) {
    const auto config = streamable_http_extension_from_url(url, 42);
    ASSERT_TRUE(config.is<ExtensionConfig::StreamableHttp>());
    ExtensionConfig::StreamableHttp expected;
    // Taken from the result because the test above covers the names; this one is about the other
    // fields.
    expected.name = config.name();
    expected.uri = url;
    expected.timeout = 42;
    EXPECT_EQ(std::get<ExtensionConfig::StreamableHttp>(config.variant()), expected) << url;
  }
  // The largest value passes through, so the timeout is neither capped nor converted to a narrower
  // type.
  EXPECT_EQ(streamable_http_extension_from_url("https://example.com/mcp", UINT64_MAX).timeout(), UINT64_MAX);
}

TEST(CliExtensions, ShortensLabelsToFiveCharacters) {
  struct Case {
    std::string text;
    std::string shortened;
  };
  // Characters are counted, not bytes: "äöüßé" takes ten bytes in UTF-8 and is still left whole.
  // The ellipsis is added only when something was cut off.
  const Case cases[] = {
      {"", ""},
      {"abcde", "abcde"},
      {"abcdef", "abcde\u2026"},
      {"äöüßé", "äöüßé"},
      {"äöüßéx", "äöüßé\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_label_text(c.text), c.shortened) << c.text;
}

TEST(CliExtensions, SkipsInvalidValuesWithAWarningAndKeepsTheirNumbers) {
  std::ostringstream out;
  std::ostringstream err;
  const auto console = output::plain_console(out, err);
  const auto items = cli_extensions({"npx -y pkg", "echo 'a", "srv:uvx tool"}, {}, {}, console);
  // The number is the position on the command line. The second value is skipped, yet the third
  // stays #3, so a label still points at what the user typed.
  EXPECT_EQ(labels_of(items), (std::vector<std::string>{"stdio #1(npx -\u2026)", "stdio #3(srv:u\u2026)"}));
  EXPECT_EQ(err.str(), "Warning: Invalid --extension value 'echo 'a' (Unmatched quote in command); ignoring\n");
  EXPECT_EQ(out.str(), "");
  ASSERT_EQ(items.size(), 2u);
  // True because the name "npx" comes from the command; "srv" below was given, so that entry must
  // not be renamed.
  EXPECT_TRUE(items[0].auto_named);
  EXPECT_EQ(items[0].config, *parse_extension_string("npx -y pkg"));
  EXPECT_FALSE(items[1].auto_named);
  EXPECT_EQ(items[1].config.name(), "srv");

  // A fresh stream, so that the warning from the first call does not show up in the comparison.
  std::ostringstream quiet;
  const auto none_bad = cli_extensions({"FOO=1"}, {}, {}, output::plain_console(out, quiet));
  EXPECT_TRUE(none_bad.empty());
  EXPECT_EQ(quiet.str(), "Warning: Invalid --extension value 'FOO=1' (No command provided in extension string); ignoring\n");
}

TEST(CliExtensions, ListsStdioThenHttpThenBuiltins) {
  // Registered in lower case and asked for as "Pelloran_Probe" below, to show that the lookup
  // ignores case.
  RegisteredPlatform probe("pelloran_probe");
  std::ostringstream out;
  std::ostringstream err;
  const auto items = cli_extensions({"abcde", "run"}, {{"https://example.com/mcp", 300}, {"http://h:9/x", 7}},
                                    {"developer, memory", "Pelloran_Probe,", " legacy-service "},
                                    output::plain_console(out, err));
  // Blanks around a built-in's name are trimmed. The comma at the end of "Pelloran_Probe," leaves
  // an empty name, which is kept as an entry of its own, so three values give five built-ins and
  // the list has 2 + 2 + 5 = 9 items.
  EXPECT_EQ(labels_of(items), (std::vector<std::string>{"stdio #1(abcde)", "stdio #2(run)", "http #1(https\u2026)",
                                                        "http #2(http:\u2026)", "developer", "memory", "Pelloran_Probe",
                                                        "", "legacy-service"}));
  EXPECT_EQ(err.str(), "");
  // Has to stop the test on a mismatch, since the lines below index up to 8.
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[2].config, streamable_http_extension_from_url("https://example.com/mcp", 300));
  EXPECT_EQ(items[3].config.timeout(), 7u);
  // developer is one of the program's in-process extensions; memory is not.
  EXPECT_EQ(items[4].config, ExtensionConfig(ExtensionConfig::Platform{.name = "developer"}));
  EXPECT_EQ(items[5].config, ExtensionConfig(ExtensionConfig::Builtin{.name = "memory"}));
  // The entry keeps the spelling from the command line, not the registered one.
  EXPECT_EQ(items[6].config, ExtensionConfig(ExtensionConfig::Platform{.name = "Pelloran_Probe"}));
  EXPECT_EQ(items[7].config, ExtensionConfig(ExtensionConfig::Builtin{.name = ""}));
  EXPECT_EQ(items[8].config, ExtensionConfig(ExtensionConfig::Builtin{.name = "legacy-service"}));
  // Only the two commands count as auto-named. The addresses do not, although their names are
  // derived as well, so a clash on one of those is an error and not a reason to rename.
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].auto_named, i < 2) << items[i].label;
}
