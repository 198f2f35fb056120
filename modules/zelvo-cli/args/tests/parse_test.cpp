/*
 * Feeds argument vectors to the parser and checks both kinds of result: matches for an accepted
 * line, and an outcome with text, stream and exit status for help, version and errors. Two helpers
 * unwrap the expected kind and record a failure if the other one came back; a third then steps
 * down to the chosen subcommand, since each level stores its own arguments. Values are read by
 * argument id and stored type, not by option spelling. The remaining tests cover emptying the
 * matches, errors raised after the parse, and suggestions for misspelled names.
 */
#include "zelvo-cli/args/parse.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "zelvo-cli/args/help.hpp"
#include "zelvo-cli/args/tests/test_tree.hpp"

namespace zelvo_cli::args {
namespace {

using testing::Shell;
using testing::words;

const Command& tree() {
  static const Command root = testing::example_tree();
  return root;
}

ParseResult run(std::vector<std::string> argv) { return parse(tree(), argv); }

Matches expect_matches(const std::vector<std::string>& argv) {
  ParseResult result = run(argv);
  // The text of the outcome goes into the failure message, so the log shows why the line was
  // refused.
  if (auto* outcome = std::get_if<Outcome>(&result)) {
    ADD_FAILURE() << "expected matches, got: " << outcome->text;
    // The fatal ASSERT macros need a function returning void, so the failure is recorded and an
    // empty result lets the test go on.
    return {};
  }
  // Moving the variant moves the matches out of it instead of copying them.
  return std::get<Matches>(std::move(result));
}

Outcome expect_outcome(const std::vector<std::string>& argv) {
  ParseResult result = run(argv);
  if (!std::holds_alternative<Outcome>(result)) {
    ADD_FAILURE() << "expected an outcome";
    return {};
  }
  return std::get<Outcome>(std::move(result));
}

// The chosen subcommand's matches, following the names given.
const Matches& sub(const Matches& matches, std::initializer_list<const char*> names) {
  // The result refers into the matches passed in, so callers keep those in a named variable; a
  // temporary would be gone by the time the reference is read.
  const Matches* at = &matches;
  for (const char* name : names) {
    // A wrong name is recorded but does not stop the walk, which then follows the subcommand that
    // was really chosen.
    EXPECT_EQ(at->subcommand_name(), std::optional<std::string>(name));
    if (!at->subcommand_matches()) {
      // A level that is missing gives an empty object with static lifetime, so the reference stays
      // valid and the caller's checks fail in the normal way.
      static const Matches empty;
      return empty;
    }
    at = at->subcommand_matches();
  }
  return *at;
}

TEST(ParseTest, NoCommandParsesToNoSubcommand) {
  Matches m = expect_matches(words({}));
  EXPECT_FALSE(m.subcommand_name().has_value());
  // With no subcommand chosen, the name is empty and the pointer is null; the two go together.
  EXPECT_EQ(m.subcommand_matches(), nullptr);
}

TEST(ParseTest, VersionLineUsesTheEmptyDisplayName) {
  for (const char* flag : {"--version", "-V"}) {
    Outcome out = expect_outcome(words({flag}));
    EXPECT_EQ(out.kind, OutcomeKind::Version) << flag;
    // The space separates name and version and is kept even with nothing before it; compare
    // "norrick 2.0" in the next test.
    EXPECT_EQ(out.text, " 1.34.0\n") << flag;
    EXPECT_EQ(out.stream, OutputStream::Stdout);
    EXPECT_EQ(out.exit_status, 0);
  }
  // Only the root has the version flag.
  Outcome nested = expect_outcome(words({"session", "--version"}));
  EXPECT_EQ(nested.kind, OutcomeKind::UnknownArgument);
  EXPECT_EQ(nested.exit_status, 2);
}

TEST(ParseTest, VersionLineWithoutDisplayNameUsesTheName) {
  Command root = Command("norrick").version("2.0");
  // The first element is the program's own name and is not parsed as an argument.
  std::vector<std::string> argv{"norrick", "-V"};
  EXPECT_EQ(std::get<Outcome>(parse(root, argv)).text, "norrick 2.0\n");
}

TEST(ParseTest, AliasesSelectTheCommandByItsName) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<const char*> path;
  };
  const Case cases[] = {
      {words({"s"}), {"session"}},
      {words({"sched", "list"}), {"schedule", "list"}},
      {words({"lm", "list"}), {"local-models", "list"}},
      {words({"s", "list"}), {"session", "list"}},
  };
  for (const auto& c : cases) {
    Matches m = expect_matches(c.argv);
    const Matches* at = &m;
    for (const char* name : c.path) {
      // Fatal here, because the pointer is dereferenced on the next line.
      ASSERT_NE(at, nullptr);
      // The defined name is stored whatever alias was typed, so callers can branch on one
      // spelling: "sched" is read back as "schedule".
      EXPECT_EQ(at->subcommand_name(), std::optional<std::string>(name));
      at = at->subcommand_matches();
    }
    ASSERT_NE(at, nullptr);
    // The walk must end at the last command named, with nothing selected below it.
    EXPECT_FALSE(at->subcommand_name().has_value());
  }
}

