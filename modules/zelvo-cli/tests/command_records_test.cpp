/*
 * Runs command lines through the real parser and checks the typed records that the extract
 * functions build from the resulting Matches. The table tests go from words to parse_ok, then
 * extract_cli, then a CliCommand that is compared with a record written out in full. The error
 * tests take a parsed Matches and empty or alter parts of it, or build one by hand, to reach
 * states the parser would not hand over, and compare the error kind and exact text. Extraction
 * takes Matches by non-const reference and moves values out of it, so a Matches that has been read
 * once is no longer a fresh input. The parses share one command tree, which is built once and
 * never changed.
 */
#include "zelvo-cli/cli/command_records.hpp"

#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelvo-cli/args/parse.hpp"
#include "zelvo-cli/tree/command_tree.hpp"
#include "zelvo-cli/tree/value_parsers.hpp"

namespace zelvo_cli {
namespace {

using args::Matches;
using args::OutcomeKind;
using Words = std::vector<std::string>;
using Path = std::filesystem::path;

// The tree is built on the first call and kept for the whole run. A function-local static also
// avoids depending on the initialisation order of other translation units, which a namespace-scope
// object would not.
const args::Command& tree() {
  static const args::Command root = cli_command();
  return root;
}

// Makes the label used in failure messages: {"info", "-v"} becomes "zelvo info -v". Words are
// joined without quoting, so the single argument "ls -la" looks like two here.
std::string shown(const Words& words) {
  std::string out = "zelvo";
  for (const auto& word : words) out += " " + word;
  return out;
}

// Puts the program name in front of the words, since the parser expects a full argv, and returns
// the parsed matches. A refusal is recorded with ADD_FAILURE because the fatal ASSERT macros only
// work in functions returning void. The caller then goes on with empty matches, so more failures
// for the same line may follow from the first one.
Matches parse_ok(const Words& words) {
  Words argv{"zelvo"};
  argv.insert(argv.end(), words.begin(), words.end());
  args::ParseResult result = args::parse(tree(), argv);
  if (auto* outcome = std::get_if<args::Outcome>(&result)) {
    ADD_FAILURE() << shown(words) << ": the parser refused the line:\n" << outcome->text;
    return {};
  }
  // The refusal case has already returned, so the variant must hold Matches here; std::get would
  // throw if it held something else. Moving the result lets the matches be moved out instead of
  // copied.
  return std::get<Matches>(std::move(result));
}

// Takes a line through parsing and extraction and gives back the command alone. On failure it
// returns a default CliCommand, which is the variant's first alternative, Configure. A later
// comparison with Configure could therefore pass by accident, but the recorded failure still fails
// the test.
CliCommand expect_command(const Words& words) {
  Matches matches = parse_ok(words);
  Extracted<Cli> cli = extract_cli(matches);
  if (!cli) {
    ADD_FAILURE() << shown(words) << ": extraction failed: " << cli.error().message;
    return {};
  }
  // An absent command is not an extraction error: extract_cli succeeds with an empty optional when
  // no command was given or its name is unknown. It needs its own check before the optional is
  // dereferenced below.
  if (!cli->command) {
    ADD_FAILURE() << shown(words) << ": no command extracted";
    return {};
  }
  return std::move(*cli->command);
}

// One command line with the record it must give. Fields that a row leaves out keep the record's
// own defaults and are compared too, so a row also proves that nothing else was set. Designated
// initialisers must follow the declaration order of the fields, so reordering a record's fields
// stops these tables from compiling.
struct Case {
  Words words;
  CliCommand expected;
};

// Compares each extracted command with its expected record. The name is compared first because the
// equality check below can only report "false": a name mismatch shows that the wrong alternative
// came out, while equal names with a failed equality point to a wrong field.
void expect_records(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    CliCommand got = expect_command(c.words);
    EXPECT_EQ(cli_command_name(got), cli_command_name(c.expected));
    EXPECT_TRUE(got == c.expected);
  }
}

// The matches `names` levels down (the chain is checked on the way).
Matches& descend(Matches& root, const Words& names) {
  // A pointer is used because it has to be moved from level to level, which a reference cannot do.
  // The result refers into `root`, so `root` must outlive it, and changes made through it are seen
  // by a later extraction from `root`.
  Matches* at = &root;
  for (const auto& name : names) {
    // The names must be primary ones: a line typed as "lm search" is walked with {"local-models",
    // "search"}. A wrong name is only recorded here, and the walk goes on.
    EXPECT_EQ(at->subcommand_name(), std::optional<std::string>(name));
    // A missing level cannot be walked past, so it ends the test with an exception instead of
    // dereferencing null.
    if (!at->subcommand_matches()) throw std::runtime_error("no subcommand " + name);
    at = at->subcommand_matches();
  }
  return *at;
}

// Puts one typed value under `id`, as the parser does.
void put(Matches& matches, const std::string& id, std::string type_name, std::string text,
         std::any typed) {
  // The type name and the C++ type inside `typed` are passed separately and nothing here compares
  // them, so a caller can store any pair. Values are appended, so a second call with the same id
  // adds a value and does not replace the first.
  auto& entry = matches.entry(id, std::move(type_name));
  entry.given = true;
  entry.values.push_back(args::MatchedValue{std::move(text), std::move(typed)});
}

// Builds matches without the parser, so names the tree would refuse can be used. With the default
// `inner` the subcommand holds no values at all, not even those the parser fills in for omitted
// flags and defaults.
Matches with_subcommand(std::string name, Matches inner = {}) {
  Matches root;
  root.set_subcommand(std::move(name), std::move(inner));
  return root;
}

// Tests compare this text and the one below exactly, so a change to the wording in the extraction
// code has to be made here as well.
const std::string kMissingSubcommand = "a subcommand is required but one was not provided";

// Takes the id under which the value is stored, not the option as typed: the option --bot-token is
// reported as "bot_token".
std::string missing(std::string_view id) {
  return "the following required argument was not provided: " + std::string(id);
}

// ---- Names ----------------------------------------------------------------------------------

TEST(CommandRecordsTest, NoArgumentsGiveNoCommand) {
  // A bare "zelvo" is a valid line. The result must be a success holding an empty optional, which
  // a caller can tell apart from a failed extraction.
  Matches matches = parse_ok({});
  Extracted<Cli> cli = extract_cli(matches);
  ASSERT_TRUE(cli.has_value()) << cli.error().message;
  EXPECT_FALSE(cli->command.has_value());
}

// Ties the order of the alternatives in CliCommand to the order of this list, since each line's
// position is compared with the variant index. "serve" is at position 5, for example, so its
// record must be alternative 5. A new command needs its line at the same position as its
// alternative.
TEST(CommandRecordsTest, EachCommandExtractsToTheVariantAtItsTreePosition) {
  // The shortest line for each command, in tree order.
  const std::vector<Words> lines = {
      {"configure"},          {"info"},
      {"doctor"},             {"mcp", "memory"},
      {"acp"},                {"serve"},
      {"session"},            {"run"},
      {"recipe", "list"},     {"skills", "list"},
      {"plugin", "update", "p"}, {"schedule", "list"},
      {"gateway", "status"},  {"update"},
      {"term", "info"},       {"local-models", "list"},
      {"completion", "bash"}, {"review"},
      {"validate-extensions", "f.json"}, {"mcp-probe", "server"},
  };
  // Stops the test when a command was added to the variant without a line here, or the other way
  // round. Without it the loop would only cover the lines present and a new last alternative would
  // go untested.
  ASSERT_EQ(lines.size(), std::variant_size_v<CliCommand>);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(shown(lines[i]));
    CliCommand got = expect_command(lines[i]);
    EXPECT_EQ(got.index(), i);
    // The first word of a line doubles as the expected name, so the list has to use primary names:
    // "s" would extract to the session command but fail this comparison.
    EXPECT_EQ(cli_command_name(got), lines[i].front());
    EXPECT_TRUE(is_known_command(lines[i].front()));
  }
}

