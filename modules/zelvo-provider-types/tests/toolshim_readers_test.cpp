/*
 * Checks the readers that find tool calls in a model's plain text, either between call markers or
 * as JSON objects in prose. A name found there is resolved against the offered tools, and the
 * arguments are parsed leniently. A request to run code that no offered tool can serve is turned
 * into a shell call when its code is one simple Developer.shell call; otherwise it sets
 * missing_code_tool. The small helpers for names, literals and byte ranges are checked first, then
 * the readers as a whole, including very deep and very long input.
 */
#include "zelvo-provider-types/toolshim_readers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/common/hostile_inputs.hpp"
#include "toolshim_test_support.hpp"

namespace zelvo_provider_types {
namespace {

using namespace test_support;

using mcp::Json;

// A name may carry a functions. prefix, a :0 index, surrounding spaces or dots in place of the
// double underscore. A short name must equal the whole part after the double underscore, so
// "shell" matches developer__shell and "hell" does not.
TEST(ToolshimResolveToolName, CandidatesAndSuffixMatches) {
  const auto shell = tools_named({"developer__shell", "other__tool"});
  struct Case {
    const char* name;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"functions.developer__shell:0", "developer__shell"},
      {"developer.shell", "developer__shell"},
      {"shell", "developer__shell"},
      {"  developer__shell  ", "developer__shell"},
      {"ns.sub.shell", "developer__shell"},
      {"tool", "other__tool"},
      {"hell", std::nullopt},
      {"", std::nullopt},
      {"functions.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(toolshim_resolve_tool_name(c.name, shell), c.expected) << c.name;
  // Two different tools end in the same part, so the short name is ambiguous and nothing is
  // picked.
  EXPECT_EQ(toolshim_resolve_tool_name("shell", tools_named({"a__shell", "b__shell"})), std::nullopt);
  // The same tool listed twice is not an ambiguity, because both matches give one name.
  EXPECT_EQ(toolshim_resolve_tool_name("shell", tools_named({"a__shell", "a__shell"})), "a__shell");
  // An exact name wins over a suffix match, so the second tool does not make this ambiguous.
  EXPECT_EQ(toolshim_resolve_tool_name("shell", tools_named({"shell", "a__shell"})), "shell");
}

// Prefix, index, surrounding quotes and punctuation are dropped and letters become lower case,
// while underscores and hyphens inside the word stay. Text of punctuation alone becomes an empty
// word.
TEST(ToolshimCanonicalToolWord, Table) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {" functions.Execute_Code:1 ", "execute_code"},
      {"tools.EXECUTE", "execute"},
      {"`execute_code`,", "execute_code"},
      {"\"run-me\"", "run-me"},
      {"...", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(toolshim_canonical_tool_word(in), out) << in;
}

TEST(ToolshimMissingCodeTool, TextValueAndMixedText) {
  const auto shell = tools_named({"developer__shell"});
  // Whole words are compared, so "executed" does not count as "execute", while a colon before the
  // word does not hide it.
  EXPECT_TRUE(toolshim_names_missing_code_tool("please call functions.execute_code:0 now", shell));
  EXPECT_TRUE(toolshim_names_missing_code_tool("x:execute", shell));
  EXPECT_FALSE(toolshim_names_missing_code_tool("executed code", shell));
  // The offered code tool can serve the request, so nothing is missing.
  EXPECT_FALSE(toolshim_names_missing_code_tool("execute_code", tools_named({"code_execution__execute_code"})));

  EXPECT_TRUE(toolshim_value_names_missing_code_tool(Json::parse(R"([{"a": {"name": "execute"}}])"), shell));
  // The tool word counts only as the string value of a name member; here it stands in an array
  // under another key.
  EXPECT_FALSE(toolshim_value_names_missing_code_tool(Json::parse(R"({"name": 5, "x": ["execute"]})"), shell));

  // Several JSON values in one text are read one after another, and the third one names the tool.
  EXPECT_TRUE(toolshim_text_names_missing_code_tool(R"(1 {"x": 1} {"name": "execute_code"})", shell));
  // Text that does not read as JSON is searched by words instead.
  EXPECT_TRUE(toolshim_text_names_missing_code_tool("{broken execute_code", shell));
  EXPECT_TRUE(toolshim_text_names_missing_code_tool("run execute {", shell));
  EXPECT_FALSE(toolshim_text_names_missing_code_tool(R"({"name": "shell"} trailing {{{)", shell));
  EXPECT_FALSE(toolshim_text_names_missing_code_tool("", shell));
}

TEST(ToolshimParseLenientJson, DoublesInvalidEscapesOnly) {
  // \d is not a JSON escape, so its backslash is doubled and the path keeps it. Escapes that JSON
  // knows, as in the next input, keep their meaning.
  const auto path = toolshim_parse_lenient_json(R"({"path": "C:\dir"})");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ((*path)["path"], "C:\\dir");
  const auto valid = toolshim_parse_lenient_json(R"({"a": "x\n\u0041\\"})");
  ASSERT_TRUE(valid.has_value());
  EXPECT_EQ((*valid)["a"], "x\nA\\");
  EXPECT_FALSE(toolshim_parse_lenient_json("{not json").has_value());
  EXPECT_FALSE(toolshim_parse_lenient_json("\"abc\\").has_value());
  // Extreme nesting must end in an empty result and not exhaust the stack.
  EXPECT_FALSE(toolshim_parse_lenient_json(std::string(100000, '[')).has_value());
}

// A backslash is dropped and the character after it kept, so \n inside the quotes becomes the
// letter n and not a line break. In 'abc\' the last quote is escaped and closes nothing, and a
// lone quote cannot serve as both ends.
TEST(ToolshimUnquoteLiteral, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"'ls -la'", "ls -la"},
      {"\"a\\nb\"", "anb"},
      {"'it\\'s'", "it's"},
      {"''", ""},
      {"'", std::nullopt},
      {"'abc\"", std::nullopt},
      {"'abc\\'", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(toolshim_unquote_literal(in), out) << in;
}

// Offsets are bytes and the end is exclusive. The text has four bytes, with the accented letter in
// bytes 1 and 2, so a range starting at 2 would split it and is refused, as are an end past the
// text and a start after the end.
TEST(ToolshimNodeText, RangesAndCharacterBoundaries) {
  const std::string src = "a\xC3\xA9z";
  EXPECT_EQ(toolshim_node_text(0, 1, src), "a");
  EXPECT_EQ(toolshim_node_text(1, 3, src), "\xC3\xA9");
  EXPECT_EQ(toolshim_node_text(0, 4, src), src);
  EXPECT_EQ(toolshim_node_text(2, 3, src), std::nullopt);
  EXPECT_EQ(toolshim_node_text(0, 5, src), std::nullopt);
  EXPECT_EQ(toolshim_node_text(3, 1, src), std::nullopt);
}

TEST(ToolshimCodeCallToShell, AcceptsOnlyOneWellFormedDeveloperShellCall) {
  const auto shell = tools_named({"developer__shell"});
  auto code = [](std::string c) { return Json{{"code", std::move(c)}}; };
  const auto ok = toolshim_code_call_to_shell("execute_code", code("Developer.shell({command: 'ls -la'})"), shell);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, call("developer__shell", Json{{"command", "ls -la"}}));
  // A declaration around the call and a quoted key are both accepted, since the call is still the
  // single one in the code.
  const auto quoted_key =
      toolshim_code_call_to_shell("functions.execute", code("const r = Developer.shell({\"command\": \"pwd\"});"), shell);
  ASSERT_TRUE(quoted_key.has_value());
  EXPECT_EQ(quoted_key->arguments, (Json{{"command", "pwd"}}));

  // Converting must not lose or invent anything: a second call, an extra option, a variable as the
  // command or a syntax error each leave the request unconverted. Code without a shell call has
  // nothing to convert.
  const std::vector<std::string> refused = {
      "Developer.shell({command: 'a'}); Developer.shell({command: 'b'})",
      "Developer.shell({cmd: 'a'})",
      "Developer.shell({command: x})",
      "Developer.shell({command: 'a', timeout: 1})",
      "Developer.shell('a')",
      "Developer.shell({command: 'a'}",
      "console.log('nothing')",
  };
  for (const auto& c : refused) EXPECT_FALSE(toolshim_code_call_to_shell("execute_code", code(c), shell)) << c;
  // The request must name a code tool, and a shell tool must be offered to receive the converted
  // call.
  EXPECT_FALSE(toolshim_code_call_to_shell("run", code("Developer.shell({command: 'a'})"), shell));
  EXPECT_FALSE(toolshim_code_call_to_shell("execute_code", code("Developer.shell({command: 'a'})"),
                                           tools_named({"developer__read"})));
  EXPECT_FALSE(toolshim_code_call_to_shell("execute_code", Json{{"code", 5}}, shell));
  EXPECT_FALSE(toolshim_code_call_to_shell("execute_code", Json::array(), shell));
}

TEST(ToolshimParseToolCalls, MarkerCalls) {
  const auto shell = tools_named({"developer__shell"});
  // Text before and after the markers is ignored.
  const auto one =
      toolshim_parse_tool_calls("x" + marker_call("functions.developer__shell:0", R"({"command": "ls"})") + "y", shell);
  ASSERT_EQ(one.calls.size(), 1u);
  EXPECT_EQ(one.calls[0], call("developer__shell", Json{{"command", "ls"}}));
  EXPECT_FALSE(one.missing_code_tool);

  // A brace instead of the argument marker, and a call after it.
  const std::string brace_form = std::string(kToolCallBegin) + " shell {\"command\": \"pwd\"} " +
                                 std::string(kToolCallEnd) + marker_call("shell", R"({"command": "C:\dir"})");
  // The first call has no argument marker, so its name ends at the brace. The second shows that
  // reading goes on after it and that marker arguments are parsed leniently too.
  const auto two = toolshim_parse_tool_calls(brace_form, shell);
  ASSERT_EQ(two.calls.size(), 2u);
  EXPECT_EQ(two.calls[0].arguments, (Json{{"command", "pwd"}}));
  EXPECT_EQ(two.calls[1].arguments, (Json{{"command", "C:\\dir"}}));
}

TEST(ToolshimParseToolCalls, UnfinishedAndOddCalls) {
  const auto shell = tools_named({"developer__shell"});
  struct Case {
    std::string text;
    std::size_t calls;
    bool missing;
  };
  // A dropped call sets the flag only if its name, its argument text or a nested name member asks
  // for the code tool. A known tool with unusable arguments is dropped without it.
  const std::vector<Case> cases = {
      // Unfinished call ends reading; the call before it stays.
      {marker_call("shell", R"({"command": "a"})") + std::string(kToolCallBegin) + "shell {\"command\": \"b\"}" +
           marker_call("shell", R"({"command": "c"})").substr(0, 5),
       1, false},
      {std::string(kToolCallBegin) + "execute_code " + std::string(kToolCallArgumentBegin) + "{", 0, true},
      {std::string(kToolCallBegin) + "x {\"name\": \"execute\"", 0, true},
      // Resolved name with non-object arguments: dropped silently.
      {marker_call("shell", "[1, 2]"), 0, false},
      // Neither argument marker nor brace.
      {std::string(kToolCallBegin) + "shell" + std::string(kToolCallEnd), 0, false},
      {std::string(kToolCallBegin) + "execute_code" + std::string(kToolCallEnd), 0, true},
      // Unreadable arguments.
      {marker_call("shell", "{nope"), 0, false},
      {marker_call("execute_code", "{nope"), 0, true},
      {marker_call("unknown", R"(garbage {"name": "execute"} more)"), 0, true},
      // Unknown tool, value naming the missing tool deep inside.
      {marker_call("unknown", R"({"x": [{"name": "execute_code"}]})"), 0, true},
      {marker_call("unknown", R"({"x": 1})"), 0, false},
      {marker_call("unknown", R"({"name": "execute"})"), 0, true},
      {"", 0, false},
      {std::string(kToolCallBegin), 0, false},
  };
  for (const auto& c : cases) {
    const auto r = toolshim_parse_tool_calls(c.text, shell);
    EXPECT_EQ(r.calls.size(), c.calls) << c.text;
    EXPECT_EQ(r.missing_code_tool, c.missing) << c.text;
  }
}

TEST(ToolshimParseToolCalls, CodeExecutionRequests) {
  const auto shell = tools_named({"developer__shell"});
  // The raw strings need the j delimiter because the code contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  const auto one = toolshim_parse_tool_calls(
      marker_call("functions.execute_code:0", R"j({"code": "Developer.shell({command: 'ls -la'})"})j"), shell);
  ASSERT_EQ(one.calls.size(), 1u);
  EXPECT_EQ(one.calls[0], call("developer__shell", Json{{"command", "ls -la"}}));
  EXPECT_FALSE(one.missing_code_tool);