TEST(ParseTest, HiddenCommandsAndArgumentsAreAccepted) {
  // "npx server" is one argument containing a space, and it arrives in one piece.
  Matches probe = expect_matches(words({"mcp-probe", "npx server"}));
  EXPECT_EQ(sub(probe, {"mcp-probe"}).get_one<std::string>("extension"), "npx server");

  Matches log = expect_matches(words({"term", "log", "ls -la"}));
  // Hidden commands are left out of help and completion offers, but they parse and store values
  // like the visible ones.
  EXPECT_EQ(sub(log, {"term", "log"}).get_one<std::string>("command"), "ls -la");

  Matches job = expect_matches(words({"run", "--scheduled-job-id", "j1"}));
  EXPECT_EQ(sub(job, {"run"}).get_one<std::string>("scheduled_job_id"), "j1");

  Matches id = expect_matches(words({"session", "--id", "20250921_143022"}));
  // The value typed after --id is found under session_id, the id of the option it is another name
  // for.
  EXPECT_EQ(sub(id, {"session"}).get_one<std::string>("session_id"), "20250921_143022");

  Matches short_alias = expect_matches(words({"session", "list", "-p", "/tmp"}));
  // This option is stored as a path, so it must be read with that type; reading a value as another
  // type throws, as the MatchesTest cases show.
  EXPECT_EQ(sub(short_alias, {"session", "list"}).get_one<std::filesystem::path>("working_dir"),
            std::filesystem::path("/tmp"));
}

TEST(ParseTest, ValueSetAcceptsHiddenAliasesAndYieldsTheMember) {
  struct Case {
    const char* word;
    Shell shell;
  };
  // Two words can lead to the same member: "pwsh" and "powershell" both give Shell::Powershell, so
  // callers need not know the aliases.
  const Case cases[] = {{"pwsh", Shell::Powershell},
                        {"powershell", Shell::Powershell},
                        {"nushell", Shell::Nu},
                        {"nu", Shell::Nu},
                        {"bash", Shell::Bash}};
  for (const auto& c : cases) {
    Matches m = expect_matches(words({"term", "init", c.word}));
    const Matches& init = sub(m, {"term", "init"});
    EXPECT_EQ(init.get_one<Shell>("shell"), c.shell) << c.word;
  }
  // A plain value set stores the name of the value, also for an alias.
  Matches completion = expect_matches(words({"completion", "pwsh"}));
  EXPECT_EQ(sub(completion, {"completion"}).get_one<std::string>("shell"), "powershell");
}

TEST(ParseTest, WordOutsideAValueSetListsTheNamesOnly) {
  Outcome shell = expect_outcome(words({"term", "init", "elvish"}));
  EXPECT_EQ(shell.kind, OutcomeKind::InvalidValue);
  EXPECT_NE(shell.text.find("bash, zsh, fish, nu, powershell"), std::string::npos) << shell.text;
  // The aliases parse, but the message lists just the names shown in help.
  EXPECT_EQ(shell.text.find("pwsh"), std::string::npos);
  EXPECT_EQ(shell.text.find("nushell"), std::string::npos);

  Outcome format = expect_outcome(words({"run", "--output-format", "yaml"}));
  EXPECT_EQ(format.kind, OutcomeKind::InvalidValue);
  EXPECT_NE(format.text.find("'yaml'"), std::string::npos);
  EXPECT_NE(format.text.find("text, json, stream-json"), std::string::npos) << format.text;
  EXPECT_EQ(format.exit_status, 2);
  // Errors go to standard error with status 2, while help and version requests use standard output
  // and 0.
  EXPECT_EQ(format.stream, OutputStream::Stderr);

  // Matching is exact, letter case included.
  EXPECT_EQ(expect_outcome(words({"completion", "Bash"})).kind, OutcomeKind::InvalidValue);
}

