/*
 * Checks the tree that cli_command() builds by parsing lists of words against it and looking at
 * what comes back; the tests look only at parse results and at the tree's own definitions. Most
 * tests go through run(), whose result holds either Matches or an Outcome such as help, version or
 * a usage error. The expect_ helpers unpack the kind a test wants and record a failure for the
 * other, and sub() then walks down to the matches of a nested command. The last tests skip parsing
 * and inspect the definitions themselves, for unique ids, names that resolve and a fixed order.
 * One constant tree serves them all, so no test depends on another having run.
 */
#include "zelvo-cli/tree/command_tree.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelvo-cli/args/parse.hpp"
#include "zelvo-cli/tree/value_parsers.hpp"

namespace zelvo_cli {
namespace {

using args::Matches;
using args::Outcome;
using args::OutcomeKind;
using args::OutputStream;
using args::ParseResult;

using Words = std::vector<std::string>;

// The tree is built on the first call and then lives until the program ends. Code below keeps
// pointers and references into it, in command_at() and walk(), which would dangle if each call
// returned a fresh copy.
const args::Command& tree() {
  static const args::Command root = cli_command();
  return root;
}

// Builds the label for failure messages: {"session", "-r"} becomes "zelvo session -r". Words are
// joined without quotes, so a value that contains blanks can't be told from several words in the
// label.
std::string shown(const Words& words) {
  std::string out = "zelvo";
  for (const auto& w : words) out += " " + w;
  return out;
}

// Puts the program name in front, so the tests list just the words a user types after it. An empty
// list therefore still reaches the parser as the one word "zelvo".
ParseResult run(const Words& words) {
  Words argv{"zelvo"};
  argv.insert(argv.end(), words.begin(), words.end());
  return args::parse(tree(), argv);
}

// ADD_FAILURE marks the test as failed but doesn't stop it, so an empty Matches goes back and the
// caller's later checks still run. When several failures appear together, read the first: it
// carries the parser's own message.
Matches expect_matches(const Words& words) {
  ParseResult result = run(words);
  if (auto* outcome = std::get_if<Outcome>(&result)) {
    ADD_FAILURE() << shown(words) << ": expected matches, got:\n" << outcome->text;
    return {};
  }
  return std::get<Matches>(std::move(result));
}

// The mirror image of expect_matches(): matches are the failure here, and a default Outcome then
// stands in so that the caller can go on.
Outcome expect_outcome(const Words& words) {
  ParseResult result = run(words);
  if (!std::holds_alternative<Outcome>(result)) {
    ADD_FAILURE() << shown(words) << ": expected an outcome, got matches";
    return {};
  }
  return std::get<Outcome>(std::move(result));
}

// A usage error: on stderr with status 2.
Outcome expect_usage_error(const Words& words) {
  Outcome outcome = expect_outcome(words);
  EXPECT_EQ(outcome.exit_status, 2) << shown(words);
  EXPECT_EQ(outcome.stream, OutputStream::Stderr) << shown(words);
  // The kind is left to the caller, because argument conflicts, missing values and bad values all
  // share status 2 and stderr. Tests that care which rule refused the words compare outcome.kind
  // themselves.
  return outcome;
}

// The matches of the subcommand chain `names` (checked on the way down).
const Matches& sub(const Matches& matches, const Words& names) {
  // The function returns a reference, so the fallback has to outlive the call, hence static.
  // Otherwise the result can refer into `matches` itself, which is why callers keep the parsed
  // Matches in a named variable for as long as they use the result.
  static const Matches empty;
  const Matches* at = &matches;
  for (const auto& name : names) {
    // Names are compared in their full form, so a test that types an alias such as "lm" still
    // passes "local-models" here. A wrong name is recorded and the walk goes on; only a missing
    // level ends it, before a null pointer would be followed.
    EXPECT_EQ(at->subcommand_name(), std::optional<std::string>(name));
    if (!at->subcommand_matches()) return empty;
    at = at->subcommand_matches();
  }
  return *at;
}

// Asks for the long help, since --help and -h give different texts. An empty list gives the root
// page. The page must arrive on stdout with status 0, unlike the help that a command prints when
// its subcommand is missing.
std::string help_text(const Words& words) {
  Words with_help = words;
  with_help.push_back("--help");
  Outcome outcome = expect_outcome(with_help);
  EXPECT_EQ(outcome.kind, OutcomeKind::Help) << shown(with_help);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.stream, OutputStream::Stdout);
  return outcome.text;
}

// The first word of each line of the "Commands:" section of a help page.
Words listed_commands(const std::string& help) {
  Words out;
  std::istringstream in(help);
  std::string line;
  // Lines before the heading are skipped, and a page without a "Commands:" line gives an empty
  // list.
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == "Commands:") {
      inside = true;
      continue;
    }
    if (!inside) continue;
    // The section ends at the first empty line or the first line not indented by two blanks. Each
    // indented line counts as one command, so a description that wrapped onto a second indented
    // line would add a false name.
    if (line.empty() || !line.starts_with("  ")) break;
    std::istringstream words(line);
    std::string first;
    words >> first;
    out.push_back(first);
  }
  return out;
}

// Looks up a definition in the tree, where sub() looks up parse results. An unknown name throws,
// which GoogleTest reports as a failed test, so callers can use the reference without a null
// check.
const args::Command& command_at(const Words& names) {
  const args::Command* at = &tree();
  for (const auto& name : names) {
    at = at->find_subcommand(name);
    if (!at) throw std::runtime_error("no command " + name);
  }
  return *at;
}

TEST(CommandTreeTest, RootDefinition) {
  const args::Command& root = tree();
  EXPECT_EQ(root.name(), "zelvo");
  EXPECT_EQ(root.about(), "Pelloran AI agent");
  EXPECT_TRUE(root.long_about().empty());
  EXPECT_EQ(root.version(), std::optional<std::string>("1.34.0"));
  EXPECT_EQ(root.display_name(), "");
  EXPECT_FALSE(root.is_subcommand_required());
  EXPECT_TRUE(root.args().empty());
  // ASSERT rather than EXPECT, because the next lines index element 0 and would read past the end
  // of an empty list.
  ASSERT_EQ(root.groups().size(), 1u);
  EXPECT_EQ(root.groups()[0].id(), "Cli");
  EXPECT_TRUE(root.groups()[0].member_ids().empty());
}

