/*
 * Checks rendered help against the layout expected for the example command tree. Most tests go
 * through a helper that walks from the root to a command by name and renders its page with the
 * matching path, short or long; usage lines, text wrapping and argument labels are also tested by
 * direct calls. Pages are searched for fragments instead of being compared whole, so wording
 * outside the fragments can change freely. Where a fragment must be absent, the whole page is
 * searched for it.
 */
#include "zelvo-cli/args/help.hpp"

#include <gtest/gtest.h>

#include "zelvo-cli/args/tests/test_tree.hpp"

namespace zelvo_cli::args {
namespace {

// at() returns references into this tree, so it has to outlive the calls; the static sees to that.
const Command& tree() {
  static const Command root = testing::example_tree();
  return root;
}

// Goes down one level per name, and an empty list gives the root. Each name has to exist at its
// level, because the result is dereferenced in the next step.
const Command& at(std::initializer_list<const char*> names) {
  const Command* command = &tree();
  for (const char* name : names) command = command->find_subcommand(name);
  return *command;
}

// The path repeats the names with the program in front, as the usage line shows them: {"term",
// "init"} is rendered with the path example, term, init.
std::string help_of(std::initializer_list<const char*> names, HelpDetail detail,
                    std::size_t width = default_help_width) {
  std::vector<std::string> path{"example"};
  for (const char* name : names) path.emplace_back(name);
  return render_help(at(names), path, detail, width);
}

TEST(HelpTest, CommandsInDefinitionOrderWithAliasesAndNoHiddenOnes) {
  for (HelpDetail detail : {HelpDetail::Short, HelpDetail::Long}) {
    std::string text = help_of({}, detail);
    std::size_t last = 0;
    for (const char* name : {"configure", "session", "run", "skills", "schedule", "term",
                             "local-models", "completion", "review", "help"}) {
      // The line break and two spaces tie the match to the start of a list entry, and the space
      // after the name keeps it from matching a longer name.
      std::size_t pos = text.find("\n  " + std::string(name) + " ");
      ASSERT_NE(pos, std::string::npos) << name << "\n" << text;
      // Positions must keep growing, which proves the order. "help" stands last, after the defined
      // commands.
      EXPECT_GT(pos, last) << name;
      last = pos;
    }
    EXPECT_EQ(text.find("mcp-probe"), std::string::npos);
    EXPECT_NE(text.find("Start or resume sessions (alias: s)"), std::string::npos) << text;
    EXPECT_NE(text.find("(alias: sched)"), std::string::npos);
    EXPECT_NE(text.find("(alias: lm)"), std::string::npos);
  }
  std::string term = help_of({"term"}, HelpDetail::Short);
  EXPECT_NE(term.find("  init "), std::string::npos);
  EXPECT_NE(term.find("  run "), std::string::npos);
  // "log" is a hidden subcommand. The bare letters are searched for, so no other text on this page
  // may contain them.
  EXPECT_EQ(term.find("log"), std::string::npos) << term;
}

TEST(HelpTest, ShortRootHelpLayout) {
  std::string text = help_of({}, HelpDetail::Short);
  EXPECT_EQ(text.rfind("Example agent\n\nUsage: example [OPTIONS] [COMMAND]\n\nCommands:\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("\nOptions:\n  -h, --help "), std::string::npos) << text;
  EXPECT_NE(text.find("  -V, --version  "), std::string::npos) << text;
  // Subcommands have no version flag.
  EXPECT_EQ(help_of({"session"}, HelpDetail::Short).find("--version"), std::string::npos);
}

TEST(HelpTest, HiddenArgumentsAndHiddenAliasesNeverShow) {
  for (HelpDetail detail : {HelpDetail::Short, HelpDetail::Long}) {
    std::string run = help_of({"run"}, detail);
    EXPECT_EQ(run.find("scheduled-job-id"), std::string::npos) << run;
    // The two dashes matter: the visible "--session-id" contains "-id" but not "--id", which is
    // its hidden second name.
    EXPECT_EQ(run.find("--id"), std::string::npos) << run;
    EXPECT_NE(run.find("--session-id <SESSION_ID>"), std::string::npos);
    std::string list = help_of({"session", "list"}, detail);
    // The hidden short form of the working directory option. Again the letters may not turn up
    // elsewhere on the page.
    EXPECT_EQ(list.find("-p"), std::string::npos) << list;
    std::string init = help_of({"term", "init"}, detail);
    EXPECT_NE(init.find("[accepted: bash, zsh, fish, nu, powershell]"), std::string::npos) << init;
    EXPECT_EQ(init.find("pwsh"), std::string::npos);
    EXPECT_EQ(init.find("nushell"), std::string::npos);
  }
}

TEST(HelpTest, DefaultsAndAcceptedWordsEndTheHelpLine) {
  std::string run = help_of({"run"}, HelpDetail::Short);
  // Matching both suffixes as one string fixes their order, default first, and also requires that
  // the line is not wrapped at the default width.
  EXPECT_NE(run.find("Output format [default: text] [accepted: text, json, stream-json]"),
            std::string::npos)
      << run;
  std::string search = help_of({"local-models", "search"}, HelpDetail::Short);
  EXPECT_NE(search.find("Maximum number of results [default: 10]"), std::string::npos) << search;
}

TEST(HelpTest, ArgumentsInDefinitionOrder) {
  std::string run = help_of({"run"}, HelpDetail::Short);
  std::size_t last = 0;
  for (const char* option : {"--instructions", "--text", "--name", "--session-id", "--path",
                             "--with-builtin", "--max-turns", "--output-format", "--quiet",
                             "--resume", "--no-session", "--help"}) {
    // find returns the first occurrence, so an option must not be mentioned further up, for
    // example in the help text of an earlier one.
    std::size_t pos = run.find(option);
    ASSERT_NE(pos, std::string::npos) << option;
    EXPECT_GT(pos, last) << option;
    last = pos;
  }
}

TEST(HelpTest, LongHelpUsesLongTextsAndKeepsLineBreaks) {
  std::string short_text = help_of({"term", "init"}, HelpDetail::Short);
  EXPECT_NE(short_text.find("Be the default handler"), std::string::npos);
  EXPECT_EQ(short_text.find("unknown commands go to the agent"), std::string::npos);

  std::string long_text = help_of({"term", "init"}, HelpDetail::Long);
  // In the long page the text stands below the option, indented by ten columns. The option starts
  // at column six, where a long name also starts after "  -h, ". The blank line between the
  // paragraphs carries no indentation.
  EXPECT_NE(long_text.find("      --default\n          When on, unknown commands go to the agent.\n"
                           "\n          Supported for zsh and bash.\n"),
            std::string::npos)
      << long_text;
  // Arguments without a long help show their help in the long page too.
  EXPECT_NE(long_text.find("          Shell type"), std::string::npos);
}

TEST(HelpTest, UsageLines) {
  struct Case {
    std::vector<const char*> names;
    const char* usage;
  };
  // Angle brackets mark what must be given and square brackets what may be left out, for
  // subcommands as well: "term" needs one, "session" does not. A required option is spelled out
  // next to [OPTIONS], as --new-name is.
  const Case cases[] = {
      {{"local-models", "download"}, "Usage: example local-models download [OPTIONS] <SPEC>"},
      {{"local-models", "search"}, "Usage: example local-models search [OPTIONS] [QUERY]"},
      {{"term", "run"}, "Usage: example term run [OPTIONS] <PROMPT>..."},
      {{"term"}, "Usage: example term [OPTIONS] <COMMAND>"},
      {{"session", "rename"}, "Usage: example session rename [OPTIONS] --new-name <NEW_NAME>"},
      {{"session"}, "Usage: example session [OPTIONS] [COMMAND]"},
  };
  for (const auto& c : cases) {
    const Command* command = &tree();
    std::vector<std::string> path{"example"};
    // Command and path advance together, so the usage line names the command that was reached.
    for (const char* name : c.names) {
      command = command->find_subcommand(name);
      path.emplace_back(name);
    }
    EXPECT_EQ(render_usage(*command, path), c.usage);
  }
}

TEST(HelpTest, LongTextsWrapAtTheWidth) {
  std::string long_words;
  // Forty words of nine characters with their space make 360 characters, too long for one line at
  // either width.
  for (int i = 0; i < 40; ++i) long_words += "pelloran ";
  Command command = Command("example")
                        .about(long_words)
                        .arg(Arg("alpha").long_name("alpha").help(long_words))
                        .arg(Arg("beta").long_name("beta").flag().help("short"));
  std::vector<std::string> path{"example"};
  for (std::size_t width : {std::size_t{60}, std::size_t{100}}) {
    for (HelpDetail detail : {HelpDetail::Short, HelpDetail::Long}) {
      std::string text = render_help(command, path, detail, width);
      std::size_t start = 0;
      std::size_t lines = 0;
      while (start < text.size()) {
        // Relies on the page ending in a line break, so that every search finds an end and start
        // finally reaches the size.
        std::size_t end = text.find('\n', start);
        EXPECT_LE(end - start, width) << text.substr(start, end - start);
        start = end + 1;
        ++lines;
      }
      // At width 100 a line holds at most eleven of these words (98 characters), so each of the
      // two long texts takes at least four lines; the remaining lines of the page bring the total
      // above 8.
      EXPECT_GT(lines, 8u);
      // No word is lost in the wrapping.
      std::size_t count = 0;
      for (std::size_t pos = text.find("pelloran"); pos != std::string::npos;
           pos = text.find("pelloran", pos + 1)) {
        ++count;
      }
      // Forty from the about text and forty from the help of alpha.
      EXPECT_EQ(count, 80u);
    }
  }
}

TEST(WrapTextTest, KeepsBreaksAndIndentsContinuations) {
  // "one two" is exactly 7 wide, so a line may fill the width completely.
  EXPECT_EQ(wrap_text("one two three", 7), (std::vector<std::string>{"one two", "three"}));
  EXPECT_EQ(wrap_text("a\n\nb", 10), (std::vector<std::string>{"a", "", "b"}));
  // The continuation takes over the leading spaces of its line, and they count towards the width:
  // "  aa bb" is 7.
  EXPECT_EQ(wrap_text("  aa bb cc", 7), (std::vector<std::string>{"  aa bb", "  cc"}));
  // A word longer than the width is left whole instead of being cut.
  EXPECT_EQ(wrap_text("unbreakable", 4), (std::vector<std::string>{"unbreakable"}));
  // Lines that fit keep their own spacing: aligned examples stay aligned.
  EXPECT_EQ(wrap_text("Examples:\n  '0 * * * *'     - Every hour\n  '@hourly'       - Hourly  ", 40),
            (std::vector<std::string>{"Examples:", "  '0 * * * *'     - Every hour", "  '@hourly'       - Hourly"}));
}

TEST(HelpTest, DescribeArg) {
  // The placeholder is the id in capitals unless value_name sets another. A flag has none, and the
  // dots mark an argument that takes several values. Without a long or short name the argument is
  // positional, and brackets show whether it is required.
  EXPECT_EQ(describe_arg(Arg("name").long_name("name").short_name('n')), "--name <NAME>");
  EXPECT_EQ(describe_arg(Arg("quiet").short_name('q').flag()), "-q");
  EXPECT_EQ(describe_arg(Arg("spec").required()), "<SPEC>");
  EXPECT_EQ(describe_arg(Arg("query")), "[QUERY]");
  EXPECT_EQ(describe_arg(Arg("prompt").one_or_more().required()), "<PROMPT>...");
  EXPECT_EQ(describe_arg(Arg("files").long_name("files").value_name("FILE").one_or_more()),
            "--files <FILE>...");
}

}  // namespace
}  // namespace zelvo_cli::args