TEST(ParseTest, SubcommandRequiredPrintsTheHelpOnStderr) {
  for (const char* name : {"skills", "term", "local-models"}) {
    Outcome out = expect_outcome(words({name}));
    EXPECT_EQ(out.kind, OutcomeKind::MissingSubcommand) << name;
    EXPECT_EQ(out.stream, OutputStream::Stderr);
    EXPECT_EQ(out.exit_status, 2);
    const Command* command = tree().find_subcommand(name);
    // The path has to be the one the parser builds, program name first, or the usage lines of the
    // two texts would differ.
    std::vector<std::string> path{"example", name};
    // The text is exactly the short help page with no error line in front, although stream and
    // status are those of an error.
    EXPECT_EQ(out.text, render_help(*command, path, HelpDetail::Short));
  }
  // A command whose subcommand is optional parses alone.
  Matches session = expect_matches(words({"session"}));
  EXPECT_EQ(session.subcommand_name(), std::optional<std::string>("session"));
  EXPECT_FALSE(session.subcommand_matches()->subcommand_name().has_value());
}

TEST(ParseTest, GroupWithOneMemberAllowedRejectsTwo) {
  // Name, session id and path share a group that admits one member. The short form -n and the
  // second name --id count as the same arguments, so the spelling does not matter.
  const std::vector<std::string> pairs[] = {
      words({"session", "--name", "a", "--session-id", "b"}),
      words({"session", "--path", "p", "-n", "a"}),
      words({"run", "--id", "b", "--path", "p"}),
  };
  for (const auto& argv : pairs) {
    Outcome out = expect_outcome(argv);
    EXPECT_EQ(out.kind, OutcomeKind::ArgumentConflict) << out.text;
    EXPECT_EQ(out.exit_status, 2);
  }
  Outcome named = expect_outcome(words({"session", "--name", "a", "--session-id", "b"}));
  // Both arguments are named in their long form with a placeholder.
  EXPECT_NE(named.text.find("'--name <NAME>' and '--session-id <SESSION_ID>'"), std::string::npos)
      << named.text;

  Matches one = expect_matches(words({"session", "--name", "a"}));
  EXPECT_TRUE(sub(one, {"session"}).group_present("Identifier"));
  Matches none = expect_matches(words({"session", "-r"}));
  // -r is not a member, so the group stays absent. The next line shows that a group name nobody
  // defined also reads as absent and does not throw.
  EXPECT_FALSE(sub(none, {"session"}).group_present("Identifier"));
  EXPECT_FALSE(sub(none, {"session"}).group_present("NoSuchGroup"));
}

TEST(ParseTest, ParentOptionAfterSubcommandIsRejected) {
  // Once "list" is chosen, options are looked up in that command alone, and --resume belongs to
  // its parent.
  Outcome out = expect_outcome(words({"session", "list", "--resume"}));
  EXPECT_EQ(out.kind, OutcomeKind::UnknownArgument);
  EXPECT_EQ(out.exit_status, 2);
  // The message names the command that does have the option, which points the user to the right
  // place for it.
  EXPECT_NE(out.text.find("'--resume' is an option of 'example session'"), std::string::npos)
      << out.text;
  // Given before the subcommand it belongs to the parent.
  Matches m = expect_matches(words({"session", "--resume", "list"}));
  EXPECT_TRUE(sub(m, {"session"}).get_flag("resume"));
  EXPECT_EQ(sub(m, {"session"}).subcommand_name(), std::optional<std::string>("list"));
}

TEST(ParseTest, OptionValueForms) {
  // Five spellings of one value: separate or attached, with the long or the short name. In
  // "-n=demo" the equals sign is a separator and not part of the value.
  const std::vector<std::string> forms[] = {
      words({"session", "--name", "demo"}),
      words({"session", "--name=demo"}),
      words({"session", "-n", "demo"}),
      words({"session", "-ndemo"}),
      words({"session", "-n=demo"}),
  };
  for (const auto& argv : forms) {
    Matches m = expect_matches(argv);
    EXPECT_EQ(sub(m, {"session"}).get_one<std::string>("name"), "demo") << argv[2];
  }
  // An empty attached value is a value.
  Matches empty = expect_matches(words({"session", "--name="}));
  // The result holds an empty string, which differs from the empty optional of an option that was
  // not given.
  EXPECT_EQ(sub(empty, {"session"}).get_one<std::string>("name"), "");
}