  // Two shell calls cannot become one, so no call is returned and the flag tells the caller that
  // the request went unserved.
  const auto two = toolshim_parse_tool_calls(
      marker_call("execute_code",
                  R"j({"code": "Developer.shell({command: 'a'}); Developer.shell({command: 'b'})"})j"),
      shell);
  EXPECT_TRUE(two.calls.empty());
  EXPECT_TRUE(two.missing_code_tool);

  // Wrapped in an object under an unknown name.
  const auto wrapped = toolshim_parse_tool_calls(
      marker_call("tool", R"j({"name": "execute", "arguments": {"code": "Developer.shell({'command': 'id'})"}})j"), shell);
  ASSERT_EQ(wrapped.calls.size(), 1u);
  EXPECT_EQ(wrapped.calls[0].arguments, (Json{{"command", "id"}}));

  // The short name resolves to the offered code tool by its suffix, so the code is passed on as it
  // is, even though a shell tool is offered as well.
  const auto native = toolshim_parse_tool_calls(marker_call("execute_code", R"({"code": "1+1"})"),
                                                tools_named({"developer__shell", "code_execution__execute_code"}));
  ASSERT_EQ(native.calls.size(), 1u);
  EXPECT_EQ(native.calls[0].name, "code_execution__execute_code");
  EXPECT_FALSE(native.missing_code_tool);
}

// The code of a code-execution request is the model's text: nesting deep enough to break the parser,
// or long enough to stall it, must leave the request unconverted, never crash or hold up the turn.
TEST(ToolshimParseToolCalls, DeepOrLongCodeIsLeftUnconverted) {
  const auto shell = tools_named({"developer__shell"});
  const std::string call_text = "Developer.shell({command: 'ls'});\n";
  auto request = [](const std::string& code) {
    // Dumping the object escapes the quotes and line breaks of the code, so the arguments stay
    // valid JSON.
    return marker_call("functions.execute_code:0", Json{{"code", code}}.dump());
  };
  std::vector<std::string> codes = zelvo_testing::hostile::deep_code_texts(call_text, 70'000);
  for (auto& open : zelvo_testing::hostile::deep_code_texts(call_text, 70'000, false)) codes.push_back(std::move(open));
  // This text is long without being deep, and the next one is long with many ordinary statements,
  // so depth alone cannot be the reason for refusing them.
  codes.push_back(call_text + std::string(120'000, ' ') + "x;");
  std::string statements = call_text;
  while (statements.size() < 120'000) statements += "let a = (1 + [2, {b: 3}][0]) < 4 ? f(<T>x) : g;\n";
  codes.push_back(std::move(statements));
  for (const auto& code : codes) {
    // A steady clock keeps changes of the system time out of the measurement. The limit of one
    // second also covers building the request text.
    const auto started = std::chrono::steady_clock::now();
    const auto r = toolshim_parse_tool_calls(request(code), shell);
    // Failure messages show the first 60 bytes, as the inputs are very long.
    EXPECT_TRUE(r.calls.empty()) << code.substr(0, 60);
    EXPECT_TRUE(r.missing_code_tool) << code.substr(0, 60);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << code.substr(0, 60);
  }

  // Ordinary nesting still converts.
  for (const auto& code : zelvo_testing::hostile::deep_code_texts(call_text, 50)) {
    // At depth 50 the same shell call is still found, so the refusal must begin somewhere above
    // that.
    const auto r = toolshim_parse_tool_calls(request(code), shell);
    ASSERT_EQ(r.calls.size(), 1u) << code;
    EXPECT_EQ(r.calls[0], call("developer__shell", Json{{"command", "ls"}}));
  }
}

TEST(ToolshimParseJsonCalls, BalancedObjectsInProse) {
  const auto shell = tools_named({"developer__shell"});
  EXPECT_EQ(toolshim_parse_json_calls(R"(I will run {"name": "shell", "arguments": {"command": "ls"}} now.)", shell),
            std::vector{call("developer__shell", Json{{"command", "ls"}})});
  // \x is no JSON escape, so the lenient parse keeps the backslash here as well.
  EXPECT_EQ(toolshim_parse_json_calls(R"({"name": "shell", "arguments": {"command": "dir C:\x"}})", shell),
            std::vector{call("developer__shell", Json{{"command", "dir C:\\x"}})});
  // Braces inside strings do not count; inner objects are not read again.
  EXPECT_EQ(toolshim_parse_json_calls(
                R"(a {"name": "shell", "arguments": {"command": "echo }{"}} b {"name":"developer__shell","arguments":{}})",
                shell),
            (std::vector{call("developer__shell", Json{{"command", "echo }{"}}), call("developer__shell", Json::object())}));
  // The outer object is balanced but has no name of its own, and reading continues after it, so
  // the call inside is not picked up.
  EXPECT_TRUE(toolshim_parse_json_calls(R"({"wrap": {"name": "shell", "arguments": {}}})", shell).empty());

  // A call needs a name that resolves, arguments that are an object, and balanced braces. In the
  // fifth text the inner empty object is balanced but names no tool.
  const std::vector<std::string> none = {
      R"({"name": "shell", "arguments": "ls"})",
      R"({"name": 5, "arguments": {}})",
      R"({"name": "shell"})",
      R"({"name": "nope", "arguments": {}})",
      R"({"name": "shell", "arguments": {})",
      "{{{{\"",
      "",
  };
  for (const auto& t : none) EXPECT_TRUE(toolshim_parse_json_calls(t, shell).empty()) << t;
  EXPECT_TRUE(
      toolshim_parse_json_calls(R"({"name": "shell", "arguments": {}})", tools_named({"a__shell", "b__shell"})).empty());
}

}  // namespace
}  // namespace zelvo_provider_types