// The bare program name is valid input, in line with is_subcommand_required() being false on the
// root. Code that reads the matches must expect a null subcommand pointer in this case.
TEST(CommandTreeTest, NoArgumentsParseToNoCommand) {
  Matches m = expect_matches({});
  EXPECT_FALSE(m.subcommand_name().has_value());
  EXPECT_EQ(m.subcommand_matches(), nullptr);
}

TEST(CommandTreeTest, VersionLineHasALeadingBlank) {
  for (const Words& words : {Words{"--version"}, Words{"-V"}}) {
    Outcome outcome = expect_outcome(words);
    EXPECT_EQ(outcome.kind, OutcomeKind::Version);
    // The text is compared whole, so a new version number has to be changed both here and in
    // RootDefinition.
    EXPECT_EQ(outcome.text, " 1.34.0\n");
    EXPECT_EQ(outcome.stream, OutputStream::Stdout);
    EXPECT_EQ(outcome.exit_status, 0);
  }
  // Only the root has a version flag.
  expect_usage_error({"session", "--version"});
}

// Each case pairs the typed words with the full names expected in the matches. Aliases are
// resolved during parsing, so code that reads subcommand_name() sees "schedule" and never "sched".
TEST(CommandTreeTest, AliasesSelectTheirCommands) {
  struct Case {
    Words words;
    Words chain;
  };
  const std::vector<Case> cases = {
      {{"s"}, {"session"}},
      {{"sched", "list"}, {"schedule", "list"}},
      {{"gw", "status"}, {"gateway", "status"}},
      {{"lm", "list"}, {"local-models", "list"}},
      {{"s", "list"}, {"session", "list"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    Matches m = expect_matches(c.words);
    const Matches& last = sub(m, c.chain);
    // Shows that the chain ends at the command the words selected, with nothing parsed below it.
    EXPECT_FALSE(last.subcommand_name().has_value());
  }
}

TEST(CommandTreeTest, RootHelpListsTheCommandsInOrderWithAliases) {
  const std::string help = help_text({});
  // Compared as a sequence, so moving a command fails the test just as removing one does. The
  // final "help" entry is supplied on the page and is not one of the tree's own subcommands.
  EXPECT_EQ(listed_commands(help),
            (Words{"configure", "info", "doctor", "mcp", "acp", "serve", "session", "run", "recipe",
                   "skills", "plugin", "schedule", "gateway", "update", "term", "local-models",
                   "completion", "review", "help"}));
  EXPECT_NE(help.find("Start or resume interactive chat sessions (alias: s)"), std::string::npos);
  EXPECT_NE(help.find("Manage scheduled jobs (alias: sched)"), std::string::npos);
  EXPECT_NE(help.find("(alias: gw)"), std::string::npos);
  EXPECT_NE(help.find("Manage local inference models (alias: lm)"), std::string::npos);
  EXPECT_TRUE(help.starts_with("Pelloran AI agent\n"));
}

// Hiding affects the listing only: a hidden command still parses, fills its arguments and has a
// help page of its own when asked for by name.
TEST(CommandTreeTest, HiddenCommandsAreAcceptedButNotListed) {
  const std::string root_help = help_text({});
  EXPECT_EQ(root_help.find("mcp-probe"), std::string::npos);
  EXPECT_EQ(root_help.find("validate-extensions"), std::string::npos);
  const std::string term_help = help_text({"term"});
  EXPECT_EQ(listed_commands(term_help), (Words{"init", "run", "info", "help"}));

  // "npx server" is one word with a blank in it and must arrive whole. The lone "-" has to be
  // taken as the value of --script and not as the start of another option.
  Matches probe = expect_matches({"mcp-probe", "npx server", "--script", "-"});
  EXPECT_EQ(sub(probe, {"mcp-probe"}).get_one<std::string>("extension"), "npx server");
  EXPECT_EQ(sub(probe, {"mcp-probe"}).get_one<std::string>("script"), "-");
  Matches validate = expect_matches({"validate-extensions", "bundled-extensions.json"});
  EXPECT_EQ(sub(validate, {"validate-extensions"}).get_one<std::filesystem::path>("file"),
            std::filesystem::path("bundled-extensions.json"));
  Matches log = expect_matches({"term", "log", "git commit -m 'x'"});
  EXPECT_EQ(sub(log, {"term", "log"}).get_one<std::string>("command"), "git commit -m 'x'");

  const std::string probe_help = help_text({"mcp-probe"});
  EXPECT_NE(probe_help.find("--script <PATH|->"), std::string::npos);
  EXPECT_NE(probe_help.find("Stdio MCP server command to inspect"), std::string::npos);
}

// These commands do nothing by themselves, so leaving out the subcommand yields their help page,
// but as a usage error on stderr with status 2. The session command is absent from the cases
// because it is valid alone.
TEST(CommandTreeTest, CommandsThatNeedASubcommandPrintTheirHelpAsAnError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"skills", "Skill utilities"},
      {"recipe", "Recipe utilities for validation and deeplinking"},
      {"plugin", "Manage plugins"},
      {"schedule", "Manage scheduled jobs"},
      {"gateway", "Manage gateways for external platform integrations"},
      {"term", "Terminal-integrated Pelloran session"},
      {"local-models", "Manage local inference models"},
  };
  for (const auto& [name, about] : cases) {
    SCOPED_TRACE(name);
    Outcome outcome = expect_usage_error({name});
    EXPECT_EQ(outcome.kind, OutcomeKind::MissingSubcommand);
    EXPECT_TRUE(outcome.text.starts_with(about + "\n")) << outcome.text;
    EXPECT_NE(outcome.text.find("Usage: zelvo " + name + " [OPTIONS] <COMMAND>"),
              std::string::npos)
        << outcome.text;
  }
  // The error text is a full help page, so listed_commands() can read its command section as it
  // does for --help.
  Outcome skills = expect_usage_error({"skills"});
  EXPECT_EQ(listed_commands(skills.text), (Words{"list", "help"}));
}