TEST(ParseTest, GroupedShortFlagsAndAValuedLetterLast) {
  // "-qvv" stands for -q -v -v. In "-rt" the r is a flag and t takes a value; as nothing follows t
  // inside the word, the next word "hello" is used.
  Matches m = expect_matches(words({"run", "-qvv", "-rt", "hello"}));
  const Matches& r = sub(m, {"run"});
  EXPECT_TRUE(r.get_flag("quiet"));
  EXPECT_TRUE(r.get_flag("resume"));
  // A repeated flag stores one bool per occurrence, so its count can be read from the size: two
  // for "vv".
  EXPECT_EQ(r.get_many<bool>("verbose").size(), 2u);
  EXPECT_EQ(r.get_one<std::string>("input_text"), "hello");
}

TEST(ParseTest, FlagsTakeNoValue) {
  Outcome out = expect_outcome(words({"run", "--quiet=yes"}));
  EXPECT_EQ(out.kind, OutcomeKind::UnexpectedValue);
  EXPECT_NE(out.text.find("'--quiet' takes no value"), std::string::npos) << out.text;

  Matches absent = expect_matches(words({"run"}));
  EXPECT_FALSE(sub(absent, {"run"}).get_flag("quiet"));
  // A flag that was not typed still holds the value false, so contains is true. given is the call
  // that tells whether the user typed it.
  EXPECT_TRUE(sub(absent, {"run"}).contains("quiet"));
  EXPECT_FALSE(sub(absent, {"run"}).given("quiet"));
}

TEST(ParseTest, MissingOptionValue) {
  // In the second case "--resume" is not taken as the value, because it is itself an option. The
  // message shows the long name even where -n was typed.
  const std::vector<std::string> cases[] = {words({"session", "--name"}),
                                            words({"session", "--name", "--resume"}),
                                            words({"session", "-n"})};
  for (const auto& argv : cases) {
    Outcome out = expect_outcome(argv);
    EXPECT_EQ(out.kind, OutcomeKind::MissingValue) << out.text;
    EXPECT_NE(out.text.find("'--name <NAME>' needs a value"), std::string::npos) << out.text;
  }
}

TEST(ParseTest, SingleValuedOptionGivenTwiceIsRejected) {
  // The second value does not replace the first; the repetition is an error.
  Outcome out = expect_outcome(words({"session", "-n", "a", "-n", "b"}));
  EXPECT_EQ(out.kind, OutcomeKind::ArgumentRepeated);
}

TEST(ParseTest, DoubleDashEndsOptions) {
  // After "--" the word "-f" is no longer the files option but fills the positional range. Options
  // before it, such as --dry-run, still count.
  Matches m = expect_matches(words({"review", "--dry-run", "--", "-f"}));
  const Matches& r = sub(m, {"review"});
  EXPECT_EQ(r.get_one<std::string>("range"), "-f");
  EXPECT_TRUE(r.get_flag("dry_run"));
  EXPECT_TRUE(r.get_many<std::string>("files").empty());

  Matches words_after = expect_matches(words({"term", "run", "--", "--help", "me"}));
  // The separator itself is not stored, and "--help" becomes a plain word of the prompt instead of
  // asking for help.
  EXPECT_EQ(sub(words_after, {"term", "run"}).get_many<std::string>("prompt"),
            (std::vector<std::string>{"--help", "me"}));
}

TEST(ParseTest, PositionalsInDefinitionOrderAndExtraWordsRejected) {
  Matches m = expect_matches(words({"review", "main...HEAD"}));
  EXPECT_EQ(sub(m, {"review"}).get_one<std::string>("range"), "main...HEAD");

  // review has one positional, which "a" fills, so "b" is the word reported.
  Outcome extra = expect_outcome(words({"review", "a", "b"}));
  EXPECT_EQ(extra.kind, OutcomeKind::UnknownArgument);
  EXPECT_NE(extra.text.find("unexpected argument 'b'"), std::string::npos);

  Outcome configure = expect_outcome(words({"configure", "--anything"}));
  EXPECT_EQ(configure.kind, OutcomeKind::UnknownArgument);
}