// Aliases such as "s" or "gw" are accepted by the parser but are not known names here, because the
// lookup covers primary names only. It is also case-sensitive, refuses the empty string, and does
// not accept a nested name such as "list" at the top level.
TEST(CommandRecordsTest, KnownNamesAreThePrimaryWordsOnly) {
  for (std::string_view word : {"s", "lm", "sched", "gw", "help", "Session", "", "list"}) {
    EXPECT_FALSE(is_known_command(word)) << word;
  }
  // The session names form a set of their own: "list" is refused as a command above but accepted
  // here, and "session" below is the reverse.
  for (std::string_view word : {"list", "remove", "export", "import", "diagnostics", "rename"}) {
    EXPECT_TRUE(is_session_subcommand(word)) << word;
  }
  for (std::string_view word : {"help", "List", "show", "", "session"}) {
    EXPECT_FALSE(is_session_subcommand(word)) << word;
  }
}

// ---- Records of real command lines ------------------------------------------------------------

TEST(CommandRecordsTest, ServerAndMaintenanceCommands) {
  using namespace commands;
  // The serve rows spell out host, port and platform because the parser supplies those values when
  // the options are omitted. Builtins split at commas and add up over repeats: "developer,memory"
  // followed by "extra" gives three entries. The server name for mcp matches in any of the shown
  // letter cases, "pwsh" stands for Powershell, and port 0 is passed on as 0. An mcp-probe command
  // with spaces is one argument and stays one string.
  expect_records({
      {{"configure"}, Configure{}},
      {{"doctor"}, Doctor{}},
      {{"info"}, Info{}},
      {{"info", "-v", "--check"}, Info{.verbose = true, .check = true}},
      {{"info", "--check"}, Info{.check = true}},
      {{"mcp", "computercontroller"}, Mcp{.server = BuiltinServer::Computercontroller}},
      {{"mcp", "Memory"}, Mcp{.server = BuiltinServer::Memory}},
      {{"acp"}, Acp{}},
      {{"acp", "--with-builtin", "developer,memory", "--with-builtin", "extra",
        "--enable-scheduler"},
       Acp{.builtins = {"developer", "memory", "extra"}, .enable_scheduler = true}},
      {{"serve"}, Serve{.host = "127.0.0.1", .port = 3284, .platform = ServePlatform::Cli}},
      {{"serve", "--host", "0.0.0.0", "--port", "8080", "--tls", "--tls-cert-path", "cert.pem",
        "--tls-key-path", "key.pem", "--platform", "desktop", "--with-builtin", "developer,memory",
        "--dangerously-unauthenticated", "--allowed-origin", "http://localhost:5173",
        "--allowed-origin", "app://zelvo", "--enable-scheduler"},
       Serve{.host = "0.0.0.0",
             .port = 8080,
             .tls = true,
             .tls_cert_path = "cert.pem",
             .tls_key_path = "key.pem",
             .platform = ServePlatform::Desktop,
             .builtins = {"developer", "memory"},
             .dangerously_unauthenticated = true,
             .allowed_origins = {"http://localhost:5173", "app://zelvo"},
             .enable_scheduler = true}},
      {{"serve", "--tls"},
       Serve{.host = "127.0.0.1", .port = 3284, .tls = true, .platform = ServePlatform::Cli}},
      {{"serve", "--enable-scheduler", "--port", "0"},
       Serve{.host = "127.0.0.1",
             .port = 0,
             .platform = ServePlatform::Cli,
             .enable_scheduler = true}},
      {{"serve", "--dangerously-unauthenticated", "--tls-key-path", "key.pem"},
       Serve{.host = "127.0.0.1",
             .port = 3284,
             .tls_key_path = "key.pem",
             .platform = ServePlatform::Cli,
             .dangerously_unauthenticated = true}},
      {{"update"}, Update{}},
      {{"update", "-c", "-r"}, Update{.canary = true, .reconfigure = true}},
      {{"update", "--reconfigure"}, Update{.reconfigure = true}},
      {{"completion", "zsh"}, Completion{.shell = CompletionShell::Zsh, .bin_name = "zelvo"}},
      {{"completion", "pwsh", "--bin-name", "zv"},
       Completion{.shell = CompletionShell::Powershell, .bin_name = "zv"}},
      {{"completion", "elvish"}, Completion{.shell = CompletionShell::Elvish, .bin_name = "zelvo"}},
      {{"validate-extensions", "bundled-extensions.json"},
       ValidateExtensions{.file = Path("bundled-extensions.json")}},
      {{"mcp-probe", "example-launcher example-server"}, McpProbe{.extension = "example-launcher example-server"}},
      {{"mcp-probe", "example-server --stdio", "--script", "-"},
       McpProbe{.extension = "example-server --stdio", .script = "-"}},
  });
}

