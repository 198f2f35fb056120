/*
 * Turns the raw text of command-line values into typed results and compares them with tables of
 * expected records. A read_* function is called first for the conversion rules, then the matching
 * args::ValueParser for its type name, its error text and the std::any it hands back. Parsers over
 * a fixed word list go through check_set_parser, which compares enumerators by number. The tests
 * share no state, so their order does not matter.
 */
#include "zelvo-cli/tree/value_parsers.hpp"

#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvo_cli {
namespace {

// One row: text goes in, url and timeout are what the reader has to give back. timeout is 64 bits
// wide so that a row can hold 18446744073709551615.
struct StreamableCase {
  std::string text;
  std::string url;
  std::uint64_t timeout;
};

// The first word becomes the URL whatever it looks like, so a lone timeout=5 is a URL with the
// default of 300. Later words count only as a well-formed, lower-case timeout=N. A bad one is
// skipped without undoing an earlier good one: 10 followed by abc stays 10, while 10 followed by
// 20 ends at 20.
TEST(StreamableHttpExtensionTest, ReadsUrlAndTimeout) {
  const std::vector<StreamableCase> cases = {
      {"http://localhost:8080/mcp timeout=100", "http://localhost:8080/mcp", 100},
      {"http://localhost:8080/mcp", "http://localhost:8080/mcp", 300},
      {"http://a timeout=10 timeout=20", "http://a", 20},
      {"http://a timeout=10 timeout=abc", "http://a", 10},
      {"http://a timeout=abc", "http://a", 300},
      {"http://a timeout=-5", "http://a", 300},
      {"http://a timeout=", "http://a", 300},
      {"http://a Timeout=5", "http://a", 300},
      {"http://a timeout=+5", "http://a", 5},
      {"http://a timeout=+", "http://a", 300},
      {"http://a timeout=18446744073709551615", "http://a", 18446744073709551615ULL},
      {"http://a timeout=18446744073709551616", "http://a", 300},
      {"http://a retries=3 timeout=7 extra", "http://a", 7},
      {"http://a timeout=5=6", "http://a", 300},
      {"   ", "", 300},
      {"", "", 300},
      {"timeout=5", "timeout=5", 300},
      {"  http://a\t\ttimeout=8\n", "http://a", 8},
      // U+3000 IDEOGRAPHIC SPACE and U+00A0 NO-BREAK SPACE separate words as well.
      {"http://a\u3000timeout=9", "http://a", 9},
      {"http://a\u00a0timeout=11", "http://a", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const StreamableHttpExtension got = read_streamable_http_extension(c.text);
    EXPECT_EQ(got.url, c.url);
    EXPECT_EQ(got.timeout, c.timeout);
  }
}

TEST(StreamableHttpExtensionTest, ParserNeverFailsAndYieldsTheRecord) {
  const args::ValueParser parser = parse_streamable_http_extension();
  EXPECT_EQ(parser.type_name, "StreamableHttpExtension");
  EXPECT_FALSE(parser.values.has_value());
  // Blank and malformed texts still give a record. The pointer form of any_cast returns null on a
  // type mismatch instead of throwing, which lets the loop go on to the next text.
  for (const char* text : {"", " ", "http://a timeout=x", "timeout=1"}) {
    auto result = parser.parse(text);
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_NE(std::any_cast<StreamableHttpExtension>(&*result), nullptr);
  }
  auto result = parser.parse("http://a timeout=42");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(std::any_cast<StreamableHttpExtension>(*result),
            (StreamableHttpExtension{"http://a", 42}));
}

// Later equals signs belong to the value: a=b=c gives key a and value b=c. Either side may be
// empty, so a lone = is a valid pair of two empty strings.
TEST(KeyValueTest, SplitsAtTheFirstEquals) {
  const std::vector<std::pair<std::string, KeyValue>> cases = {
      {"a=1", {"a", "1"}},        {"a=b=c", {"a", "b=c"}}, {"b=x=y", {"b", "x=y"}},
      {"=x", {"", "x"}},          {"a=", {"a", ""}},       {"key=", {"key", ""}},
      {"=", {"", ""}},            {"k=with space", {"k", "with space"}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto got = read_key_value(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected);
  }
}

TEST(KeyValueTest, TextWithoutEqualsFails) {
  // The loop variable is a std::string because the expected message is built with + from a literal
  // and the text.
  for (const std::string text : {"abc", "", "a b"}) {
    auto got = read_key_value(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), "invalid KEY=VALUE: " + text);
  }
  const args::ValueParser parser = parse_key_value();
  EXPECT_EQ(parser.type_name, "KeyValue");
  auto refused = parser.parse("abc");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid KEY=VALUE: abc");
  auto accepted = parser.parse("user=alice");
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(std::any_cast<KeyValue>(*accepted), (KeyValue{"user", "alice"}));
}

// Case and spaces are dropped before the comparison: TUTORIAL and " tutorial " both reach
// tutorial, and "Computer Controller" becomes computercontroller.
TEST(BuiltinServerTest, NamesAreFoldedBeforeMatching) {
  const std::vector<std::pair<std::string, BuiltinServer>> cases = {
      {"autovisualiser", BuiltinServer::Autovisualiser},
      {"computercontroller", BuiltinServer::Computercontroller},
      {"computer controller", BuiltinServer::Computercontroller},
      {"Computer Controller", BuiltinServer::Computercontroller},
      {"memory", BuiltinServer::Memory},
      {"Memory", BuiltinServer::Memory},
      {"tutorial", BuiltinServer::Tutorial},
      {"TUTORIAL", BuiltinServer::Tutorial},
      {" tutorial ", BuiltinServer::Tutorial},
  };
  for (const auto& [word, expected] : cases) {
    SCOPED_TRACE(word);
    auto got = read_builtin_server(word);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected);
    // Round trip: the name given for an enumerator has to read back as the same enumerator.
    EXPECT_EQ(read_builtin_server(builtin_server_name(expected)), got);
  }
}

// The error carries the word before folding, so FooBar is reported as FooBar. The whole folded
// word has to match, which is why Memory2 fails.
TEST(BuiltinServerTest, OtherWordsFailNamingTheWordAsTyped) {
  for (const std::string word : {"foo", "", "Memory2", "tutorial-x", "developer"}) {
    auto got = read_builtin_server(word);
    ASSERT_FALSE(got.has_value()) << word;
    EXPECT_EQ(got.error(), "Invalid command: " + word);
  }
  const args::ValueParser parser = parse_builtin_server_name();
  EXPECT_EQ(parser.type_name, "BuiltinServer");
  // No word list: the folding would be undone by an exact comparison against names.
  EXPECT_FALSE(parser.values.has_value());
  auto refused = parser.parse("FooBar");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Invalid command: FooBar");
}

// member is the enumerator's numeric value, which lets one row type serve different enums.
struct SetCase {
  std::string word;
  std::optional<std::size_t> member;  // absent: refused
};

// Runs the rows against a parser whose std::any has to hold exactly Enum. ASSERT_* leaves a
// function with a plain return, so this one must return void, and a fatal failure ends the helper
// but not the test that called it.
template <class Enum>
void check_set_parser(const args::ValueParser& parser, const std::vector<SetCase>& cases) {
  ASSERT_TRUE(parser.values.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto got = parser.parse(c.word);
    // A refused word has no value to inspect, so the row ends before the dereference below.
    if (!c.member) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    const Enum* member = std::any_cast<Enum>(&*got);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(static_cast<std::size_t>(*member), *c.member);
  }
}

// The numbers pin the enumerator order. Hidden aliases parse to the same member as the main name,
// pwsh and powershell both to 3, yet names() leaves them out. Matching is exact: Bash and PWSH are
// refused.
TEST(ValueSetParserTest, CompletionShell) {
  const args::ValueParser parser = parse_completion_shell();
  EXPECT_EQ(parser.type_name, "CompletionShell");
  check_set_parser<CompletionShell>(
      parser, {{"bash", 0}, {"elvish", 1}, {"fish", 2}, {"powershell", 3}, {"pwsh", 3}, {"nu", 4},
               {"nushell", 4}, {"zsh", 5}, {"Bash", std::nullopt}, {"tcsh", std::nullopt},
               {"", std::nullopt}, {"PWSH", std::nullopt}});
  EXPECT_EQ(parser.values->names(),
            (std::vector<std::string>{"bash", "elvish", "fish", "powershell", "nu", "zsh"}));
  EXPECT_EQ(completion_shell_value(CompletionShell::Powershell).hidden_aliases,
            std::vector<std::string>{"pwsh"});
  EXPECT_EQ(completion_shell_value(CompletionShell::Nu).name, "nu");
}

// The order differs from CompletionShell, zsh being 1 here and 5 there, so numbers must not be
// carried from one enum to the other. elvish is refused here.
TEST(ValueSetParserTest, TermShell) {
  const args::ValueParser parser = parse_term_shell();
  EXPECT_EQ(parser.type_name, "TermShell");
  check_set_parser<TermShell>(
      parser, {{"bash", 0}, {"zsh", 1}, {"fish", 2}, {"nu", 3}, {"nushell", 3}, {"powershell", 4},
               {"pwsh", 4}, {"elvish", std::nullopt}, {"Zsh", std::nullopt}});
  EXPECT_EQ(parser.values->names(),
            (std::vector<std::string>{"bash", "zsh", "fish", "nu", "powershell"}));
  EXPECT_EQ(term_shell_value(TermShell::Nu).hidden_aliases, std::vector<std::string>{"nushell"});
}

// Platform words match exactly, without the folding that builtin server names get: CLI and Desktop
// are refused.
TEST(ValueSetParserTest, ServePlatform) {
  const args::ValueParser parser = parse_platform();
  EXPECT_EQ(parser.type_name, "ServePlatform");
  check_set_parser<ServePlatform>(parser, {{"cli", 0},
                                           {"desktop", 1},
                                           {"CLI", std::nullopt},
                                           {"Desktop", std::nullopt},
                                           {"web", std::nullopt}});
  EXPECT_EQ(parser.values->names(), (std::vector<std::string>{"cli", "desktop"}));
  EXPECT_EQ(platform_value(ServePlatform::Cli).name, "cli");
  EXPECT_TRUE(platform_value(ServePlatform::Desktop).hidden_aliases.empty());
}

}  // namespace
}  // namespace zelvo_cli