TEST(ParseTest, DefaultsAreValuesButNotGiven) {
  Matches m = expect_matches(words({"lm", "search"}));
  const Matches& s = sub(m, {"local-models", "search"});
  // query has no default and is simply absent. limit has one, so it contains a value, 10, that was
  // not given.
  EXPECT_FALSE(s.contains("query"));
  EXPECT_EQ(s.get_one<std::string>("query"), std::nullopt);
  EXPECT_EQ(s.get_one<std::uint64_t>("limit"), 10u);
  EXPECT_TRUE(s.contains("limit"));
  EXPECT_FALSE(s.given("limit"));
  EXPECT_FALSE(s.get_flag("json"));

  // The alias "lm" is typed here, but the matches are looked up under "local-models".
  Matches given = expect_matches(words({"lm", "search", "llama", "-l", "5", "--ram-gb", "12.5",
                                        "--json"}));
  const Matches& g = sub(given, {"local-models", "search"});
  EXPECT_EQ(g.get_one<std::string>("query"), "llama");
  EXPECT_EQ(g.get_one<std::uint64_t>("limit"), 5u);
  EXPECT_TRUE(g.given("limit"));
  // 12.5 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(g.get_one<double>("ram_gb"), 12.5);
  EXPECT_TRUE(g.get_flag("json"));

  Matches run = expect_matches(words({"run"}));
  EXPECT_EQ(sub(run, {"run"}).get_one<std::string>("output_format"), "text");
}

TEST(ParseTest, DefaultsNeverConflictOrSatisfyRequirements) {
  // A small tree where a default meets both rules: mode defaults to "fast" and conflicts with
  // slow, and check requires mode.
  Command root =
      Command("example")
          .arg(Arg("mode").long_name("mode").default_value("fast").conflicts_with("slow"))
          .arg(Arg("slow").long_name("slow").flag())
          .arg(Arg("check").long_name("check").flag().requires_arg("mode"));
  // mode holds "fast" here, but just as its default, so it does not clash with --slow. If defaults
  // counted, --slow could never be used.
  std::vector<std::string> slow{"example", "--slow"};
  EXPECT_TRUE(std::holds_alternative<Matches>(parse(root, slow)));

  std::vector<std::string> check{"example", "--check"};
  auto result = parse(root, check);
  ASSERT_TRUE(std::holds_alternative<Outcome>(result));
  // The same default does not satisfy the requirement either: --check needs a mode that was typed.
  EXPECT_EQ(std::get<Outcome>(result).kind, OutcomeKind::MissingRequirement);

  // Now mode is typed, and the declared conflict applies.
  std::vector<std::string> both{"example", "--mode", "x", "--slow"};
  auto conflict = parse(root, both);
  ASSERT_TRUE(std::holds_alternative<Outcome>(conflict));
  EXPECT_EQ(std::get<Outcome>(conflict).kind, OutcomeKind::ArgumentConflict);
}

TEST(ParseTest, RepeatableOptionSplitsAtItsDelimiter) {
  // The first value is split at the comma and the second occurrence is appended, which gives three
  // values in the order typed. Both the separate and the "=" form are covered.
  Matches m = expect_matches(words({"run", "--with-builtin", "developer,memory",
                                    "--with-builtin=computer"}));
  EXPECT_EQ(sub(m, {"run"}).get_many<std::string>("builtins"),
            (std::vector<std::string>{"developer", "memory", "computer"}));
  Matches none = expect_matches(words({"run"}));
  // An option that was never given yields an empty list, so callers can loop over it without a
  // check.
  EXPECT_TRUE(sub(none, {"run"}).get_many<std::string>("builtins").empty());
}

TEST(ParseTest, OneOrMoreValues) {
  // -f takes words until the next option: "a" and "b" are collected, --dry-run ends the run, and
  // the second -f adds "c" to the same list.
  Matches files = expect_matches(words({"review", "-f", "a", "b", "--dry-run", "-f", "c"}));
  EXPECT_EQ(sub(files, {"review"}).get_many<std::string>("files"),
            (std::vector<std::string>{"a", "b", "c"}));

  Matches prompt = expect_matches(words({"term", "run", "show", "me", "the", "log"}));
  EXPECT_EQ(sub(prompt, {"term", "run"}).get_many<std::string>("prompt"),
            (std::vector<std::string>{"show", "me", "the", "log"}));

  // One value is the minimum, so -f at the end of the line is a missing value and not an empty
  // list.
  Outcome empty = expect_outcome(words({"review", "-f"}));
  EXPECT_EQ(empty.kind, OutcomeKind::MissingValue);
}