// Severity is in every expected record because the parser fills in "medium" when the option is
// omitted; only the last row replaces it, with "low".
TEST(CommandRecordsTest, ReviewKeepsItsOwnOptions) {
  using namespace commands;
  // File and check lists collect over repeated options. "-f a.cpp b.cpp -f c.cpp" gives three
  // files in the order typed, since one -f can take several words, and -c and --check-filter feed
  // the same list, giving {"style", "safety"}. The range is positional and comes before the
  // options in that row.
  expect_records({
      {{"review"}, Review{.severity = "medium"}},
      // --quiet and --model here are the review's own fields, not any option group's.
      {{"review", "-q", "--model", "example-model"},
       Review{.model = "example-model", .quiet = true, .severity = "medium"}},
      {{"review", "--dry-run", "--checks-only", "--turn-limit", "0"},
       Review{.turn_limit = 0u, .dry_run = true, .checks_only = true, .severity = "medium"}},
      {{"review", "--no-orchestrate", "--summary-only", "--override-model", "o"},
       Review{.override_model = "o",
              .no_orchestrate = true,
              .summary_only = true,
              .severity = "medium"}},
      {{"review", "main...HEAD", "--prompt", "prompts/review.md", "--model", "m", "--provider",
        "p", "--override-model", "o", "--turn-limit", "7", "--dry-run", "--no-orchestrate", "-i",
        "a refactor", "-f", "a.cpp", "b.cpp", "-f", "c.cpp", "-c", "style", "--check-filter",
        "safety", "--check-scope", "sub/dir", "--checks-only", "--summary-only", "--severity",
        "low"},
       Review{.range = "main...HEAD",
              .prompt = Path("prompts/review.md"),
              .model = "m",
              .provider = "p",
              .override_model = "o",
              .turn_limit = 7,
              .dry_run = true,
              .no_orchestrate = true,
              .instructions = "a refactor",
              .files = {"a.cpp", "b.cpp", "c.cpp"},
              .check_filter = {"style", "safety"},
              .check_scope = Path("sub/dir"),
              .checks_only = true,
              .summary_only = true,
              .severity = "low"}},
  });
}

// Short options change meaning by level, so each level has rows of its own. On the session itself
// -r means resume, but on "remove" it is the regex. On "export" -n picks an existing session by
// name, but on "rename" it gives the new name.
TEST(CommandRecordsTest, SessionRecords) {
  using commands::Session;
  using namespace session_commands;
  // The long row uses 4294967295, the largest 32-bit unsigned value, to show that the turn limit
  // keeps its full range. An extension URL without a timeout gets 300. The list directory can be
  // given as -p, -w or --working_dir, and all three fill the same field. "rename" works without
  // --id, which leaves session_id at its default.
  expect_records({
      {{"session"}, Session{}},
      {{"s"}, Session{}},
      {{"session", "--id", "20250921_143022"},
       Session{.identifier = Identifier{.session_id = "20250921_143022"}}},
      {{"session", "--resume", "--fork", "--edit", "--history", "-n", "demo", "--system",
        "Be brief", "--debug", "--max-tool-repetitions", "3", "--max-turns", "4294967295",
        "--container", "box1", "--with-extension", "tools:KEY=1 example-server --flag",
        "--with-streamable-http-extension", "http://127.0.0.1:9000/mcp", "--with-builtin",
        "developer", "--no-profile", "--provider", "example-provider", "--model",
        "example-model"},
       Session{.identifier = Identifier{.name = "demo"},
               .resume = true,
               .fork = true,
               .edit = true,
               .history = true,
               .system = "Be brief",
               .session_options = {.debug = true,
                                   .max_tool_repetitions = 3u,
                                   .max_turns = 4294967295u,
                                   .container = "box1"},
               .extension_options = {.extensions = {"tools:KEY=1 example-server --flag"},
                                     .streamable_http_extensions = {{"http://127.0.0.1:9000/mcp",
                                                                     300}},
                                     .builtins = {"developer"},
                                     .no_profile = true},
               .model_options = {.provider = "example-provider", .model = "example-model"}}},
      {{"session", "-r", "--fork"}, Session{.resume = true, .fork = true}},
      {{"session", "--resume", "--edit"}, Session{.resume = true, .edit = true}},
      {{"session", "--resume", "--history", "--max-turns", "7"},
       Session{.resume = true, .history = true, .session_options = {.max_turns = 7u}}},
      {{"session", "list"}, Session{.subcommand = List{}}},
      {{"s", "list", "-p", "dir"}, Session{.subcommand = List{.working_dir = Path("dir")}}},
      {{"session", "list", "-w", "dir"}, Session{.subcommand = List{.working_dir = Path("dir")}}},
      {{"session", "list", "--working_dir", "dir"},
       Session{.subcommand = List{.working_dir = Path("dir")}}},
      {{"session", "list", "-f", "json", "--ascending", "-l", "0"},
       Session{.subcommand = List{.format = "json", .ascending = true, .limit = 0u}}},
      // The session's own options come before its subcommand and stay in the session record.
      {{"session", "--debug", "list"},
       Session{.subcommand = List{}, .session_options = {.debug = true}}},
      {{"session", "remove"}, Session{.subcommand = Remove{}}},
      {{"session", "remove", "--path", "/tmp/sessions/20250325_200615.jsonl"},
       Session{.subcommand =
                   Remove{.identifier =
                              Identifier{.path = Path("/tmp/sessions/20250325_200615.jsonl")}}}},
      {{"session", "remove", "-r", "^test-"}, Session{.subcommand = Remove{.regex = "^test-"}}},
      {{"session", "export"}, Session{.subcommand = Export{.format = "markdown"}}},
      {{"session", "export", "-n", "demo", "-o", "out.md", "--format", "yaml"},
       Session{.subcommand = Export{.identifier = Identifier{.name = "demo"},
                                    .output = Path("out.md"),
                                    .format = "yaml"}}},
      {{"session", "import", "export.json"}, Session{.subcommand = Import{.input = "export.json"}}},
      {{"session", "diagnostics", "-o", "report.zip"},
       Session{.subcommand = Diagnostics{.output = Path("report.zip")}}},
      {{"session", "diagnostics", "--session-id", "abc"},
       Session{.subcommand = Diagnostics{.identifier = Identifier{.session_id = "abc"}}}},
      {{"session", "rename", "--id", "X", "-n", "NEW"},
       Session{.subcommand = Rename{.session_id = "X", .new_name = "NEW"}}},
      {{"session", "rename", "--new-name", "NEW"},
       Session{.subcommand = Rename{.new_name = "NEW"}}},
  });
}