TEST(CommandTreeTest, SessionAloneIsValidWithEveryOptionAbsent) {
  Matches m = expect_matches({"session"});
  const Matches& s = sub(m, {"session"});
  EXPECT_FALSE(s.subcommand_name().has_value());
  // Arguments are looked up by id, which is written with underscores and can differ from the
  // option's spelling: --no-profile is "no_profile". An absent flag reads as false, whereas an
  // absent value is tested with contains() before it is read.
  for (const char* flag : {"resume", "fork", "edit", "history", "debug", "no_profile"}) {
    EXPECT_FALSE(s.get_flag(flag)) << flag;
  }
  for (const char* id : {"name", "session_id", "path", "system", "max_turns",
                         "max_tool_repetitions", "container", "provider", "model"}) {
    EXPECT_FALSE(s.contains(id)) << id;
  }
  // Options that may be repeated read as an empty list when absent, so callers can loop over them
  // without a check.
  EXPECT_TRUE(s.get_texts("builtins").empty());
  EXPECT_TRUE(s.get_texts("extensions").empty());
  EXPECT_FALSE(s.group_present("Identifier"));
}

TEST(CommandTreeTest, IdentifierAllowsOneMemberOnly) {
  // The cases mix long names, short letters and the --id alias, and cover each command that embeds
  // the group, since the rule must hold for the argument and not for one way of typing it.
  const std::vector<Words> rejected = {
      {"session", "--name", "a", "--session-id", "b"},
      {"session", "-n", "a", "--path", "p.jsonl"},
      {"session", "--id", "a", "--path", "p.jsonl"},
      {"run", "-t", "x", "--name", "a", "--id", "b"},
      {"session", "remove", "--name", "a", "--session-id", "b"},
      {"session", "export", "--path", "a", "--name", "b"},
      {"session", "diagnostics", "--id", "a", "-n", "b"},
  };
  for (const auto& words : rejected) {
    SCOPED_TRACE(shown(words));
    EXPECT_EQ(expect_usage_error(words).kind, OutcomeKind::ArgumentConflict);
  }
  Matches m = expect_matches({"run", "-t", "hello", "--name", "demo"});
  const Matches& r = sub(m, {"run"});
  // One member is enough to mark the group as present, while the other two members stay absent.
  // Code can thus ask whether a session was named at all before finding out how.
  EXPECT_TRUE(r.group_present("Identifier"));
  EXPECT_EQ(r.get_one<std::string>("name"), "demo");
  EXPECT_FALSE(r.contains("session_id"));
  EXPECT_FALSE(r.contains("path"));
  // --session-id does not need --resume on the command line.
  Matches alone = expect_matches({"session", "--session-id", "20250921_143022"});
  EXPECT_EQ(sub(alone, {"session"}).get_one<std::string>("session_id"), "20250921_143022");
}

TEST(CommandTreeTest, HiddenIdAliasFillsSessionIdAndIsNotListed) {
  Matches m = expect_matches({"s", "--id", "20250921_143022", "-r"});
  const Matches& s = sub(m, {"session"});
  EXPECT_EQ(s.get_one<std::string>("session_id"), "20250921_143022");
  EXPECT_TRUE(s.get_flag("resume"));
  const std::string help = help_text({"session"});
  EXPECT_NE(help.find("--session-id <SESSION_ID>"), std::string::npos);
  // This search can't be misled by the visible option: in "--session-id" the letters "id" follow a
  // single dash, so the text "--id" does not occur inside it.
  EXPECT_EQ(help.find("--id"), std::string::npos);
}

TEST(CommandTreeTest, ForkEditAndHistoryRequireResume) {
  // Each option is tried alone, where it must be refused with a message that names --resume, and
  // then together with -r, where it must pass. The pair shows that the missing flag was the sole
  // reason for the refusal.
  for (const char* option : {"--fork", "--edit", "--history"}) {
    SCOPED_TRACE(option);
    Outcome outcome = expect_usage_error({"session", option});
    EXPECT_EQ(outcome.kind, OutcomeKind::MissingRequirement);
    EXPECT_NE(outcome.text.find("--resume"), std::string::npos);
    Matches m = expect_matches({"session", "-r", option});
    // Cutting the two dashes turns "--fork" into "fork", which is also the flag's id. An option
    // whose id differs from its long name could not join this loop.
    EXPECT_TRUE(sub(m, {"session"}).get_flag(std::string(option).substr(2)));
  }
  Matches m = expect_matches({"session", "-r", "--fork", "--name", "x"});
  const Matches& s = sub(m, {"session"});
  EXPECT_TRUE(s.get_flag("fork"));
  EXPECT_EQ(s.get_one<std::string>("name"), "x");
}

TEST(CommandTreeTest, RunCrossArgumentRules) {
  // The instruction file, the text and the recipe exclude one another, and --system can't go with
  // a recipe. --no-session excludes --name, --path and --resume. The pair with "-i -" shows that
  // reading from standard input counts as an instruction source like a file does.
  const std::vector<Words> rejected = {
      {"run", "-t", "hello", "--recipe", "r.yaml"},
      {"run", "--recipe", "r.yaml", "--system", "s"},
      {"run", "-i", "task.md", "-t", "hello"},
      {"run", "-i", "-", "--recipe", "r.yaml"},
      {"run", "--no-session", "-n", "x"},
      {"run", "--no-session", "--resume"},
      {"run", "--no-session", "--path", "p.jsonl"},
  };
  for (const auto& words : rejected) {
    SCOPED_TRACE(shown(words));
    EXPECT_EQ(expect_usage_error(words).kind, OutcomeKind::ArgumentConflict);
  }
  // --no-session is accepted with --session-id although it is refused with --name and --path, so
  // the conflict is tied to those arguments and not to the whole Identifier group. Replacing it by
  // a group conflict would break the first case.
  const std::vector<Words> accepted = {
      {"run", "--no-session", "--session-id", "x"},
      {"run", "--no-session", "--stats"},
      {"run", "-t", "hello", "--system", "be brief"},
      {"run", "--recipe", "r.yaml", "--explain", "--render-recipe"},
      {"run", "-i", "-"},
  };
  for (const auto& words : accepted) {
    SCOPED_TRACE(shown(words));
    Matches m = expect_matches(words);
    EXPECT_EQ(m.subcommand_name(), std::optional<std::string>("run"));
  }
  Matches stdin_run = expect_matches({"run", "-i", "-"});
  EXPECT_EQ(sub(stdin_run, {"run"}).get_one<std::string>("instructions"), "-");
}