TEST(ParseTest, MissingRequiredArguments) {
  struct Case {
    std::vector<std::string> argv;
    const char* named;
  };
  // The labels are those of the help page: an option with its placeholder, a positional by its
  // placeholder alone, and dots where several words are taken.
  const Case cases[] = {
      {words({"session", "rename"}), "--new-name <NEW_NAME>"},
      {words({"lm", "download"}), "<SPEC>"},
      {words({"term", "run"}), "<PROMPT>..."},
      {words({"term", "init"}), "<SHELL>"},
      {words({"completion"}), "<SHELL>"},
  };
  for (const auto& c : cases) {
    Outcome out = expect_outcome(c.argv);
    EXPECT_EQ(out.kind, OutcomeKind::MissingRequired) << out.text;
    EXPECT_EQ(out.exit_status, 2);
    EXPECT_NE(out.text.find(std::string("missing required argument: ") + c.named),
              std::string::npos)
        << out.text;
  }
}

TEST(ParseTest, ConflictsHoldBothWays) {
  // The first two pairs appear in both orders, so the result may depend neither on which argument
  // comes first nor on which of them declares the conflict.
  const std::vector<std::string> cases[] = {
      words({"run", "-i", "f", "-t", "x"}),
      words({"run", "-t", "x", "-i", "f"}),
      words({"run", "--no-session", "--resume"}),
      words({"run", "--resume", "--no-session"}),
      words({"run", "--name", "n", "--no-session"}),
  };
  for (const auto& argv : cases) {
    Outcome out = expect_outcome(argv);
    EXPECT_EQ(out.kind, OutcomeKind::ArgumentConflict) << argv[2];
    EXPECT_NE(out.text.find("cannot be used together"), std::string::npos);
  }
  // Confirms that --no-session is refused because of its partner and not for itself.
  Matches fine = expect_matches(words({"run", "--no-session", "-q"}));
  EXPECT_TRUE(sub(fine, {"run"}).get_flag("no_session"));
}

TEST(ParseTest, RequiresNeedsTheOtherArgumentGiven) {
  Outcome out = expect_outcome(words({"session", "--fork"}));
  EXPECT_EQ(out.kind, OutcomeKind::MissingRequirement);
  EXPECT_NE(out.text.find("'--fork' can only be used together with '--resume'"),
            std::string::npos)
      << out.text;
  // The short form -r meets the requirement just as --resume does.
  Matches ok = expect_matches(words({"session", "-r", "--fork", "--name", "x"}));
  EXPECT_TRUE(sub(ok, {"session"}).get_flag("fork"));
}