// The plain "run" row expects Run{}, so it passes only while the record's own defaults agree with
// what the parser fills in, such as the output format "text". Changing a default on one side alone
// breaks it.
TEST(CommandRecordsTest, RunRecords) {
  using commands::Run;
  // Params are split at the first "=" only: "b=x=y" gives key b with value "x=y", and "key=" gives
  // an empty value. A streamable HTTP extension can carry its timeout after the URL, so
  // "timeout=100" gives 100 while the next URL without one gets 300. The instructions value "-" is
  // stored as typed, and -s sets interactive while -i takes the instructions.
  expect_records({
      {{"run"}, Run{}},
      {{"run", "-t", "hello"}, Run{.input_options = {.input_text = "hello"}}},
      {{"run", "-t", "hello", "--name", "demo"},
       Run{.input_options = {.input_text = "hello"}, .identifier = Identifier{.name = "demo"}}},
      {{"run", "-q"}, Run{.output_options = {.quiet = true, .output_format = "text"}}},
      {{"run", "--output-format", "json"},
       Run{.output_options = {.quiet = false, .output_format = "json"}}},
      {{"run", "--recipe", "r.yaml", "--render-recipe"},
       Run{.input_options = {.recipe = "r.yaml", .render_recipe = true}}},
      {{"run", "--text", "t", "--system", "s", "--explain", "--max-tool-repetitions", "2"},
       Run{.input_options = {.input_text = "t", .system = "s", .explain = true},
           .session_options = {.max_tool_repetitions = 2u}}},
      {{"run", "--interactive", "--path", "old/20250325_200615.jsonl", "--scheduled-job-id", "j"},
       Run{.identifier = Identifier{.path = Path("old/20250325_200615.jsonl")},
           .run_behavior = {.interactive = true, .scheduled_job_id = "j"}}},
      {{"run", "--recipe", "r.yaml", "--params", "key="},
       Run{.input_options = {.recipe = "r.yaml", .params = {{"key", ""}}}}},
      {{"run", "--no-session", "--stats", "-t", "x"},
       Run{.input_options = {.input_text = "x"},
           .run_behavior = {.no_session = true, .stats = true}}},
      {{"run", "-i", "-", "--system", "extra rules", "--params", "a=1", "--params", "b=x=y",
        "--sub-recipe", "helper.yaml", "--sub-recipe", "second", "--explain", "--render-recipe",
        "--session-id", "20250921_143022", "-s", "-r", "--stats", "--scheduled-job-id", "nightly",
        "--debug", "--max-turns", "0", "--max-tool-repetitions", "9", "--container", "box",
        "--with-extension", "example-server --stdio", "--with-extension", "KEY=v second-server",
        "--with-streamable-http-extension", "http://127.0.0.1:8080/mcp timeout=100",
        "--with-streamable-http-extension", "http://127.0.0.1:8081/mcp", "--with-builtin", "a,b",
        "--with-builtin", "c", "--no-profile", "-q", "--output-format", "stream-json", "--provider",
        "p", "--model", "m"},
       Run{.input_options = {.instructions = "-",
                             .system = "extra rules",
                             .params = {{"a", "1"}, {"b", "x=y"}},
                             .additional_sub_recipes = {"helper.yaml", "second"},
                             .explain = true,
                             .render_recipe = true},
           .identifier = Identifier{.session_id = "20250921_143022"},
           .run_behavior = {.interactive = true,
                            .resume = true,
                            .stats = true,
                            .scheduled_job_id = "nightly"},
           .session_options = {.debug = true,
                               .max_tool_repetitions = 9u,
                               .max_turns = 0u,
                               .container = "box"},
           .extension_options = {.extensions = {"example-server --stdio", "KEY=v second-server"},
                                 .streamable_http_extensions = {{"http://127.0.0.1:8080/mcp", 100},
                                                                {"http://127.0.0.1:8081/mcp", 300}},
                                 .builtins = {"a", "b", "c"},
                                 .no_profile = true},
           .output_options = {.quiet = true, .output_format = "stream-json"},
           .model_options = {.provider = "p", .model = "m"}}},
  });
}

