/*
 * Checks the text written for tool calls and tool results. A Recorder supplies a ToolOutput whose
 * callbacks append to its fields, so each test chooses width, styles and priority setting and then
 * compares what arrived. Small builders wrap arguments and content items into requests and
 * responses. The request tests cover the layouts, the cut to the terminal width and the shortening
 * of paths; the response tests cover which items and lines are shown and how control characters
 * are removed. One test uses the forms without a ToolOutput, which write to standard output, and
 * is skipped when that is a terminal.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "zelvo-cli/session/output/stdout_writer.hpp"
#include "zelvo-cli/session/output/tool_render.hpp"

using namespace zelvo_cli::output;
namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;

namespace {

// Built in a loop because the rule character takes three bytes in UTF-8, and the repeating
// constructor of std::string accepts a single char only.
const std::string kRule = [] {
  std::string rule;
  for (int k = 0; k < 40; ++k) rule += "─";
  return rule;
}();

// The header lines of a tool, plain.
std::string header(std::string_view shown) { return "\n  " + kRule + "\n  ▸ " + std::string(shown) + "\n"; }

// Collects what the printers write; plain unless styles are asked for.
struct Recorder {
  std::string text;
  // Kept apart from `text`, so that a test can tell an error sent to the markdown printer from one
  // written as a line.
  std::vector<std::string> markdown;
  // Read through a callback at the time of rendering, so it may be set before or after output() is
  // called.
  std::optional<float> min_priority;

  // The callbacks hold `this`, so the Recorder must neither move nor go away while the returned
  // ToolOutput is in use. Passing std::nullopt for `columns` stands for an unknown terminal width,
  // which turns the cutting off.
  ToolOutput output(std::optional<std::size_t> columns = 80, bool styles = false) {
    ToolOutput out;
    out.write = [this](std::string_view piece) { text += piece; };
    out.paint = Painter(styles);
    out.terminal = true;
    out.columns = columns;
    out.home = "/home/norrick";
    out.min_priority = [this] { return min_priority; };
    out.markdown = [this](std::string_view piece, Theme) { markdown.emplace_back(piece); };
    return out;
  }
};

// No arguments at all, std::nullopt, is a different input from an empty object.
pt::ToolRequest request(std::string name, std::optional<Json> arguments) {
  pt::mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return pt::ToolRequest{"call-1", std::move(call), std::nullopt, std::nullopt};
}

pt::mcp::TextContent text_item(std::string text, std::optional<pt::mcp::Annotations> annotations = std::nullopt) {
  pt::mcp::TextContent item;
  item.text = std::move(text);
  item.annotations = std::move(annotations);
  return item;
}

pt::ToolResponse response(std::vector<pt::mcp::Content> content) {
  pt::mcp::CallToolResult result;
  result.content = std::move(content);
  return pt::ToolResponse{"call-1", std::move(result), std::nullopt};
}

std::string numbered_lines(int count) {
  std::string text;
  for (int k = 1; k <= count; ++k) text += "line " + std::to_string(k) + "\n";
  return text;
}

// The form in which those lines are expected on the terminal, from `from` to `to` inclusive, each
// with a margin of four spaces.
std::string printed_lines(int from, int to) {
  std::string text;
  for (int k = from; k <= to; ++k) text += "    line " + std::to_string(k) + "\n";
  return text;
}

}  // namespace

// The name is split at the double underscore and shown as tool, then extension: "developer__shell"
// becomes "shell developer". The extension code_execution appears as "Code Mode", a name without
// the separator stands alone, and "load" prints nothing, not even a header.
TEST(ToolRequestRendering, LayoutsByToolName) {
  struct Case {
    std::string name;
    Json arguments;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"developer__shell", Json::parse(R"({"command":"ls"})"), header("shell developer") + "    command: ls\n\n"},
      {"code_execution__run", Json::parse(R"({"n":1})"), header("run Code Mode") + "    n: 1\n\n"},
      {"shell", Json::parse(R"({"command":"pwd"})"), header("shell") + "    command: pwd\n\n"},
      {"load", Json::parse(R"({"name":"anything"})"), ""},
      {"developer__list", Json::parse(R"({"files":["a","b"],"flags":[1,true,null,2.5]})"),
       header("list developer") + "    files: a, b\n    flags: 1, true, null, 2.5\n\n"},
      {"developer__patch", Json::parse(R"({"edits":[{"old":"x"}]})"),
       header("patch developer") + "    edits:\n        - \n            old: x\n\n"},
      {"developer__mixed", Json::parse(R"({"items":[1,"t",[2],{"k":null}]})"),
       header("mixed developer") + "    items:\n        - 1\n        - \"t\"\n        - [2]\n        - \n            k: null\n\n"},
      {"developer__nested", Json::parse(R"({"options":{"deep":{"flag":false}},"after":"z"})"),
       header("nested developer") + "    options:\n        deep:\n            flag: false\n    after: z\n\n"},
      {"developer__empty", Json::parse(R"({"none":[]})"), header("empty developer") + "    none: \n\n"},
      {"execute_code", Json::parse(R"({"tool_graph":[],"code":"x"})"),
       header("execute_code") + "    tool_graph: \n    code: x\n\n"},
      {"todo__todo_write", Json::parse(R"({"content":")" + std::string(300, 'c') + R"(","other":1})"),
       header("todo_write todo") + "    content " + std::string(300, 'c') + "\n\n"},
      {"todo__todo_write", Json::parse(R"({"content":5})"), header("todo_write todo") + "\n"},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    render_tool_request(recorder.output(), request(c.name, c.arguments), Theme::Dark, false);
    EXPECT_EQ(recorder.text, c.expected) << c.name << " " << c.arguments.dump();
  }
}

TEST(ToolRequestRendering, AbsentArgumentsPrintOnlyTheHeader) {
  Recorder recorder;
  render_tool_request(recorder.output(), request("developer__shell", std::nullopt), Theme::Dark, false);
  // The header brings its own line break; the second one is the blank line that closes a request.
  EXPECT_EQ(recorder.text, header("shell developer") + "\n");
}

TEST(ToolRequestRendering, StylesTheHeaderAndValues) {
  Recorder recorder;
  // The expected text goes through the same Painter, so this test fixes which style each part gets
  // and not the escape codes. Text is green, numbers are yellow, and null is dim like the keys.
  const Painter p(true);
  render_tool_request(recorder.output(80, true), request("developer__shell", Json::parse(R"({"command":"ls","n":3,"x":null})")),
                      Theme::Dark, false);
  const std::string expected = "\n  " + p(kRule, kDim) + "\n  " + p("▸", kDim) + " " + p("shell", kDim) + " " +
                               p("developer", Style{Color::Magenta, false, true}) + "\n" + "    " + p("command", kDim) +
                               ": " + p("ls", kGreen) + "\n" + "    " + p("n", kDim) + ": " + p("3", kYellow) + "\n" +
                               "    " + p("x", kDim) + ": " + p("null", kDim) + "\n\n";
  EXPECT_EQ(recorder.text, expected);
}

TEST(ToolRequestRendering, AFailedCallShowsItsErrorAsMarkdownOnly) {
  // The error takes the place of the call, so there is no name and there are no arguments to lay
  // out.
  pt::ToolRequest failed{"call-1", std::unexpected(pt::mcp::ErrorData{-32602, "bad arguments", Json::parse(R"({"k":1})")}),
                         std::nullopt, std::nullopt};
  Recorder recorder;
  render_tool_request(recorder.output(), failed, Theme::Light, false);
  EXPECT_EQ(recorder.text, "");
  ASSERT_EQ(recorder.markdown.size(), 1u);
  // The form is code, message, then the data as compact JSON in brackets. Without data the
  // brackets are left out too, as the next check shows.
  EXPECT_EQ(recorder.markdown[0], "-32602: bad arguments({\"k\":1})");
  EXPECT_EQ(tool_error_text(pt::mcp::ErrorData{-32603, "boom", std::nullopt}), "-32603: boom");
}

TEST(ToolRequestRendering, TextValuesAreCutToTheTerminalWidth) {
  const std::string long_text(500, 'x');
  const auto call = request("developer__shell", Json{{"command", long_text}});
  {
    // "    command: " takes 13 of the 80 columns.
    Recorder recorder;
    render_tool_request(recorder.output(80), call, Theme::Dark, false);
    // 80 - 13 leaves 67 columns, filled by 64 characters and the three dots.
    EXPECT_EQ(recorder.text, header("shell developer") + "    command: " + std::string(64, 'x') + "...\n\n");
  }
  {
    // Escape sequences of the styled prefix take no room.
    Recorder recorder;
    render_tool_request(recorder.output(80, true), call, Theme::Dark, false);
    const Painter p(true);
    EXPECT_NE(recorder.text.find(": " + p(std::string(64, 'x') + "...", kGreen) + "\n"), std::string::npos);
  }
  // Each of these three conditions is enough on its own to print the value whole.
  for (const auto& [why, columns, debug, full] :
       std::vector<std::tuple<std::string, std::optional<std::size_t>, bool, bool>>{
           {"debug", 80, true, false}, {"full output", 80, false, true}, {"no terminal size", std::nullopt, false, false}}) {
    Recorder recorder;
    auto out = recorder.output(columns);
    out.show_full_output = full;
    render_tool_request(out, call, Theme::Dark, debug);
    EXPECT_EQ(recorder.text, header("shell developer") + "    command: " + long_text + "\n\n") << why;
  }
}

TEST(ToolRequestRendering, CutsCountCharactersAndLeaveNumbersWhole) {
  Recorder recorder;
  auto out = recorder.output(20);
  std::string accents;
  for (int k = 0; k < 15; ++k) accents += "é";  // 30 bytes, 15 characters
  // Prefix "    k: " leaves 13 columns.
  print_argument_value(out, "    k: ", Json(accents), false);
  std::string cut;
  // Ten characters and three dots fill the 13 columns. If bytes were counted, the cut would come
  // after five, as each é takes two.
  for (int k = 0; k < 10; ++k) cut += "é";
  print_argument_value(out, "    k: ", Json("short"), false);
  // The prefix and the 18 digits need 25 columns, more than the 20 available. The number is still
  // printed whole, since a shortened one would read as a different value.
  print_argument_value(out, "    k: ", Json(123456789012345678LL), false);
  // Wider than the terminal: no room, only the dots.
  print_argument_value(out, std::string(30, ' '), Json("abc"), false);
  EXPECT_EQ(recorder.text,
            "    k: " + cut + "...\n    k: short\n    k: 123456789012345678\n" + std::string(30, ' ') + "...\n");
}

TEST(ToolRequestRendering, ArraysOfScalarsAreCutLikeOneText) {
  Recorder recorder;
  Json files = Json::array();
  // The names are joined first and then cut as one text, so a cut may also fall inside a name.
  // Here four names of 5 characters and three separators of 2 make exactly 26.
  for (int k = 0; k < 30; ++k) files.push_back("file" + std::to_string(k));
  render_tool_request(recorder.output(40), request("developer__read", Json{{"files", files}}), Theme::Dark, false);
  // "    files: " leaves 29 columns: 26 characters and "...".
  EXPECT_EQ(recorder.text, header("read developer") + "    files: file0, file1, file2, file3...\n\n");
}

TEST(ToolRequestRendering, FileLayoutShowsTheShortenedPathFirst) {
  // With the home directory written as ~ the path still has 66 bytes, more than the 60 that are
  // kept whole. Every part between ~ and the last two is cut to one character, so
  // "projects/service" becomes "p/s".
  const std::string path = "/home/norrick/projects/service/src/handlers/very/deep/module_name/file_name.rs";
  // `path` comes second in the arguments but is printed first, and without a colon. The remaining
  // keys keep their given order.
  const auto call = request("edit", Json{{"content", "fn main"}, {"path", path}, {"mode", "replace"}});
  {
    Recorder recorder;
    render_tool_request(recorder.output(), call, Theme::Dark, false);
    EXPECT_EQ(recorder.text, header("edit") + "    path ~/p/s/s/h/v/d/module_name/file_name.rs\n" +
                                 "    content: fn main\n    mode: replace\n\n");
  }
  {
    Recorder recorder;
    render_tool_request(recorder.output(), call, Theme::Dark, true);
    // Debug mode shows the path exactly as given, with the home directory written out.
    EXPECT_EQ(recorder.text, header("edit") + "    path " + path + "\n    content: fn main\n    mode: replace\n\n");
  }
  {
    // A path that is no text is left out altogether.
    Recorder recorder;
    render_tool_request(recorder.output(), request("write", Json{{"path", 3}}), Theme::Dark, false);
    EXPECT_EQ(recorder.text, header("write") + "\n");
  }
}

TEST(ToolRequestRendering, DisplayPathForms) {
  const std::optional<std::string> home = "/home/norrick";
  const std::string deep = "/srv/data/projects/service/src/handlers/deep/module_name/file_name.rs";
  struct Case {
    std::string path;
    bool debug;
    std::string expected;
  };
  // The home directory is replaced only when a slash follows it, so /home/norrick2 and the bare
  // home directory stay as they are. Shortening needs both more than 60 bytes and more than three
  // parts, where the empty part before a leading slash counts as one. "/aaa…/bbb…" has 72 bytes
  // but splits into three parts and is kept.
  const std::vector<Case> cases = {
      {"/home/norrick/notes.md", false, "~/notes.md"},
      {"/home/norrick2/notes.md", false, "/home/norrick2/notes.md"},
      {"/home/norrick", false, "/home/norrick"},
      {"relative/file.txt", false, "relative/file.txt"},
      {deep, false, "/s/d/p/s/s/h/d/module_name/file_name.rs"},
      {deep, true, deep},
      // Over 60 bytes but only three parts: unchanged.
      {"/" + std::string(40, 'a') + "/" + std::string(30, 'b'), false, "/" + std::string(40, 'a') + "/" + std::string(30, 'b')},
      // Empty middle parts are left out.
      {"/home/norrick/projects//service///src/handlers/more/module_name/file_name.rs", false,
       "~/p/s/s/h/m/module_name/file_name.rs"},
      // Exactly 60 bytes: kept whole.
      {"~/" + std::string(20, 'a') + "/" + std::string(20, 'b') + "/" + std::string(16, 'c'), false,
       "~/" + std::string(20, 'a') + "/" + std::string(20, 'b') + "/" + std::string(16, 'c')},
      // A middle part keeps its first character, not its first byte.
      {"/home/norrick/ébauche/" + std::string(30, 'x') + "/" + std::string(20, 'y') + "/f.rs", false,
       "~/é/" + std::string(30, 'x').substr(0, 1) + "/" + std::string(20, 'y') + "/f.rs"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_tool_path(c.path, home, c.debug), c.expected) << c.path;
  // Without a known home directory nothing is replaced.
  EXPECT_EQ(display_tool_path("/home/norrick/a", std::nullopt, false), "/home/norrick/a");
}

TEST(ToolRequestRendering, DelegationLayout) {
  const std::string instructions(150, 'i');
  // `extra` is given first on purpose: the layout has its own order of source, instructions and
  // parameters, and puts the remaining keys after them.
  const Json arguments = {{"extra", "e"},
                          {"instructions", instructions},
                          {"parameters", {{"topic", "parsing"}, {"depth", 2}}},
                          {"source", "recipes/review.yaml"}};
  const std::string body_tail = "    parameters:\n        topic: parsing\n        depth: 2\n    extra: e\n\n";
  {
    Recorder recorder;
    render_tool_request(recorder.output(), request("delegate", arguments), Theme::Dark, false);
    // The limit of 100 characters, 97 and three dots, belongs to this layout. The line is longer
    // than the 80 columns of the recorder, so the terminal width plays no part.
    EXPECT_EQ(recorder.text, header("delegate") + "    source recipes/review.yaml\n    instructions " +
                                 std::string(97, 'i') + "...\n" + body_tail);
  }
  {
    Recorder recorder;
    render_tool_request(recorder.output(), request("subagent", arguments), Theme::Dark, true);
    EXPECT_EQ(recorder.text,
              header("subagent") + "    source recipes/review.yaml\n    instructions " + instructions + "\n" + body_tail);
  }
  {
    // Exactly 100 characters stay whole; special entries of the wrong type are not shown at all.
    Recorder recorder;
    render_tool_request(recorder.output(), request("delegate", Json{{"instructions", std::string(100, 'j')},
                                                                    {"parameters", "none"},
                                                                    {"source", 1}}),
                        Theme::Dark, false);
    EXPECT_EQ(recorder.text, header("delegate") + "    instructions " + std::string(100, 'j') + "\n\n");
  }
}

TEST(ToolRequestRendering, CodeExecutionLayoutListsTheToolGraph) {
  const Json arguments = Json::parse(R"({
    "code": "await read();",
    "tool_graph": [
      {"tool": "developer__shell", "description": "list files"},
      "not a node",
      {"tool": "read", "depends_on": [0, 2, -1, "x", 1.5]},
      {"description": 7}
    ]})");
  {
    Recorder recorder;
    render_tool_request(recorder.output(), request("execute_typescript", arguments), Theme::Dark, false);
    // The heading counts all four entries of the array, while the one that is no object gets no
    // line. Dependencies are zero-based and shown plus one: 0 and 2 become 1 and 3, and -1, "x"
    // and 1.5 are dropped. A missing tool name reads "unknown", and a description that is no text
    // is left empty. The code itself is not printed outside debug mode.
    EXPECT_EQ(recorder.text,
              "\n  ▸ execute 4 tool calls\n"
              "    1. developer__shell list files\n"
              "    2. read  (uses 1, 3)\n"
              "    3. unknown \n"
              "\n");
  }
  {
    Recorder recorder;
    // The raw string needs its own delimiter, since the `)"` after "go(" would end a plain one.
    // Debug mode prints the code below the list.
    render_tool_request(recorder.output(), request("execute_code", Json::parse(R"j({"code":"go()","tool_graph":[{"tool":"a"}]})j")),
                        Theme::Dark, true);
    EXPECT_EQ(recorder.text, "\n  ▸ execute 1 tool call\n    1. a \ngo()\n\n");
  }
  {
    // Only the two exact names have this layout.
    Recorder recorder;
    render_tool_request(recorder.output(), request("code_execution__execute_code", Json::parse(R"({"tool_graph":[{"tool":"a"}]})")),
                        Theme::Dark, false);
    EXPECT_EQ(recorder.text.rfind(header("execute_code Code Mode"), 0), 0u) << recorder.text;
  }
}

TEST(ToolResponseRendering, LongOutputsShowTheirEndsAndHowManyLinesAreHidden) {
  struct Case {
    int lines;
    bool full;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {25, false, printed_lines(1, 10) + "    ... (5 lines hidden, /toggle to show all)\n" + printed_lines(16, 25)},
      {21, false, printed_lines(1, 10) + "    ... (1 lines hidden, /toggle to show all)\n" + printed_lines(12, 21)},
      {20, false, printed_lines(1, 20)},
      {25, true, printed_lines(1, 25)},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    auto out = recorder.output();
    out.show_full_output = c.full;
    render_tool_response(out, response({text_item(numbered_lines(c.lines))}), false);
    EXPECT_EQ(recorder.text, c.expected) << c.lines << " lines, full " << c.full;
  }
}

TEST(ToolResponseRendering, TheHiddenLinesNoteIsDimAndItalic) {
  Recorder recorder;
  render_tool_response(recorder.output(80, true), response({text_item(numbered_lines(22))}), false);
  const Painter p(true);
  EXPECT_NE(recorder.text.find("    " + p("... (2 lines hidden, /toggle to show all)", Style{Color::None, false, true, true}) + "\n"),
            std::string::npos)
      << recorder.text;
  EXPECT_NE(recorder.text.find("    " + p("line 1", kDim) + "\n"), std::string::npos);
}

TEST(ToolResponseRendering, RedirectedOutputIsWrittenUnchanged) {
  Recorder recorder;
  // Without a terminal the text passes through as it is: 30 lines without a gap, escape codes kept
  // and no margin. Nothing is put between items either, so "second" follows directly on "no
  // newline".
  auto out = recorder.output(std::nullopt);
  out.terminal = false;
  const std::string text = numbered_lines(30) + "\x1b[31mred\x1b[0m no newline";
  render_tool_response(out, response({text_item(text), text_item("second")}), false);
  EXPECT_EQ(recorder.text, text + "second");
}

TEST(ToolResponseRendering, OnlyItemsForTheUserWithEnoughPriorityAreShown) {
  using pt::Role;
  struct Case {
    std::string why;
    std::optional<pt::mcp::Annotations> annotations;
    std::optional<float> min_priority;
    bool shown;
  };
  // An audience list has to name the user; an empty list names nobody and hides the item, while a
  // missing one shows it. The priority limit is inclusive. As a double, 0.3 lies slightly below
  // 0.3F, so the equal case passes only if both are compared as floats.
  const std::vector<Case> cases = {
      {"no annotations", std::nullopt, std::nullopt, true},
      {"assistant only", pt::mcp::Annotations{std::vector<Role>{Role::Assistant}, std::nullopt, std::nullopt}, std::nullopt, false},
      {"empty audience", pt::mcp::Annotations{std::vector<Role>{}, std::nullopt, std::nullopt}, std::nullopt, false},
      {"user among others", pt::mcp::Annotations{std::vector<Role>{Role::Assistant, Role::User}, std::nullopt, std::nullopt},
       std::nullopt, true},
      {"priority below the setting", pt::mcp::Annotations{std::nullopt, 0.3, std::nullopt}, 0.5F, false},
      {"priority at the setting", pt::mcp::Annotations{std::nullopt, 0.3, std::nullopt}, 0.3F, true},
      {"priority above the setting", pt::mcp::Annotations{std::nullopt, 0.8, std::nullopt}, 0.5F, true},
      {"no priority counts as 0", std::nullopt, 0.1F, false},
      {"setting 0 shows everything", std::nullopt, 0.0F, true},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    recorder.min_priority = c.min_priority;
    render_tool_response(recorder.output(), response({text_item("shown?", c.annotations)}), false);
    EXPECT_EQ(recorder.text, c.shown ? "    shown?\n" : "") << c.why;
  }
}

TEST(ToolResponseRendering, ThePrioritySettingIsReadForEveryItem) {
  Recorder recorder;
  int reads = 0;
  auto out = recorder.output();
  // The first read gives 0.9 and hides "first", whose missing priority counts as 0. The second
  // read gives no limit, so "second" is shown.
  out.min_priority = [&reads]() -> std::optional<float> { return ++reads == 1 ? std::optional<float>(0.9F) : std::nullopt; };
  render_tool_response(out, response({text_item("first"), text_item("second")}), false);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(recorder.text, "    second\n");
}

TEST(ToolResponseRendering, FailuresEmptyTextsAndOtherKinds) {
  {
    Recorder recorder;
    const pt::ToolResponse failed{"call-1", std::unexpected(pt::mcp::ErrorData{-32603, "boom", Json::parse("[1]")}),
                                  std::nullopt};
    render_tool_response(recorder.output(80, true), failed, false);
    // A failed result is written as a red line with the usual margin, unlike a failed request,
    // which goes to the markdown printer.
    EXPECT_EQ(recorder.text, "    " + Painter(true)("-32603: boom([1])", Style{Color::Red, false, true}) + "\n");
  }
  {
    Recorder recorder;
    pt::mcp::ImageContent image;
    image.data = "aGk=";
    image.mime_type = "image/png";
    render_tool_response(recorder.output(), response({text_item(""), image, text_item("text")}), false);
    // An empty text leaves no blank line behind, and an image is passed over outside debug mode.
    EXPECT_EQ(recorder.text, "    text\n");
  }
  {
    // Debug mode dumps every shown item, whatever its kind.
    Recorder recorder;
    pt::mcp::ImageContent image;
    image.data = "aGk=";
    image.mime_type = "image/png";
    render_tool_response(recorder.output(), response({text_item("hello"), image}), true);
    EXPECT_NE(recorder.text.find("hello"), std::string::npos);
    EXPECT_NE(recorder.text.find("image/png"), std::string::npos);
    EXPECT_EQ(recorder.text.find("    hello\n"), std::string::npos) << "not printed as an output line";
  }
}

TEST(ToolResponseRendering, OutputLinesAreCleanedOfControls) {
  Recorder recorder;
  // Tabs stay, while other controls, escape sequences and the C1 characters c2 85 and c2 8a are
  // removed. The direction mark e2 80 ae is kept here, in contrast to terminal_safe_text below.
  // The literal is split before "done" because d is a hex digit and would join the \x07.
  render_tool_response(recorder.output(),
                       response({text_item("\x1b[1;31mred\x1b[0m\ttab\x07\x08\r\n"
                                           "osc \x1b]0;title\x07" "done\x7f\xc2\x85\xc2\x8a!\r\n"
                                           "é\xe2\x80\xaeok")}),
                       false);
  EXPECT_EQ(recorder.text, "    red\ttab\n    osc done!\n    é\xe2\x80\xaeok\n");
}

TEST(TerminalSafeText, RemovesControlsAndShowsDirectionMarks) {
  // Line breaks are removed as well, so "b\nc" becomes "bc"; text of several lines has to be split
  // before it is passed in. The short sequence ESC 7 loses both characters and leaves the "e"
  // after it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain é 🤖", "plain é 🤖"},
      {"a\tb\nc\r\x1b[2Jd\x1b" "7e", "a\tbcde"},
      {"\xe2\x80\xae" "evil", "\\u202eevil"},
      {"\xd8\x9c|\xe2\x80\x8e|\xe2\x80\x8f|\xe2\x80\xaa|\xe2\x81\xa6|\xe2\x81\xa9",
       "\\u061c|\\u200e|\\u200f|\\u202a|\\u2066|\\u2069"},
      // Neighbours of the marks pass unchanged.
      {"\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa"},
      {"c1\xc2\x80\xc2\x9b" "31mx", "c1x"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(terminal_safe_text(input), expected) << input;
}

TEST(ToolOutputLines, SplitAtLineBreaks) {
  using V = std::vector<std::string_view>;
  // A break at the very end opens no further line, but an empty line in the middle is kept. A
  // carriage return is dropped only as part of "\r\n". The results are views, so the text that was
  // passed in has to outlive them.
  EXPECT_EQ(split_output_lines(""), V{});
  EXPECT_EQ(split_output_lines("a\n"), V{"a"});
  EXPECT_EQ(split_output_lines("a\r\nb"), (V{"a", "b"}));
  EXPECT_EQ(split_output_lines("a\n\nb\n"), (V{"a", "", "b"}));
  EXPECT_EQ(split_output_lines("lone\r"), V{"lone\r"});
}

TEST(ToolRequestRendering, TheProcessFormWritesToStandardOutput) {
  // The text expected below is that of redirected output, uncut and without a margin. With a
  // terminal on standard output the result could differ.
  if (::isatty(STDOUT_FILENO) == 1) GTEST_SKIP() << "standard output is a terminal";
  std::ostringstream out, err;
  {
    OutputCapture capture(out, err);
    render_tool_request(request("developer__shell", Json{{"command", std::string(300, 'y')}}), Theme::Dark, false);
    render_tool_response(response({text_item("one\ntwo\n")}), false);
  }
  // Under test standard output is no terminal: nothing cut, results unchanged.
  EXPECT_EQ(out.str(), header("shell developer") + "    command: " + std::string(300, 'y') + "\n\none\ntwo\n");
  EXPECT_EQ(err.str(), "");
}