TEST(ParseTest, IntegerBoundsOfANamedParser) {
  struct Case {
    const char* word;
    std::optional<std::uint32_t> value;
  };
  // 4294967295 is the largest 32-bit unsigned value; one more is refused and does not wrap to 0. A
  // leading plus is allowed. "-1" and the empty word also reach the number parser and are reported
  // as bad values, not as an unknown option or a missing value.
  const Case cases[] = {{"0", 0u},
                        {"4294967295", 4294967295u},
                        {"+7", 7u},
                        {"4294967296", std::nullopt},
                        {"-1", std::nullopt},
                        {"ten", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) {
    ParseResult result = run(words({"run", "--max-turns", c.word}));
    // An empty value in the table means that the word must be refused.
    if (c.value) {
      ASSERT_TRUE(std::holds_alternative<Matches>(result)) << c.word;
      EXPECT_EQ(sub(std::get<Matches>(result), {"run"}).get_one<std::uint32_t>("max_turns"),
                c.value);
    } else {
      ASSERT_TRUE(std::holds_alternative<Outcome>(result)) << c.word;
      const Outcome& out = std::get<Outcome>(result);
      EXPECT_EQ(out.kind, OutcomeKind::ValueValidation) << c.word << ": " << out.text;
      // The message names the option with its own placeholder, so the user sees which value was
      // wrong.
      EXPECT_NE(out.text.find("'--max-turns <NUMBER>'"), std::string::npos);
    }
  }
}

TEST(ParseTest, UnsignedAndDecimalValues) {
  struct Case {
    const char* limit;
    bool accepted;
  };
  // The first number is the largest 64-bit unsigned value and the third is one above it. A sign
  // without digits and digits followed by a letter are refused, so the whole word has to be a
  // number.
  const Case cases[] = {{"18446744073709551615", true}, {"+3", true},  {"18446744073709551616", false},
                        {"-3", false},                  {"+", false},  {"3x", false}};
  for (const auto& c : cases) {
    ParseResult result = run(words({"lm", "search", "--limit", c.limit}));
    // Acceptance alone is compared here; the kind of error is checked for --ram-gb below.
    EXPECT_EQ(std::holds_alternative<Matches>(result), c.accepted) << c.limit;
  }
  EXPECT_EQ(expect_outcome(words({"lm", "search", "--ram-gb", "lots"})).kind,
            OutcomeKind::ValueValidation);
}

TEST(ParseTest, UnknownCommandsAndOptionsSuggestCloseNames) {
  // One letter is missing, which is near enough for a suggestion. Options are treated alike and
  // are suggested with their dashes.
  Outcome command = expect_outcome(words({"sesion"}));
  EXPECT_EQ(command.kind, OutcomeKind::InvalidSubcommand);
  EXPECT_NE(command.text.find("did you mean 'session'?"), std::string::npos) << command.text;

  Outcome option = expect_outcome(words({"session", "--resum"}));
  EXPECT_EQ(option.kind, OutcomeKind::UnknownArgument);
  EXPECT_NE(option.text.find("did you mean '--resume'?"), std::string::npos) << option.text;

  Outcome far = expect_outcome(words({"xyzzy"}));
  EXPECT_EQ(far.kind, OutcomeKind::InvalidSubcommand);
  // A word far from every name still gets the error, but without a guess.
  EXPECT_EQ(far.text.find("did you mean"), std::string::npos) << far.text;

  // Hidden names are never suggested.
  Outcome hidden = expect_outcome(words({"mcp-prob"}));
  // "mcp-prob" is one letter short of the hidden name, so closeness alone would have suggested it.
  EXPECT_EQ(hidden.text.find("mcp-probe"), std::string::npos) << hidden.text;
}

TEST(ParseTest, ErrorsCarryTheUsageAndAHelpHint) {
  Outcome out = expect_outcome(words({"session", "list", "--bogus"}));
  // The whole text is compared, which fixes the layout: error, usage and hint, with blank lines
  // between. Usage and hint name the subcommand where parsing stopped, not the root.
  EXPECT_EQ(out.text,
            "error: unknown option '--bogus'\n\n"
            "Usage: example session list [OPTIONS]\n\n"
            "Run 'example session list --help' for more information.\n");
}

TEST(ParseTest, HelpFlagsAndHelpSubcommand) {
  Outcome short_help = expect_outcome(words({"term", "-h"}));
  EXPECT_EQ(short_help.kind, OutcomeKind::Help);
  EXPECT_EQ(short_help.stream, OutputStream::Stdout);
  EXPECT_EQ(short_help.exit_status, 0);
  // -h gives the short text and --help the long one; the two pages of this command start
  // differently, so the first line tells them apart.
  EXPECT_EQ(short_help.text.rfind("Terminal sessions\n", 0), 0u) << short_help.text;

  Outcome long_help = expect_outcome(words({"term", "--help"}));
  EXPECT_EQ(long_help.text.rfind("Sessions tied to a terminal.\nEach terminal", 0), 0u)
      << long_help.text;

  // The help subcommand prints the long help of the command it names.
  EXPECT_EQ(expect_outcome(words({"help", "term"})).text, long_help.text);
  // Inside a command, help takes names relative to that command: "session help list" describes
  // "session list".
  EXPECT_EQ(expect_outcome(words({"session", "help", "list"})).text,
            expect_outcome(words({"session", "list", "--help"})).text);
  EXPECT_EQ(expect_outcome(words({"help"})).text, expect_outcome(words({"--help"})).text);
  Outcome unknown = expect_outcome(words({"help", "nope"}));
  // Asking for help on an unknown name is an error with status 2, not a help page.
  EXPECT_EQ(unknown.kind, OutcomeKind::InvalidSubcommand);
  EXPECT_EQ(unknown.exit_status, 2);

  // Help wins over missing required arguments.
  Outcome rename = expect_outcome(words({"session", "rename", "-h"}));
  EXPECT_EQ(rename.kind, OutcomeKind::Help);
  // After "--" it is an ordinary word.
  Matches words_after = expect_matches(words({"term", "run", "--", "-h"}));
  EXPECT_EQ(sub(words_after, {"term", "run"}).get_many<std::string>("prompt"),
            (std::vector<std::string>{"-h"}));
}

TEST(MatchesTest, ReadingAsAnotherTypeIsADefect) {
  Matches m = expect_matches(words({"lm", "search", "-l", "4"}));
  const Matches& s = sub(m, {"local-models", "search"});
  // A try block is used instead of EXPECT_THROW because the start of the message is checked as
  // well.
  try {
    (void)s.get_one<std::string>("limit");
    FAIL() << "expected a mismatch";
  } catch (const MatchTypeMismatch& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Mismatch between definition and access of `limit`.", 0),
              0u)
        << e.what();
  }
  // Reading a number as a flag is the same mistake, since flags are stored as bool.
  EXPECT_THROW((void)s.get_flag("limit"), MatchTypeMismatch);
  // An id the command does not declare holds nothing.
  EXPECT_EQ(s.get_one<std::string>("nothing"), std::nullopt);
  EXPECT_FALSE(s.get_flag("nothing"));
  // The text form can be read whatever the stored type is.
  EXPECT_EQ(s.get_text("limit"), "4");
}