// Recipe params stay unsplit strings, so "a=1" is kept whole here, whereas run and schedule turn
// the same text into a key and a value.
TEST(CommandRecordsTest, RecipeSkillsAndPluginRecords) {
  using commands::Plugin;
  using commands::Recipe;
  using commands::Skills;
  // The two install rows with --auto-update differ only in word order and expect the same record:
  // the flag may stand before or after the URL. In the deeplink row -p and --param add to one list
  // in the order typed.
  expect_records({
      {{"recipe", "validate", "r.yaml"},
       Recipe{.subcommand = recipe_commands::Validate{.recipe_name = "r.yaml"}}},
      {{"recipe", "deeplink", "r.yaml"},
       Recipe{.subcommand = recipe_commands::Deeplink{.recipe_name = "r.yaml"}}},
      {{"recipe", "deeplink", "r.yaml", "-p", "a=1", "--param", "b=2"},
       Recipe{.subcommand =
                  recipe_commands::Deeplink{.recipe_name = "r.yaml", .params = {"a=1", "b=2"}}}},
      // Raw texts: no "=" needed.
      {{"recipe", "open", "r.yaml", "--param", "plain"},
       Recipe{.subcommand = recipe_commands::Open{.recipe_name = "r.yaml", .params = {"plain"}}}},
      {{"recipe", "list"}, Recipe{.subcommand = recipe_commands::List{}}},
      {{"recipe", "list", "-v", "--format", "json"},
       Recipe{.subcommand = recipe_commands::List{.format = "json", .verbose = true}}},
      {{"skills", "list"}, Skills{.subcommand = skills_commands::List{}}},
      {{"plugin", "install", "https://example.com/plugin.git"},
       Plugin{.subcommand = plugin_commands::Install{.url = "https://example.com/plugin.git"}}},
      {{"plugin", "install", "--auto-update", "https://example.com/plugin.git"},
       Plugin{.subcommand = plugin_commands::Install{.auto_update = true,
                                                     .url = "https://example.com/plugin.git"}}},
      {{"plugin", "install", "https://example.com/plugin.git", "--auto-update"},
       Plugin{.subcommand = plugin_commands::Install{.auto_update = true,
                                                     .url = "https://example.com/plugin.git"}}},
      {{"plugin", "update", "example-plugin"},
       Plugin{.subcommand = plugin_commands::Update{.name = "example-plugin"}}},
  });
}

// The aliases "sched" and "gw" must give the same kinds of record as the full names, since the
// matches carry only the primary name by the time they are extracted.
TEST(CommandRecordsTest, ScheduleAndGatewayRecords) {
  using commands::Gateway;
  using commands::Schedule;
  using namespace schedule_commands;
  // Both --id and --schedule-id fill schedule_id. Cron text such as "0 9 * * *" or "@hourly"
  // reaches the record as typed. Params follow the same first-"=" rule as in run, so "c=" gives an
  // empty value.
  expect_records({
      {{"schedule", "add", "--id", "daily", "--cron", "0 9 * * *", "--recipe-source", "r.yaml",
        "--params", "a=1", "--params", "b=x=y", "--params", "c="},
       Schedule{.subcommand = Add{.schedule_id = "daily",
                                  .cron = "0 9 * * *",
                                  .recipe_source = "r.yaml",
                                  .params = {{"a", "1"}, {"b", "x=y"}, {"c", ""}}}}},
      {{"schedule", "add", "--schedule-id", "daily", "--cron", "@hourly", "--recipe-source",
        "r.yaml"},
       Schedule{.subcommand =
                    Add{.schedule_id = "daily", .cron = "@hourly", .recipe_source = "r.yaml"}}},
      {{"sched", "list"}, Schedule{.subcommand = List{}}},
      {{"schedule", "remove", "--id", "daily"},
       Schedule{.subcommand = Remove{.schedule_id = "daily"}}},
      {{"schedule", "sessions", "--id", "daily", "-l", "5"},
       Schedule{.subcommand = Sessions{.schedule_id = "daily", .limit = 5u}}},
      {{"schedule", "sessions", "--schedule-id", "daily"},
       Schedule{.subcommand = Sessions{.schedule_id = "daily"}}},
      {{"schedule", "run-now", "--id", "daily"},
       Schedule{.subcommand = RunNow{.schedule_id = "daily"}}},
      {{"schedule", "services-status"}, Schedule{.subcommand = ServicesStatus{}}},
      {{"schedule", "services-stop"}, Schedule{.subcommand = ServicesStop{}}},
      {{"schedule", "cron-help"}, Schedule{.subcommand = CronHelp{}}},
      {{"gw", "status"}, Gateway{.subcommand = gateway_commands::Status{}}},
      {{"gateway", "start", "telegram", "--bot-token", "123:abc"},
       Gateway{.subcommand =
                   gateway_commands::Start{.gateway_type = "telegram", .bot_token = "123:abc"}}},
      {{"gateway", "stop", "telegram"},
       Gateway{.subcommand = gateway_commands::Stop{.gateway_type = "telegram"}}},
      {{"gateway", "pair", "example-chat"},
       Gateway{.subcommand = gateway_commands::Pair{.gateway_type = "example-chat"}}},
  });
}