TEST(CommandTreeTest, RunOutputFormat) {
  Matches plain = expect_matches({"run", "-t", "x"});
  const Matches& r = sub(plain, {"run"});
  EXPECT_EQ(r.get_one<std::string>("output_format"), "text");
  // A default can be read like a typed value, so get_one() alone can't show whether the user chose
  // it. given() makes that difference: the value is "text" here, yet nothing was given.
  EXPECT_FALSE(r.given("output_format"));
  EXPECT_FALSE(r.get_flag("quiet"));

  Matches streamed = expect_matches({"run", "-q", "--output-format", "stream-json", "-t", "x"});
  EXPECT_EQ(sub(streamed, {"run"}).get_one<std::string>("output_format"), "stream-json");
  EXPECT_TRUE(sub(streamed, {"run"}).get_flag("quiet"));

  // The word list is matched with case, so "JSON" is refused although "json" is valid. The error
  // must name the accepted words.
  for (const char* word : {"yaml", "JSON"}) {
    Outcome outcome = expect_usage_error({"run", "--output-format", word});
    EXPECT_EQ(outcome.kind, OutcomeKind::InvalidValue);
    EXPECT_NE(outcome.text.find("text, json, stream-json"), std::string::npos) << outcome.text;
  }
}

TEST(CommandTreeTest, ScheduledJobIdIsHiddenButAccepted) {
  const std::string help = help_text({"run"});
  EXPECT_EQ(help.find("--scheduled-job-id"), std::string::npos);
  // Finding a visible option proves that the page does list the options of run, which gives the
  // absence checked above its meaning.
  EXPECT_NE(help.find("--no-session"), std::string::npos);
  Matches m = expect_matches({"run", "--scheduled-job-id", "nightly", "-t", "x"});
  EXPECT_EQ(sub(m, {"run"}).get_one<std::string>("scheduled_job_id"), "nightly");
}

TEST(CommandTreeTest, RunTypedValues) {
  Matches m = expect_matches({"run", "-t", "x", "--params", "a=1", "--params", "b=x=y",
                              "--with-streamable-http-extension", "http://h/mcp timeout=100",
                              "--with-streamable-http-extension", "http://other",
                              "--max-turns", "4294967295", "--max-tool-repetitions", "0",
                              "--sub-recipe", "one", "--sub-recipe", "two"});
  const Matches& r = sub(m, {"run"});
  // The split is at the first equals sign, so "b=x=y" gives key "b" and value "x=y". Text without
  // an equals sign, such as "abc" below, is an error.
  EXPECT_EQ(r.get_many<KeyValue>("params"), (std::vector<KeyValue>{{"a", "1"}, {"b", "x=y"}}));
  // The timeout follows the address inside the same value. The first entry sets 100; the second
  // names none and gets 300.
  EXPECT_EQ(r.get_many<StreamableHttpExtension>("streamable_http_extensions"),
            (std::vector<StreamableHttpExtension>{{"http://h/mcp", 100}, {"http://other", 300}}));
  // 4294967295 is the largest 32-bit unsigned value and must pass; one more, 4294967296, is
  // refused below instead of wrapping round to 0. Zero is accepted as well.
  EXPECT_EQ(r.get_one<std::uint32_t>("max_turns"), 4294967295u);
  EXPECT_EQ(r.get_one<std::uint32_t>("max_tool_repetitions"), 0u);
  EXPECT_EQ(r.get_many<std::string>("additional_sub_recipes"), (Words{"one", "two"}));

  Outcome bad = expect_usage_error({"run", "--params", "abc"});
  EXPECT_EQ(bad.kind, OutcomeKind::ValueValidation);
  EXPECT_NE(bad.text.find("invalid KEY=VALUE: abc"), std::string::npos) << bad.text;
  // "-1" fails as a bad value, not as an unknown option, which shows that the word after
  // --max-turns is taken as its value even when it starts with a dash.
  for (const char* turns : {"4294967296", "-1", "ten"}) {
    SCOPED_TRACE(turns);
    EXPECT_EQ(expect_usage_error({"session", "--max-turns", turns}).kind,
              OutcomeKind::ValueValidation);
  }
}

TEST(CommandTreeTest, WithExtensionKeepsTheWholeValue) {
  Matches m = expect_matches(
      {"session", "--with-extension", "GITHUB=1 npx -y server,a", "--with-extension", "uvx b"});
  // Neither blanks nor the comma split the value, unlike --with-builtin. A command line with a
  // comma among its arguments would otherwise break into two extensions.
  EXPECT_EQ(sub(m, {"session"}).get_many<std::string>("extensions"),
            (Words{"GITHUB=1 npx -y server,a", "uvx b"}));
}

TEST(CommandTreeTest, ServeDefaults) {
  Matches m = expect_matches({"serve"});
  const Matches& s = sub(m, {"serve"});
  EXPECT_EQ(s.get_one<std::string>("host"), "127.0.0.1");
  // Typed values must be read with the type they were stored as, here std::uint16_t, and the
  // default goes through the same typed access as a given port.
  EXPECT_EQ(s.get_one<std::uint16_t>("port"), std::uint16_t{3284});
  EXPECT_EQ(s.get_one<ServePlatform>("platform"), ServePlatform::Cli);
  EXPECT_FALSE(s.get_flag("tls"));
  EXPECT_FALSE(s.get_flag("dangerously_unauthenticated"));
  EXPECT_FALSE(s.get_flag("enable_scheduler"));
  EXPECT_FALSE(s.contains("tls_cert_path"));
  EXPECT_FALSE(s.contains("tls_key_path"));
  EXPECT_TRUE(s.get_texts("builtins").empty());
  EXPECT_TRUE(s.get_texts("allowed_origins").empty());

  Matches given = expect_matches({"serve", "--host", "0.0.0.0", "--port", "65535", "--platform",
                                  "desktop", "--tls", "--tls-cert-path", "c.pem"});
  const Matches& g = sub(given, {"serve"});
  EXPECT_EQ(g.get_one<std::uint16_t>("port"), std::uint16_t{65535});
  EXPECT_EQ(g.get_one<ServePlatform>("platform"), ServePlatform::Desktop);
  EXPECT_EQ(g.get_one<std::string>("tls_cert_path"), "c.pem");
  EXPECT_TRUE(g.get_flag("tls"));
}