TEST(MatchesTest, RemovingMovesValuesOutAndTakingTheSubcommandEmptiesIt) {
  Matches m = expect_matches(words({"review", "-f", "a", "b", "--severity", "high"}));
  // Hands over the name and the matches as a pair and leaves the parent without a subcommand, so a
  // second call returns nothing.
  auto taken = m.take_subcommand();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->first, "review");
  EXPECT_FALSE(m.subcommand_name().has_value());
  EXPECT_FALSE(m.take_subcommand().has_value());

  // Refers into taken, which must stay alive for as long as r is used.
  Matches& r = taken->second;
  // The values are moved out, so a second removal finds none: an empty list here, an empty
  // optional for a single value.
  EXPECT_EQ(r.remove_many<std::string>("files"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r.remove_many<std::string>("files").empty());
  EXPECT_EQ(r.remove_one<std::string>("severity"), "high");
  EXPECT_EQ(r.remove_one<std::string>("severity"), std::nullopt);
  // given records what was typed and stays true after the value has been removed.
  EXPECT_TRUE(r.given("severity"));

  Matches copy = expect_matches(words({"s", "list", "-l", "3"}));
  // The copy owns its subcommand separately: emptying the first object leaves the limit of 3
  // readable in the second.
  Matches second = copy;
  copy.take_subcommand();
  EXPECT_EQ(sub(second, {"session", "list"}).get_one<std::uint64_t>("limit"), 3u);
}

TEST(ParseTest, UsageErrorAfterTheParseLooksLikeTheParsersOwn) {
  std::vector<std::string> path{"example"};
  // Lets code that runs after a successful parse report a problem in the parser's format; the
  // command and path supply the usage line.
  Outcome out = usage_error(tree(), path, OutcomeKind::MissingSubcommand,
                            "a subcommand is required but one was not provided");
  EXPECT_EQ(out.exit_status, 2);
  EXPECT_EQ(out.stream, OutputStream::Stderr);
  EXPECT_EQ(out.text.rfind("error: a subcommand is required but one was not provided\n\nUsage: "
                           "example [OPTIONS] [COMMAND]\n",
                           0),
            0u)
      << out.text;
}

TEST(ClosestMatchTest, SuggestsOnlyNearNames) {
  const std::vector<std::string> names{"session", "schedule", "skills", "list"};
  // Near covers a missing letter, two swapped letters as in "lsit", and the beginning of a longer
  // name: "sched" lacks three letters of "schedule" and is still matched. An empty word gets no
  // suggestion.
  EXPECT_EQ(closest_match("sesion", names), "session");
  EXPECT_EQ(closest_match("lsit", names), "list");
  EXPECT_EQ(closest_match("sched", names), "schedule");
  EXPECT_EQ(closest_match("zzz", names), std::nullopt);
  EXPECT_EQ(closest_match("", names), std::nullopt);
}

}  // namespace
}  // namespace zelvo_cli::args