// Several shell words lead to one enum value: "pwsh" and "powershell" both give Powershell, and
// "nushell" gives Nu.
TEST(CommandRecordsTest, TermAndLocalModelsRecords) {
  using commands::LocalModels;
  using commands::Term;
  using namespace local_models_commands;
  // A term prompt stays a list of words and is not joined, so "show me the log" gives four
  // entries, while "ls -la" is one argument and stays one string. Searches without -l expect a
  // limit of 10 from the parser. The RAM value 12.5 is exact in binary floating point, so
  // comparing it with == is reliable.
  expect_records({
      {{"term", "init", "pwsh"},
       Term{.subcommand = term_commands::Init{.shell = TermShell::Powershell}}},
      {{"term", "init", "powershell"},
       Term{.subcommand = term_commands::Init{.shell = TermShell::Powershell}}},
      {{"term", "init", "nushell"},
       Term{.subcommand = term_commands::Init{.shell = TermShell::Nu}}},
      {{"term", "init", "zsh", "-n", "work", "--default", "--dangerous-include-history"},
       Term{.subcommand = term_commands::Init{.shell = TermShell::Zsh,
                                              .name = "work",
                                              .default_handler = true,
                                              .include_history = true}}},
      {{"term", "init", "fish", "--default"},
       Term{.subcommand = term_commands::Init{.shell = TermShell::Fish, .default_handler = true}}},
      {{"term", "init", "bash", "--dangerous-include-history"},
       Term{.subcommand = term_commands::Init{.shell = TermShell::Bash, .include_history = true}}},
      {{"term", "log", "ls -la"},
       Term{.subcommand = term_commands::Log{.command = "ls -la"}}},
      {{"term", "run", "show", "me", "the", "log"},
       Term{.subcommand = term_commands::Run{.prompt = {"show", "me", "the", "log"}}}},
      {{"term", "info"}, Term{.subcommand = term_commands::Info{}}},
      {{"local-models", "search"}, LocalModels{.subcommand = Search{.limit = 10}}},
      {{"lm", "search", "example-model", "-l", "5", "--ram-gb", "12.5", "--json"},
       LocalModels{.subcommand =
                       Search{.query = "example-model", .limit = 5, .ram_gb = 12.5, .json = true}}},
      {{"lm", "search", "--repo-prefix", "org/", "--repo-suffix", "quantized", "--quant", "Q4"},
       LocalModels{.subcommand = Search{.limit = 10,
                                        .repo_prefix = "org/",
                                        .repo_suffix = "quantized",
                                        .quant = "Q4"}}},
      {{"lm", "download", "example/repo:Q4"},
       LocalModels{.subcommand = Download{.spec = "example/repo:Q4"}}},
      {{"lm", "list"}, LocalModels{.subcommand = List{}}},
      {{"local-models", "delete", "abc"}, LocalModels{.subcommand = Delete{.id = "abc"}}},
  });
}

// ---- Errors ---------------------------------------------------------------------------------

TEST(CommandRecordsTest, ErrorConstructors) {
  // The expected values stand in parentheses because the preprocessor would otherwise split the
  // macro arguments at the comma inside the braces.
  EXPECT_EQ(command_line_error(OutcomeKind::MissingRequired, "text"),
            (CommandLineError{OutcomeKind::MissingRequired, "text"}));
  EXPECT_EQ(command_line_error(OutcomeKind::MissingSubcommand, "other"),
            (CommandLineError{OutcomeKind::MissingSubcommand, "other"}));
  // This constructor takes only text, so the kind is fixed: whatever the message says, it is
  // reported as InvalidSubcommand.
  EXPECT_EQ(command_line_error_from_string("formatted"),
            (CommandLineError{OutcomeKind::InvalidSubcommand, "formatted"}));
}

TEST(CommandRecordsTest, CommandSetsRefuseAMissingOrUnknownSubcommand) {
  using Extract = std::function<std::optional<CommandLineError>(Matches&)>;
  // Wraps an extractor so that success becomes nullopt and failure becomes its error. A set that
  // wrongly accepts a name then shows up as a failed comparison against the expected error. The
  // inner lambda captures the function by copy because it outlives this call inside the table.
  auto error_of = [](auto extract) -> Extract {
    return [extract](Matches& m) -> std::optional<CommandLineError> {
      auto got = extract(m);
      if (got) return std::nullopt;
      return got.error();
    };
  };
  const std::vector<std::pair<std::string, Extract>> sets = {
      {"cli", error_of(extract_cli_command)},
      {"session", error_of(extract_session_command)},
      {"recipe", error_of(extract_recipe_command)},
      {"skills", error_of(extract_skills_command)},
      {"plugin", error_of(extract_plugin_command)},
      {"schedule", error_of(extract_schedule_command)},
      {"gateway", error_of(extract_gateway_command)},
      {"term", error_of(extract_term_command)},
      {"local-models", error_of(extract_local_models_command)},
  };
  for (const auto& [set, extract] : sets) {
    SCOPED_TRACE(set);
    Matches none;
    // Each set uses the same message and does not name itself in it, which is why the trace above
    // is needed to tell which one failed.
    EXPECT_EQ(extract(none),
              (CommandLineError{OutcomeKind::MissingSubcommand, kMissingSubcommand}));
    // Aliases never reach the extraction: the parser hands over the primary name.
    for (std::string name : {"bogus", "s", "lm", "LIST"}) {
      // New matches are built for each name, so no call sees what an earlier extraction may have
      // changed. The names go in directly, because the parser would refuse "bogus" and replace
      // "lm" with its primary name. "LIST" shows that case matters at this level.
      Matches unknown = with_subcommand(name);
      EXPECT_EQ(extract(unknown),
                (CommandLineError{OutcomeKind::InvalidSubcommand,
                                  "the subcommand '" + name + "' wasn't recognized"}));
    }
  }
}

// The same matches make extract_cli_command return InvalidSubcommand, as checked above. Here
// extract_cli must report success with no command instead, so callers of extract_cli have to test
// the optional and cannot rely on an error.
TEST(CommandRecordsTest, AnUnknownCommandNameGivesNoCommandRatherThanAnError) {
  Matches root = with_subcommand("bogus");
  Extracted<Cli> cli = extract_cli(root);
  ASSERT_TRUE(cli.has_value()) << cli.error().message;
  EXPECT_FALSE(cli->command.has_value());
}