// The two kinds show where a value failed: a port is refused by its number parser, a platform
// because it isn't in a fixed list of words. 65536 is the first number above the 16-bit range, and
// 65535 is accepted in the test above.
TEST(CommandTreeTest, ServeRejectsBadPortsAndPlatforms) {
  struct Case {
    Words words;
    OutcomeKind kind;
  };
  const std::vector<Case> cases = {
      {{"serve", "--port", "70000"}, OutcomeKind::ValueValidation},
      {{"serve", "--port", "65536"}, OutcomeKind::ValueValidation},
      {{"serve", "--port", "-1"}, OutcomeKind::ValueValidation},
      {{"serve", "--port", "http"}, OutcomeKind::ValueValidation},
      {{"serve", "--platform", "web"}, OutcomeKind::InvalidValue},
      {{"serve", "--platform", "CLI"}, OutcomeKind::InvalidValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    Outcome outcome = expect_usage_error(c.words);
    EXPECT_EQ(outcome.kind, c.kind);
    // Only a fixed list can be spelled out in the message, so the accepted words are looked for in
    // these cases alone.
    if (c.kind == OutcomeKind::InvalidValue) {
      EXPECT_NE(outcome.text.find("cli, desktop"), std::string::npos) << outcome.text;
    }
  }
}

TEST(CommandTreeTest, WithBuiltinSplitsAtCommasOnEveryCommand) {
  for (const char* command : {"serve", "acp", "session", "run"}) {
    SCOPED_TRACE(command);
    Matches m = expect_matches(
        {command, "--with-builtin", "developer,memory", "--with-builtin", "todo"});
    EXPECT_EQ(sub(m, {command}).get_many<std::string>("builtins"),
              (Words{"developer", "memory", "todo"}));
  }
}

TEST(CommandTreeTest, AllowedOriginsAreNeverSplit) {
  Matches m = expect_matches({"serve", "--allowed-origin", "a,b", "--allowed-origin", "c"});
  // Two options give two entries, since the comma in "a,b" stays part of the value. This is the
  // opposite of --with-builtin on the same command.
  EXPECT_EQ(sub(m, {"serve"}).get_many<std::string>("allowed_origins"), (Words{"a,b", "c"}));
}

TEST(CommandTreeTest, McpServerNames) {
  // Case doesn't matter, and the blank in "computer controller" is ignored. An unknown name is
  // reported as ValueValidation with a message of its own, so these names go through a parser and
  // not a fixed word list like the shells below.
  const std::vector<std::pair<std::string, BuiltinServer>> cases = {
      {"TUTORIAL", BuiltinServer::Tutorial},
      {"Memory", BuiltinServer::Memory},
      {"computer controller", BuiltinServer::Computercontroller},
      {"autovisualiser", BuiltinServer::Autovisualiser},
  };
  for (const auto& [word, server] : cases) {
    SCOPED_TRACE(word);
    Matches m = expect_matches({"mcp", word});
    EXPECT_EQ(sub(m, {"mcp"}).get_one<BuiltinServer>("server"), server);
  }
  Outcome bad = expect_usage_error({"mcp", "foo"});
  EXPECT_EQ(bad.kind, OutcomeKind::ValueValidation);
  EXPECT_NE(bad.text.find("Invalid command: foo"), std::string::npos) << bad.text;
  EXPECT_EQ(expect_usage_error({"mcp"}).kind, OutcomeKind::MissingRequired);
}

TEST(CommandTreeTest, AcpDefaults) {
  Matches m = expect_matches({"acp"});
  EXPECT_TRUE(sub(m, {"acp"}).get_texts("builtins").empty());
  EXPECT_FALSE(sub(m, {"acp"}).get_flag("enable_scheduler"));
  Matches on = expect_matches({"acp", "--enable-scheduler"});
  EXPECT_TRUE(sub(on, {"acp"}).get_flag("enable_scheduler"));
}

TEST(CommandTreeTest, CompletionShells) {
  // Two spellings may lead to one value: "pwsh" and "powershell" both give Powershell, and
  // "nushell" and "nu" both give Nu. Code after parsing needs to handle only the enum.
  const std::vector<std::pair<std::string, CompletionShell>> cases = {
      {"pwsh", CompletionShell::Powershell}, {"powershell", CompletionShell::Powershell},
      {"nushell", CompletionShell::Nu},      {"nu", CompletionShell::Nu},
      {"elvish", CompletionShell::Elvish},   {"zsh", CompletionShell::Zsh},
  };
  for (const auto& [word, shell] : cases) {
    SCOPED_TRACE(word);
    Matches m = expect_matches({"completion", word});
    EXPECT_EQ(sub(m, {"completion"}).get_one<CompletionShell>("shell"), shell);
    EXPECT_EQ(sub(m, {"completion"}).get_one<std::string>("bin_name"), "zelvo");
  }
  Matches named = expect_matches({"completion", "zsh", "--bin-name", "myzel"});
  EXPECT_EQ(sub(named, {"completion"}).get_one<std::string>("bin_name"), "myzel");

  EXPECT_EQ(expect_usage_error({"completion"}).kind, OutcomeKind::MissingRequired);
  Outcome tcsh = expect_usage_error({"completion", "tcsh"});
  EXPECT_EQ(tcsh.kind, OutcomeKind::InvalidValue);
  EXPECT_NE(tcsh.text.find("bash, elvish, fish, powershell, nu, zsh"), std::string::npos)
      << tcsh.text;
  // The message lists just the main spelling of each shell; the aliases are accepted but not
  // advertised.
  EXPECT_EQ(tcsh.text.find("pwsh"), std::string::npos);
}

TEST(CommandTreeTest, TermSubcommands) {
  for (const char* word : {"pwsh", "powershell"}) {
    Matches m = expect_matches({"term", "init", word});
    EXPECT_EQ(sub(m, {"term", "init"}).get_one<TermShell>("shell"), TermShell::Powershell);
  }
  Matches nu = expect_matches({"term", "init", "nushell", "--default", "-n", "work",
                               "--dangerous-include-history"});
  const Matches& init = sub(nu, {"term", "init"});
  EXPECT_EQ(init.get_one<TermShell>("shell"), TermShell::Nu);
  EXPECT_TRUE(init.get_flag("default"));
  // The option is typed as --dangerous-include-history but stored under the shorter id
  // "include_history", which is the one to use when reading it.
  EXPECT_TRUE(init.get_flag("include_history"));
  EXPECT_EQ(init.get_one<std::string>("name"), "work");

  // The shells for term init are a separate, smaller set than those for completion. Elvish is
  // refused here and accepted by completion just below, so the two lists can't be merged.
  Outcome elvish = expect_usage_error({"term", "init", "elvish"});
  EXPECT_EQ(elvish.kind, OutcomeKind::InvalidValue);
  EXPECT_NE(elvish.text.find("bash, zsh, fish, nu, powershell"), std::string::npos)
      << elvish.text;
  expect_matches({"completion", "elvish"});

  // All words after "run" are collected into the prompt in order. The last one, "log", is also the
  // name of a term subcommand, but at this point it is plain text.
  Matches words = expect_matches({"term", "run", "show", "me", "the", "log"});
  EXPECT_EQ(sub(words, {"term", "run"}).get_many<std::string>("prompt"),
            (Words{"show", "me", "the", "log"}));
  for (const Words& w : {Words{"term", "run"}, Words{"term", "init"}, Words{"term", "log"}}) {
    SCOPED_TRACE(shown(w));
    EXPECT_EQ(expect_usage_error(w).kind, OutcomeKind::MissingRequired);
  }
  Matches info = expect_matches({"term", "info"});
  EXPECT_EQ(sub(info, {"term"}).subcommand_name(), std::optional<std::string>("info"));
}

TEST(CommandTreeTest, MaintenanceCommands) {
  Matches info = expect_matches({"info", "-v", "--check"});
  EXPECT_TRUE(sub(info, {"info"}).get_flag("verbose"));
  EXPECT_TRUE(sub(info, {"info"}).get_flag("check"));
  // Short letters belong to their command: -r means reconfigure here and resume under session, and
  // -c means canary here and a check filter under review.
  Matches update = expect_matches({"update", "-c", "-r"});
  EXPECT_TRUE(sub(update, {"update"}).get_flag("canary"));
  EXPECT_TRUE(sub(update, {"update"}).get_flag("reconfigure"));
  Matches plain = expect_matches({"update"});
  EXPECT_FALSE(sub(plain, {"update"}).get_flag("canary"));

  // Only the usage error is checked, as the reasons differ: unknown options, extra words, a
  // missing file and an unknown command. "session list --resume" is among them because options of
  // session don't carry over to its subcommands.
  const std::vector<Words> rejected = {
      {"configure", "--anything"}, {"doctor", "--anything"}, {"configure", "extra"},
      {"doctor", "extra"},         {"validate-extensions"},  {"session", "list", "--resume"},
      {"nonsense"},
  };
  for (const auto& words : rejected) {
    SCOPED_TRACE(shown(words));
    expect_usage_error(words);
  }
}

TEST(CommandTreeTest, LocalModelsSubcommands) {
  Matches defaults = expect_matches({"local-models", "search"});
  const Matches& d = sub(defaults, {"local-models", "search"});
  EXPECT_FALSE(d.contains("query"));
  EXPECT_EQ(d.get_one<std::uint64_t>("limit"), std::uint64_t{10});
  EXPECT_FALSE(d.get_flag("json"));

  Matches given = expect_matches({"lm", "search", "llama", "-l", "5", "--ram-gb", "12.5", "--json",
                                  "--quant", "Q4", "--repo-prefix", "org/"});
  const Matches& g = sub(given, {"local-models", "search"});
  EXPECT_EQ(g.get_one<std::string>("query"), "llama");
  EXPECT_EQ(g.get_one<std::uint64_t>("limit"), std::uint64_t{5});
  // 12.5 has an exact binary form, so comparing for equality is sound. A value such as 0.1 would
  // also need the literal here to round the same way as the parser does.
  EXPECT_EQ(g.get_one<double>("ram_gb"), 12.5);
  EXPECT_TRUE(g.get_flag("json"));
  EXPECT_EQ(g.get_one<std::string>("quant"), "Q4");
  EXPECT_EQ(g.get_one<std::string>("repo_prefix"), "org/");

  Matches del = expect_matches({"local-models", "delete", "abc"});
  EXPECT_EQ(sub(del, {"local-models", "delete"}).get_one<std::string>("id"), "abc");

  // 18446744073709551616 is 2 to the power of 64, one more than the limit's 64-bit type can hold,
  // and must be refused rather than wrap to 0.
  const std::vector<Words> rejected = {
      {"local-models", "search", "-l", "-3"},
      {"local-models", "search", "--limit", "many"},
      {"local-models", "search", "--limit", "18446744073709551616"},
      {"local-models", "search", "--ram-gb", "lots"},
      {"local-models", "download"},
      {"local-models", "delete"},
      {"local-models"},
  };
  for (const auto& words : rejected) {
    SCOPED_TRACE(shown(words));
    expect_usage_error(words);
  }
}

TEST(CommandTreeTest, ReviewArguments) {
  Matches plain = expect_matches({"review"});
  const Matches& p = sub(plain, {"review"});
  EXPECT_FALSE(p.contains("range"));
  EXPECT_EQ(p.get_one<std::string>("severity"), "medium");
  EXPECT_TRUE(p.get_texts("files").empty());
  EXPECT_TRUE(p.get_texts("check_filter").empty());
  EXPECT_FALSE(p.contains("turn_limit"));
  for (const char* flag : {"dry_run", "quiet", "no_orchestrate", "checks_only", "summary_only"}) {
    EXPECT_FALSE(p.get_flag(flag)) << flag;
  }

  // One -f takes words up to the next option, so "a.txt" and "b.txt" both become files, and the
  // later -f adds "c.txt" to the same list. The range comes first because a plain word after -f
  // would be read as another file.
  Matches given = expect_matches({"review", "main...HEAD", "--severity", "low", "-q", "-f",
                                  "a.txt", "b.txt", "-c", "naming", "-f", "c.txt",
                                  "--turn-limit", "+7"});
  const Matches& g = sub(given, {"review"});
  EXPECT_EQ(g.get_one<std::string>("range"), "main...HEAD");
  EXPECT_EQ(g.get_one<std::string>("severity"), "low");
  EXPECT_TRUE(g.get_flag("quiet"));
  EXPECT_EQ(g.get_many<std::string>("files"), (Words{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(g.get_many<std::string>("check_filter"), (Words{"naming"}));
  // A leading plus sign is accepted, so "+7" reads as 7. The sign alone has no digits and is
  // refused below.
  EXPECT_EQ(g.get_one<std::uint64_t>("turn_limit"), std::uint64_t{7});

  // The severity has a default but no fixed word list, so any word gets through the parser, unlike
  // the output format of run.
  expect_matches({"review", "--severity", "banana"});
  for (const char* limit : {"-3", "x", "+"}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(expect_usage_error({"review", "--turn-limit", limit}).kind,
              OutcomeKind::ValueValidation);
  }
  EXPECT_TRUE(help_text({"review"}).starts_with("Local code review.\n"));
}

TEST(CommandTreeTest, NestedSubcommandsAndHelpSubcommand) {
  Matches list = expect_matches({"session", "list", "-p", "/tmp", "-l", "3", "--ascending"});
  const Matches& l = sub(list, {"session", "list"});
  EXPECT_EQ(l.get_one<std::filesystem::path>("working_dir"), std::filesystem::path("/tmp"));
  EXPECT_EQ(l.get_one<std::uint64_t>("limit"), std::uint64_t{3});
  EXPECT_EQ(l.get_one<std::string>("format"), "text");
  EXPECT_TRUE(l.get_flag("ascending"));

  Matches add = expect_matches({"schedule", "add", "--id", "daily", "--cron", "0 9 * * *",
                                "--recipe-source", "r.yaml", "--params", "k=v"});
  const Matches& a = sub(add, {"schedule", "add"});
  // Here --id fills "schedule_id", whereas under session the same spelling fills "session_id". It
  // isn't enough by itself: the next check leaves out the other options and gets MissingRequired.
  EXPECT_EQ(a.get_one<std::string>("schedule_id"), "daily");
  EXPECT_EQ(a.get_many<KeyValue>("params"), (std::vector<KeyValue>{{"k", "v"}}));
  EXPECT_EQ(expect_usage_error({"schedule", "add", "--id", "x"}).kind,
            OutcomeKind::MissingRequired);

  // The second parameter, "b", has no equals sign and is still accepted, while --params on run
  // would refuse it.
  Matches deeplink = expect_matches({"recipe", "deeplink", "r.yaml", "-p", "a=1", "-p", "b"});
  // The recipe parameters stay text; they are read later.
  EXPECT_EQ(sub(deeplink, {"recipe", "deeplink"}).get_many<std::string>("params"),
            (Words{"a=1", "b"}));

  Matches rename = expect_matches({"session", "rename", "--id", "x", "-n", "new"});
  // In rename, -n sets the new name and the session is picked with --id, so the two go together
  // here. Under session itself -n is a member of the Identifier group and would conflict with
  // --id.
  EXPECT_EQ(sub(rename, {"session", "rename"}).get_one<std::string>("new_name"), "new");

  // The help subcommand works at the root and inside a command, and takes the name of the command
  // to describe. These words carry no --help, so the pages are fetched with expect_outcome() and
  // not help_text().
  Outcome help = expect_outcome({"help", "run"});
  EXPECT_EQ(help.kind, OutcomeKind::Help);
  EXPECT_TRUE(help.text.starts_with("Execute commands from an instruction file or stdin\n"));
  Outcome nested = expect_outcome({"session", "help", "list"});
  EXPECT_EQ(nested.kind, OutcomeKind::Help);
  EXPECT_TRUE(nested.text.starts_with("List all available sessions\n"));
}

TEST(CommandTreeTest, LongHelpReplacesTheShortOneWithDoubleDash) {
  // help_text() can't be used for this page, because it appends --help and would return the long
  // version. Each page is checked for its own wording and for the absence of the other's, so
  // showing both texts would fail.
  Outcome short_help = expect_outcome({"session", "-h"});
  EXPECT_NE(short_help.text.find("Resume a previous session (last used or specified by"),
            std::string::npos);
  EXPECT_EQ(short_help.text.find("Continue from a previous session."), std::string::npos);
  const std::string long_help = help_text({"session"});
  EXPECT_NE(long_help.find("Continue from a previous session."), std::string::npos);
  EXPECT_EQ(long_help.find("Resume a previous session (last used"), std::string::npos);
  // The legacy path's long help keeps its line break inside the example file name.
  EXPECT_NE(long_help.find("'/path/to/20250325_200615.\n"), std::string::npos) << long_help;
  EXPECT_TRUE(help_text({"term", "init"})
                  .starts_with("Prints shell configuration to set up terminal-integrated "
                               "sessions.\n"));
}

// Walks every command of the tree, collecting (path, command) pairs.
void walk(const args::Command& command, Words path,
          std::vector<std::pair<Words, const args::Command*>>& out) {
  // A command is recorded before its children, so the root comes first with an empty path. The
  // stored pointers refer to commands inside the tree and are valid only as long as it lives.
  out.emplace_back(path, &command);
  for (const auto& child : command.subcommands()) {
    // Each child extends its own copy of the path; appending to `path` itself would leave one
    // sibling's name in the path of the next.
    Words next = path;
    next.push_back(child.name());
    walk(child, next, out);
  }
}

TEST(CommandTreeTest, EveryCommandHasUniqueIdsAndGroupsNameItsArguments) {
  std::vector<std::pair<Words, const args::Command*>> all;
  walk(tree(), {}, all);
  // The root, 20 top-level commands and 33 nested subcommands.
  EXPECT_EQ(all.size(), 1u + 20u + 33u);
  // These are the 18 commands listed on the root page plus the two hidden ones, mcp-probe and
  // validate-extensions. The "help" entry of the page is not counted.
  EXPECT_EQ(tree().subcommands().size(), 20u);

  for (const auto& [path, command] : all) {
    SCOPED_TRACE(shown(path));
    // insert().second is false when the value was already there, which is how duplicates show up.
    // Hidden aliases go into the same set as the long names, and hidden letters into the same set
    // as the short ones, because a clash between them would make a typed option ambiguous.
    std::set<std::string> ids;
    std::set<std::string> long_names;
    std::set<char> letters;
    for (const auto& arg : command->args()) {
      EXPECT_TRUE(ids.insert(arg.id()).second) << "duplicate id " << arg.id();
      if (arg.long_name()) {
        EXPECT_TRUE(long_names.insert(*arg.long_name()).second) << *arg.long_name();
      }
      for (const auto& alias : arg.hidden_aliases()) {
        EXPECT_TRUE(long_names.insert(alias).second) << alias;
      }
      if (arg.short_name()) {
        EXPECT_TRUE(letters.insert(*arg.short_name()).second);
      }
      for (char c : arg.hidden_short_aliases()) EXPECT_TRUE(letters.insert(c).second);
    }
    std::set<std::string> group_ids;
    for (const auto& group : command->groups()) {
      EXPECT_TRUE(group_ids.insert(group.id()).second) << "duplicate group " << group.id();
      EXPECT_FALSE(group.is_required()) << group.id();
      // Conflicts and requirements name arguments and groups alike by plain id, so a group sharing
      // an argument's id would make such a reference ambiguous.
      EXPECT_EQ(ids.count(group.id()), 0u) << group.id();
      for (const auto& member : group.member_ids()) {
        EXPECT_NE(command->find_arg(member), nullptr) << group.id() << " names " << member;
      }
    }
    // A second pass over the arguments, since one may refer to an argument or group defined after
    // it. Both id sets have to be complete before references are looked up.
    for (const auto& arg : command->args()) {
      for (const auto& other : arg.conflicts()) {
        EXPECT_TRUE(ids.count(other) || group_ids.count(other)) << arg.id() << " vs " << other;
      }
      for (const auto& needed : arg.requirements()) {
        EXPECT_TRUE(ids.count(needed) || group_ids.count(needed))
            << arg.id() << " needs " << needed;
      }
      if (arg.default_value()) {
        // A default must be a value its own argument accepts.
        EXPECT_TRUE(!arg.value_set() || arg.value_set()->find(*arg.default_value()))
            << arg.id();
      }
    }
    // Only the three commands that take nothing at all go without a record group.
    const bool bare = path == Words{"skills", "list"} || path == Words{"term", "info"} ||
                      path == Words{"local-models", "list"};
    // The comparison works both ways: the three bare commands must have no group, and every other
    // command must have at least one. A new command without arguments needs its path added above
    // or this check fails.
    EXPECT_EQ(command->groups().empty(), bare);
    if (bare) {
      EXPECT_TRUE(command->args().empty());
    }
  }
}

TEST(CommandTreeTest, SharedGroupsInEmbeddingOrder) {
  struct Case {
    Words path;
    Words groups;
  };
  // The first group in each case belongs to the command itself and the rest are shared ones in the
  // order they were added. The lists are compared exactly, so embedding a shared group at another
  // place fails even if the same arguments exist.
  const std::vector<Case> cases = {
      {{"session"},
       {"Session", "Identifier", "SessionOptions", "ExtensionOptions", "ModelOptions"}},
      {{"run"},
       {"Run", "InputOptions", "Identifier", "RunBehavior", "SessionOptions", "ExtensionOptions",
        "OutputOptions", "ModelOptions"}},
      {{"session", "remove"}, {"Remove", "Identifier"}},
      {{"session", "export"}, {"Export", "Identifier"}},
      {{"session", "diagnostics"}, {"Diagnostics", "Identifier"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.path));
    const args::Command& command = command_at(c.path);
    Words got;
    for (const auto& group : command.groups()) got.push_back(group.id());
    EXPECT_EQ(got, c.groups);
    const args::ArgGroup* identifier = command.find_group("Identifier");
    // Stops the test before the pointer is followed. It also ensures that the command has at least
    // one group, which the call to front() below depends on.
    ASSERT_NE(identifier, nullptr);
    EXPECT_FALSE(identifier->allows_multiple());
    EXPECT_EQ(identifier->member_ids(), (Words{"name", "session_id", "path"}));
    // The record group of a command that embeds shared groups lists no members.
    EXPECT_TRUE(command.groups().front().member_ids().empty());
  }
  // Arguments follow the order of the groups they came with. The eight from "debug" to
  // "no_profile" form the same block in run and session, but run has "quiet" and "output_format"
  // between that block and "provider".
  Words run_ids;
  for (const auto& arg : command_at({"run"}).args()) run_ids.push_back(arg.id());
  EXPECT_EQ(run_ids,
            (Words{"instructions", "input_text", "recipe", "system", "params",
                   "additional_sub_recipes", "explain", "render_recipe", "name", "session_id",
                   "path", "interactive", "no_session", "resume", "stats", "scheduled_job_id",
                   "debug", "max_tool_repetitions", "max_turns", "container", "extensions",
                   "streamable_http_extensions", "builtins", "no_profile", "quiet",
                   "output_format", "provider", "model"}));
  // Here the session's own flags, from "resume" to "history", come after the three Identifier
  // members, so the embedded group precedes them in the definition.
  Words session_ids;
  for (const auto& arg : command_at({"session"}).args()) session_ids.push_back(arg.id());
  EXPECT_EQ(session_ids,
            (Words{"name", "session_id", "path", "resume", "fork", "edit", "history", "system",
                   "debug", "max_tool_repetitions", "max_turns", "container", "extensions",
                   "streamable_http_extensions", "builtins", "no_profile", "provider", "model"}));
}

}  // namespace
}  // namespace zelvo_cli