TEST(CommandRecordsTest, SessionIgnoresASubcommandThatIsNotOneOfItsOwn) {
  Matches root = parse_ok({"session", "--debug"});
  // The matches start from a real parse because the session record needs values for its flags, and
  // hand-built ones would fail on the first missing flag. The unknown subcommand is attached
  // afterwards, since the parser would not let it through.
  descend(root, {"session"}).set_subcommand("bogus", Matches{});
  Extracted<Cli> cli = extract_cli(root);
  ASSERT_TRUE(cli.has_value()) << cli.error().message;
  ASSERT_TRUE(cli->command.has_value());
  // The unknown name must leave the subcommand unset without losing the rest of the record, so the
  // debug option is still expected.
  EXPECT_TRUE(*cli->command == CliCommand(commands::Session{.session_options = {.debug = true}}));
}

// Flags count as required values too: the parser stores one even when the flag is not typed, so
// emptying "check" on a plain "info" line is an error and is not read as false.
TEST(CommandRecordsTest, AMissingRequiredValueEndsTheExtraction) {
  struct Partial {
    Words words;
    Words chain;          // down to the matches that lose a value
    std::vector<std::string> cleared;
    std::string reported;  // the first missing id in record order
  };
  // Where two ids are emptied, the one reported depends on the order in which the record is read,
  // not on the order of clearing. Emptying bot_token and then gateway_type reports gateway_type.
  // For run, "interactive" is reported before "output_format" because the run behavior group is
  // read before the output options, so reordering those reads changes these results.
  const std::vector<Partial> cases = {
      {{"gateway", "start", "telegram", "--bot-token", "T"}, {"gateway", "start"},
       {"bot_token"}, "bot_token"},
      {{"gateway", "start", "telegram", "--bot-token", "T"}, {"gateway", "start"},
       {"bot_token", "gateway_type"}, "gateway_type"},
      {{"schedule", "add", "--id", "d", "--cron", "@hourly", "--recipe-source", "r.yaml"},
       {"schedule", "add"}, {"recipe_source", "cron"}, "cron"},
      {{"serve"}, {"serve"}, {"port"}, "port"},
      {{"review"}, {"review"}, {"severity"}, "severity"},
      {{"info"}, {"info"}, {"check"}, "check"},
      {{"completion", "bash"}, {"completion"}, {"bin_name"}, "bin_name"},
      {{"lm", "search"}, {"local-models", "search"}, {"limit"}, "limit"},
      {{"term", "init", "bash"}, {"term", "init"}, {"include_history"}, "include_history"},
      {{"session", "export"}, {"session", "export"}, {"format"}, "format"},
      {{"session", "rename", "-n", "NEW"}, {"session", "rename"}, {"new_name"}, "new_name"},
      {{"recipe", "list"}, {"recipe", "list"}, {"verbose"}, "verbose"},
      {{"plugin", "install", "u"}, {"plugin", "install"}, {"url", "auto_update"}, "auto_update"},
      // Embedded groups: their error is the command's error.
      {{"run"}, {"run"}, {"explain"}, "explain"},
      {{"run"}, {"run"}, {"output_format", "interactive"}, "interactive"},
      {{"session"}, {"session"}, {"no_profile"}, "no_profile"},
      {{"session"}, {"session"}, {"debug", "fork"}, "fork"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    Matches root = parse_ok(c.words);
    Matches& target = descend(root, c.chain);
    for (const auto& id : c.cleared) {
      // Makes sure there is a value to remove. A misspelled id would otherwise let the test go on
      // with nothing taken away.
      ASSERT_TRUE(target.contains(id)) << id;
      // Only the values are removed and the entry itself stays, which is also the state an earlier
      // extraction leaves behind.
      target.entry(id, "").values.clear();
    }
    // Extraction starts at the top, so the error has to travel unchanged from the nested record or
    // group through the command to the caller.
    Extracted<Cli> cli = extract_cli(root);
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error(), (CommandLineError{OutcomeKind::MissingRequired, missing(c.reported)}));
  }
}

// With no values at all, the id reported is the first required one that the record reads. Optional
// values are passed over: for run it is "explain", although the instructions and recipe are absent
// too.
TEST(CommandRecordsTest, HandBuiltMatchesWithoutRequiredValues) {
  struct HandBuilt {
    std::string command;
    std::string reported;
  };
  for (const auto& c : std::vector<HandBuilt>{{"mcp", "server"},
                                              {"info", "verbose"},
                                              {"acp", "enable_scheduler"},
                                              {"serve", "host"},
                                              {"session", "resume"},
                                              {"run", "explain"},
                                              {"update", "canary"},
                                              {"completion", "shell"},
                                              {"review", "dry_run"},
                                              {"validate-extensions", "file"},
                                              {"mcp-probe", "extension"}}) {
    SCOPED_TRACE(c.command);
    // The command name is valid, so the failure comes from reading the record and not from looking
    // up the name.
    Matches root = with_subcommand(c.command);
    Extracted<CliCommand> got = extract_cli_command(root);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), (CommandLineError{OutcomeKind::MissingRequired, missing(c.reported)}));
  }
  // Commands without values need none.
  for (std::string name : {"configure", "doctor"}) {
    Matches root = with_subcommand(name);
    EXPECT_TRUE(extract_cli_command(root).has_value()) << name;
  }
  // A nested set without its subcommand.
  Matches recipe = with_subcommand("recipe");
  // The outer name is found, so the error comes from the recipe set inside it. Its kind must stay
  // MissingSubcommand and must not turn into the missing-argument kind used above.
  EXPECT_EQ(extract_cli_command(recipe).error(),
            (CommandLineError{OutcomeKind::MissingSubcommand, kMissingSubcommand}));
}

TEST(CommandRecordsTest, GroupsOnEmptyMatches) {
  struct GroupCase {
    std::string group;
    std::function<std::optional<CommandLineError>(Matches&)> extract;
    std::string reported;
  };
  auto error_of = [](auto extract) {
    return [extract](Matches& m) -> std::optional<CommandLineError> {
      auto got = extract(m);
      if (got) return std::nullopt;
      return got.error();
    };
  };
  // Each group is called directly here, which fixes its first required id separately from the
  // order in which a command reads its groups.
  const std::vector<GroupCase> cases = {
      {"SessionOptions", error_of(extract_session_options), "debug"},
      {"ExtensionOptions", error_of(extract_extension_options), "no_profile"},
      {"InputOptions", error_of(extract_input_options), "explain"},
      {"OutputOptions", error_of(extract_output_options), "quiet"},
      {"RunBehavior", error_of(extract_run_behavior), "interactive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    Matches empty;
    EXPECT_EQ(c.extract(empty),
              (CommandLineError{OutcomeKind::MissingRequired, missing(c.reported)}));
  }

  // The second of two required values.
  Matches quiet_only;
  // With the first value present, the error must move on to the next required id. This shows that
  // reading goes one value at a time and stops at the first gap.
  put(quiet_only, "quiet", "bool", "true", true);
  EXPECT_EQ(extract_output_options(quiet_only).error().message, missing("output_format"));
  Matches explain_only;
  // The stored value is false on purpose: a value counts as present because it exists, not because
  // it is true.
  put(explain_only, "explain", "bool", "false", false);
  EXPECT_EQ(extract_input_options(explain_only).error().message, missing("render_recipe"));

  // Groups without required members never fail.
  Matches empty;
  // Their members are all optional, so empty matches give a default record. The result is compared
  // directly, with no error state to check first.
  EXPECT_EQ(extract_identifier(empty), Identifier{});
  EXPECT_EQ(extract_model_options(empty), ModelOptions{});
}

// Follows one Matches through several extractions to show what each of them takes and what it
// leaves behind. The steps depend on each other, so their order matters.
TEST(CommandRecordsTest, ExtractionMovesValuesOut) {
  Matches root = parse_ok({"run", "-q", "--output-format", "json", "--name", "demo", "--container",
                           "box", "--with-builtin", "a,b"});
  Matches& run = descend(root, {"run"});

  Extracted<OutputOptions> first = extract_output_options(run);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(*first, (OutputOptions{.quiet = true, .output_format = "json"}));
  // Values are taken, not copied: after one extraction the matches no longer hold them, and code
  // that needs a value twice must keep the extracted record.
  EXPECT_FALSE(run.contains("quiet"));
  EXPECT_FALSE(run.contains("output_format"));
  // Whether a value was given stays known.
  EXPECT_TRUE(run.given("quiet"));

  // A second read of the same group fails at its first required id, although the user did type the
  // option. The message alone therefore cannot tell an omitted option from one that was already
  // extracted.
  Extracted<OutputOptions> again = extract_output_options(run);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, missing("quiet"));

  // Other groups are untouched by the reads above, so groups that share one command can be
  // extracted one after the other from the same matches.
  Extracted<SessionOptions> options = extract_session_options(run);
  ASSERT_TRUE(options.has_value()) << options.error().message;
  EXPECT_EQ(options->container, std::optional<std::string>("box"));
  EXPECT_FALSE(run.contains("container"));
  Extracted<ExtensionOptions> extensions = extract_extension_options(run);
  ASSERT_TRUE(extensions.has_value()) << extensions.error().message;
  EXPECT_EQ(extensions->builtins, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(run.contains("builtins"));

  EXPECT_EQ(extract_identifier(run), Identifier{.name = "demo"});
  // A second read gives an empty Identifier and no error, because nothing in the group is
  // required. Extracting it twice by mistake would lose the name silently.
  EXPECT_EQ(extract_identifier(run), Identifier{});
  // Group presence stays true after the values are gone, so it tells what the user typed and not
  // what is left to extract.
  EXPECT_TRUE(run.group_present("Identifier"));
}

TEST(CommandRecordsTest, ReadingAnIdWithAnotherTypeThrows) {
  Matches root = parse_ok({"serve", "--port", "8080"});
  Matches& serve = descend(root, {"serve"});
  auto& port = serve.entry("port", "u16");
  ASSERT_EQ(port.values.size(), 1u);
  // std::any only gives back the exact type it holds, so a 64-bit 8080 is not narrowed to the type
  // the record reads, even though the number would fit.
  port.values.front().typed = std::uint64_t{8080};  // the width the record does not read

  // A type mismatch is thrown and not returned as a CommandLineError, since it means that the
  // definition and the reading code disagree, not that the user typed something wrong. The try
  // block is written out so that the message can be examined; EXPECT_THROW checks only the type.
  try {
    (void)extract_cli(root);
    ADD_FAILURE() << "no exception";
  } catch (const args::MatchTypeMismatch& error) {
    // Only the start of the message is fixed, including the id, so the details after it may change
    // freely.
    EXPECT_TRUE(std::string(error.what()).starts_with(
        "Mismatch between definition and access of `port`."))
        << error.what();
  }

  // A flag read from a text value.
  Matches info;
  // The text "yes" is not turned into a bool during extraction. Conversion belongs to the parser,
  // and a stored string fails the read of a flag whatever it says.
  put(info, "verbose", "text", "yes", std::string("yes"));
  Matches info_root = with_subcommand("info", std::move(info));
  EXPECT_THROW((void)extract_cli_command(info_root), args::MatchTypeMismatch);
}

}  // namespace
}  // namespace zelvo_cli
