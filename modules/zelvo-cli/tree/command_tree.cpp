/*
 * Builds the whole command-line grammar of zelvo as a tree of args::Command values; nothing is
 * parsed or run here. cli_command starts from a bare root, configure_root_command gives it its
 * group and version, and add_top_level_commands hangs the subcommands below it. The add_*
 * functions take a Command by value, extend it and return it, so a caller must keep the result.
 * Options that several commands share live in such functions or in small Arg factories. Arguments
 * refer to each other by id string, across functions too, so renaming an id means updating each
 * group, conflict and requirement that names it.
 */
#include "zelvo-cli/tree/command_tree.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zelvo-cli/args/parse.hpp"
#include "zelvo-cli/tree/value_parsers.hpp"

namespace zelvo_cli {

using args::Arg;
using args::ArgGroup;
using args::Command;
using args::ValueSet;

namespace {

// The largest 32-bit unsigned value, 2^32 - 1. It is held in a signed 64-bit type because a signed
// 32-bit one ends at 2147483647.
constexpr std::int64_t kMaxU32 = 4294967295LL;

// The record group of a command: several members allowed, nothing required.
ArgGroup record_group(std::string id, std::vector<std::string> members = {}) {
  // Members are argument ids, not the long names a user types: --with-builtin appears as builtins,
  // --allowed-origin as allowed_origins. The list is separate from the .arg() calls, so a new
  // argument of a command has to be entered in both places. Commands whose arguments come from the
  // shared add_* functions pass no members, since those functions bring groups of their own.
  return ArgGroup(std::move(id)).members(std::move(members)).multiple(true);
}

// The id and the long name are passed separately because they can differ, as in dry_run and
// dry-run or include_history and dangerous-include-history. The Arg is returned by value, so
// callers go on chaining help, short names and conflicts before handing it to .arg().
Arg flag(std::string id, std::string long_name) {
  return Arg(std::move(id)).long_name(std::move(long_name)).flag();
}

// An option whose value must fit a std::uint32_t. The range given to the parser has both ends
// spelled out: 0 and 4294967295 are its limits, so 4294967296 lies outside. No default is set
// here, and callers add the help text.
Arg u32_option(std::string id, std::string long_name) {
  return Arg(std::move(id))
      .long_name(std::move(long_name))
      .value_name("NUMBER")
      .parser(args::ranged_parser<std::uint32_t>("u32", 0, kMaxU32));
}

// `--with-builtin` as acp, serve and the extension options take it.
Arg builtins_arg() {
  // Names can come in two ways that mix freely: the option may be repeated, and the comma splits
  // one value into several. Thus --with-builtin developer,github --with-builtin memory names three
  // extensions. No parser is attached, so the names are not checked against the BuiltinServer list
  // that the mcp command uses. Callers must list the id builtins in their own record group.
  return Arg("builtins")
      .long_name("with-builtin")
      .value_name("NAME")
      .repeatable()
      .value_delimiter(',')
      .help("Add builtin extensions by name (e.g., 'developer' or multiple: 'developer,github')")
      .long_help(
          "Add one or more builtin extensions that are bundled with Pelloran by specifying their "
          "names, comma-separated");
}

// Shared by acp and serve, which both enter the id enable_scheduler in their record groups.
Arg enable_scheduler_arg() {
  return flag("enable_scheduler", "enable-scheduler").help("Enable scheduled recipe execution");
}

// `--schedule-id` of the schedule subcommands.
Arg schedule_id_arg(std::string help) {
  // The schedule is named by an option, not by position, and it is required wherever it is used.
  // --id is accepted as another spelling but is kept as a hidden alias. The help text differs per
  // subcommand, which is why it is the one parameter.
  return Arg("schedule_id")
      .long_name("schedule-id")
      .hidden_alias("id")
      .required()
      .help(std::move(help));
}

// Without a long or short name the argument is positional, as in zelvo gateway stop telegram. The
// value is not limited to a fixed word list here.
Arg gateway_type_arg(std::string help) {
  return Arg("gateway_type").value_name("GATEWAY_TYPE").required().help(std::move(help));
}

// Used by recipe deeplink and recipe open. It differs from the --params of run and schedule add in
// two ways: the option is spelled --param, with -p as its short form, and no parse_key_value() is
// attached, so the tree itself does not split the pair. The id is params in all of these places.
Arg recipe_param_arg() {
  return Arg("params")
      .long_name("param")
      .short_name('p')
      .value_name("KEY=VALUE")
      .repeatable()
      .help("Recipe parameter in key=value format (can be specified multiple times)");
}

Command configure_command() {
  return Command("configure").group(record_group("Configure")).about("Configure Pelloran settings");
}

// The two flags are independent, and the group lets both be given at once. Of the two, verbose
// alone has a short form, -v.
Command info_command() {
  return Command("info")
      .group(record_group("Info", {"verbose", "check"}))
      .about("Display Pelloran information")
      .arg(flag("verbose", "verbose")
               .short_name('v')
               .help("Show verbose information including config.yaml"))
      .arg(flag("check", "check").help("Test provider connection and show status"));
}

Command doctor_command() {
  return Command("doctor")
      .group(record_group("Doctor"))
      .about("Check that your Pelloran setup is working");
}

// The server name goes through parse_builtin_server_name(), which folds case and spaces, so
// "Computer Controller" and computercontroller select the same server. A word that matches none is
// refused while the command line is parsed, with the word as typed in the message.
Command mcp_command() {
  return Command("mcp")
      .group(record_group("Mcp", {"server"}))
      .about("Run one of the mcp servers bundled with zelvo")
      .arg(Arg("server").value_name("SERVER").parser(parse_builtin_server_name()).required());
}

// Both arguments come from the shared factories, so a change to either of them also reaches serve.
Command acp_command() {
  return Command("acp")
      .group(record_group("Acp", {"builtins", "enable_scheduler"}))
      .about("Run Pelloran as an ACP agent server on stdio")
      .arg(builtins_arg())
      .arg(enable_scheduler_arg());
}

// Defaults are given as text, in the form a user would type them: the port is "3284" although its
// parser produces a std::uint16_t. The range 0 to 65535 covers that type completely, so 65536 lies
// outside it. The platform default is taken from platform_value(ServePlatform::Cli).name rather
// than written out, which keeps it equal to a word that parse_platform() accepts if the name ever
// changes. TLS certificate and key paths carry no requires_arg, so the tree does not tie them to
// --tls.
Command serve_command() {
  return Command("serve")
      .group(record_group("Serve", {"host", "port", "tls", "tls_cert_path", "tls_key_path",
                                    "platform", "builtins", "dangerously_unauthenticated",
                                    "allowed_origins", "enable_scheduler"}))
      .about("Start ACP server over HTTP and WebSocket")
      .arg(Arg("host").long_name("host").value_name("HOST").default_value("127.0.0.1"))
      .arg(Arg("port")
               .long_name("port")
               .value_name("PORT")
               .parser(args::ranged_parser<std::uint16_t>("u16", 0, 65535))
               .default_value("3284"))
      .arg(flag("tls", "tls").help("Serve ACP over TLS"))
      .arg(Arg("tls_cert_path").long_name("tls-cert-path").value_name("PATH"))
      .arg(Arg("tls_key_path").long_name("tls-key-path").value_name("PATH"))
      .arg(Arg("platform")
               .long_name("platform")
               .value_name("PLATFORM")
               .parser(parse_platform())
               .default_value(platform_value(ServePlatform::Cli).name))
      .arg(builtins_arg())
      .arg(flag("dangerously_unauthenticated", "dangerously-unauthenticated")
               .help("Start the ACP endpoint without requiring ZELVO_SERVER__SECRET_KEY"))
      .arg(Arg("allowed_origins")
               .long_name("allowed-origin")
               .value_name("ORIGIN")
               .repeatable()
               .help("Allow an exact Origin value for ACP CORS; may be specified multiple times "
                     "and replaces the default loopback origins"))
      .arg(enable_scheduler_arg());
}

// There is no subcommand_required() here, in contrast to recipe or schedule: a bare zelvo session
// is a complete command that starts a chat, while session list and its siblings are optional
// extras.
Command session_command() {
  Command session = Command("session")
                        .group(record_group("Session"))
                        .about("Start or resume interactive chat sessions");
  // Brings in name, session_id and path as alternatives to each other, along with the short form
  // -n. The command is moved in and the result assigned back, because the function works on its
  // own copy and the local would otherwise be left without the new arguments.
  session = add_identifier_args(std::move(session));
  // fork, edit and history each name resume in requires_arg, so zelvo session --fork is refused
  // while zelvo session --resume --fork passes. They do not exclude each other, and --resume
  // --fork --edit is a valid mix. The system and resume ids are declared right here; run gets the
  // same ids from add_input_options and add_run_behavior, so adding either of those to session
  // would declare an id twice.
  session =
      std::move(session)
          .arg(Arg("resume")
                   .long_name("resume")
                   .short_name('r')
                   .flag()
                   .help("Resume a previous session (last used or specified by "
                         "--name/--session-id)")
                   .long_help("Continue from a previous session. If --name or --session-id is "
                              "provided, resumes that specific session. Otherwise, resumes the "
                              "most recently used session."))
          .arg(flag("fork", "fork")
                   .requires_arg("resume")
                   .help("Fork a previous session (creates new session with copied history)")
                   .long_help("Create a new session by copying all messages from a previous "
                              "session. Must be used with --resume. If --name or --session-id is "
                              "provided, forks that specific session. Otherwise, forks the most "
                              "recently used session."))
          .arg(flag("edit", "edit")
                   .requires_arg("resume")
                   .help("Edit the session conversation in $EDITOR before starting")
                   .long_help("Open the session's conversation in your editor ($VISUAL / $EDITOR "
                              "/ vi) for modification before resuming. When combined with --fork, "
                              "creates a new session from the edited result."))
          .arg(flag("history", "history")
                   .requires_arg("resume")
                   .help("Show previous messages when resuming a session"))
          .arg(Arg("system")
                   .long_name("system")
                   .value_name("TEXT")
                   .help("Additional system prompt to customize agent behavior")
                   .long_help("Provide additional system instructions to customize the agent's "
                              "behavior"));
  // These three groups are shared with run, so their ids must not collide with what either command
  // declares by itself.
  session = add_session_options(std::move(session));
  session = add_extension_options(std::move(session));
  session = add_model_options(std::move(session));
  // The subcommands are attached last, and s becomes a second name for the finished command, as in
  // zelvo s list.
  return add_session_subcommands(std::move(session)).alias("s");
}

// Put together entirely from the shared blocks. Their short names have to stay distinct within
// this one command: -i and -t come from the input options, -n from the identifier, -s and -r from
// the run behavior and -q from the output options.
Command run_command() {
  Command run = Command("run")
                    .group(record_group("Run"))
                    .about("Execute commands from an instruction file or stdin");
  // Instruction file, text and recipe are defined here as the three rival sources of work.
  run = add_input_options(std::move(run));
  // add_run_behavior names the ids name and path in its conflicts, and this call is what declares
  // them. Dropping it would leave those conflicts pointing at arguments the command does not have.
  run = add_identifier_args(std::move(run));
  run = add_run_behavior(std::move(run));
  run = add_session_options(std::move(run));
  run = add_extension_options(std::move(run));
  // The output block is used by run but not by session, which has no --output-format or --quiet.
  run = add_output_options(std::move(run));
  return add_model_options(std::move(run));
}

// recipe does nothing by itself, so a subcommand must follow. add_recipe_subcommands returns the
// extended command, which is why subcommand_required() can be chained onto its result.
Command recipe_command() {
  return add_recipe_subcommands(Command("recipe")
                                    .group(record_group("Recipe"))
                                    .about("Recipe utilities for validation and deeplinking"))
      .subcommand_required();
}

// The pattern of recipe again: an outer command that holds subcommands and refuses to stand alone.
Command skills_command() {
  return add_skills_subcommands(
             Command("skills").group(record_group("Skills")).about("Skill utilities"))
      .subcommand_required();
}

Command plugin_command() {
  return add_plugin_subcommands(
             Command("plugin").group(record_group("Plugin")).about("Manage plugins"))
      .subcommand_required();
}

// Reachable as zelvo schedule and zelvo sched. The alias belongs to this level only, so the
// subcommands below it keep their names under both spellings.
Command schedule_command() {
  return add_schedule_subcommands(
             Command("schedule").group(record_group("Schedule")).about("Manage scheduled jobs"))
      .alias("sched")
      .subcommand_required();
}

// gw is a shorter name for the same command: zelvo gw status equals zelvo gateway status.
Command gateway_command() {
  return add_gateway_subcommands(
             Command("gateway")
                 .group(record_group("Gateway"))
                 .about("Manage gateways for external platform integrations"))
      .alias("gw")
      .subcommand_required();
}

// Here -r means --reconfigure and -c means --canary. Short names are local to a command, so the -r
// of session and run, which means --resume, does not get in the way. Both flags may be given
// together.
Command update_command() {
  return Command("update")
      .group(record_group("Update", {"canary", "reconfigure"}))
      .about("Update the Pelloran CLI version")
      .arg(flag("canary", "canary")
               .short_name('c')
               .help("Update to canary version")
               .long_help("Update to the latest canary version of the Pelloran CLI, otherwise "
                          "updates to the latest stable version."))
      .arg(flag("reconfigure", "reconfigure")
               .short_name('r')
               .help("Enforce to re-configure Pelloran during update"));
}

// The long text keeps its layout through the explicit \n. Adjacent literals are joined by the
// compiler, so a row without \n runs on into the next one, as the long nushell line does. Quotes
// inside the shell samples need a backslash; the samples are meant to be copied, so a lost one
// would break either the build or the command a user pastes.
Command term_command() {
  return add_term_subcommands(
             Command("term")
                 .group(record_group("Term"))
                 .about("Terminal-integrated Pelloran session")
                 .long_about(
                     "Runs a Pelloran session tied to your terminal window.\n"
                     "Each terminal maintains its own persistent session that resumes "
                     "automatically.\n"
                     "\n"
                     "Setup:\n"
                     "  eval \"$(zelvo term init zsh)\"  # zsh/bash\n"
                     "  let init = ($nu.cache-dir | path join \"zelvo-term-init.nu\"); ^zelvo "
                     "term init nu | save --force $init; source $init\n"
                     "\n"
                     "Usage:\n"
                     "  zelvo term run \"list files in this directory\"\n"
                     "  @zelvo \"create a python script\"  # using alias\n"
                     "  @z \"quick question\"  # short alias"))
      .subcommand_required();
}

// The command is typed with a hyphen, local-models, or as lm, while its record group carries the
// id LocalModels.
Command local_models_command() {
  return add_local_models_subcommands(Command("local-models")
                                          .group(record_group("LocalModels"))
                                          .about("Manage local inference models"))
      .alias("lm")
      .subcommand_required();
}

// The shell is a required positional checked against the CompletionShell set, which takes elvish,
// unlike the set behind term init. nushell and pwsh are accepted as hidden spellings of nu and
// powershell. bin_name falls back to zelvo, so a reader of the result finds a value there in
// either case.
Command completion_command() {
  return Command("completion")
      .group(record_group("Completion", {"shell", "bin_name"}))
      .about("Generate the autocompletion script or Nushell module for the specified shell")
      .arg(Arg("shell").value_name("SHELL").parser(parse_completion_shell()).required())
      .arg(Arg("bin_name")
               .long_name("bin-name")
               .value_name("BIN_NAME")
               .default_value("zelvo")
               .help("Provide a custom binary name"));
}

// Self-contained: provider and model are declared here with their own help instead of through
// add_model_options, so adding that block would declare both ids twice. The ids also carry other
// meanings than in run, where instructions is a file, while here it is text. files and
// check_filter combine repeatable() with one_or_more(), so --files a b --files c collects three
// names. severity defaults to medium and has no one_of() list, so the tree does not limit its
// words. The short names in use are -q, -i, -f, -c and -s.
Command review_command() {
  return Command("review")
      .group(record_group("Review", {"range", "prompt", "model", "provider", "override_model",
                                     "turn_limit", "dry_run", "quiet", "no_orchestrate",
                                     "instructions", "files", "check_filter", "check_scope",
                                     "checks_only", "summary_only", "severity"}))
      .about("Review the current diff using zelvo")
      .long_about(
          "Local code review.\n"
          "\n"
          "Discovers `**/.agents/checks/*.md` subagent reviewers and `**/.agents/REVIEW.md` "
          "scoped prompt overrides, builds a review request from the working tree (or an "
          "explicit diff range), and runs the review through zelvo.")
      .arg(Arg("range").value_name("RANGE").help(
          "Diff range to review (e.g. \"main...HEAD\"). Defaults to the working tree vs HEAD"))
      .arg(Arg("prompt")
               .long_name("prompt")
               .value_name("FILE")
               .path()
               .help("Path to a Markdown file with a custom base review prompt. Replaces the "
                     "embedded default prompt"))
      .arg(Arg("model").long_name("model").value_name("MODEL").help(
          "Default model used for the main review agent and for any check that does not declare "
          "its own `model:` in frontmatter"))
      .arg(Arg("provider")
               .long_name("provider")
               .value_name("PROVIDER")
               .help("Provider for the main review agent"))
      .arg(Arg("override_model")
               .long_name("override-model")
               .value_name("MODEL")
               .help("Force every discovered check to use this model, regardless of the check's "
                     "own `model:` field"))
      .arg(Arg("turn_limit")
               .long_name("turn-limit")
               .value_name("N")
               .unsigned_integer()
               .help("Default `turn-limit` for orchestrated main-pass subprocesses and for checks "
                     "that do not declare their own. Does not cap the legacy `--no-orchestrate` "
                     "in-process main agent"))
      .arg(flag("dry_run", "dry-run")
               .help("Print the assembled review prompt and discovered checks instead of running "
                     "the review"))
      .arg(flag("quiet", "quiet")
               .short_name('q')
               .help("Suppress non-result output from the underlying agent"))
      .arg(flag("no_orchestrate", "no-orchestrate")
               .help("Disable the built-in parallel orchestrator and fall back to the "
                     "single-prompt path that asks the main agent to delegate each check via "
                     "`delegate(...)`. The default orchestrator dispatches one `zelvo run` "
                     "subprocess per check (capped at 4 concurrent), bounding wall-clock time to "
                     "the slowest single check rather than waiting on the model to issue "
                     "dispatches. Checks with an explicit tool allowlist require the default "
                     "orchestrator"))
      .arg(Arg("instructions")
               .long_name("instructions")
               .short_name('i')
               .value_name("TEXT")
               .help("Additional free-form instructions to prepend to the review (e.g. PR "
                     "intent, commit-message context, \"this is a refactor, flag any behavior "
                     "change\")."))
      .arg(Arg("files")
               .long_name("files")
               .short_name('f')
               .value_name("FILE")
               .repeatable()
               .one_or_more()
               .help("Restrict the review to a specific set of files. Other files in the diff are "
                     "still passed to the agent for context but are excluded from the assembled "
                     "diff sent to checks."))
      .arg(Arg("check_filter")
               .long_name("check-filter")
               .short_name('c')
               .value_name("NAME")
               .repeatable()
               .one_or_more()
               .help("Only run checks whose `name` matches one of these. Other discovered checks "
                     "are skipped."))
      .arg(Arg("check_scope")
               .long_name("check-scope")
               .short_name('s')
               .value_name("DIR")
               .path()
               .help("Alternate directory to search for `.agents/checks/*.md` instead of the repo "
                     "root."))
      .arg(flag("checks_only", "checks-only")
               .help("Skip the main correctness pass and only run check subagents."))
      .arg(flag("summary_only", "summary-only")
               .help("Print only the diff summary; skip the full review."))
      .arg(Arg("severity")
               .long_name("severity")
               .value_name("LEVEL")
               .default_value("medium")
               .help("Minimum severity to display. Findings below this rank are dropped from the "
                     "output. Default is `medium`. Pass `--severity low` to surface every "
                     "finding"));
}

// Marked hidden, like mcp-probe, while still being registered under the root as an ordinary
// subcommand. The file is a required positional, so the command cannot start without one.
Command validate_extensions_command() {
  return Command("validate-extensions")
      .group(record_group("ValidateExtensions", {"file"}))
      .about("Validate a bundled-extensions.json file")
      .arg(Arg("file")
               .value_name("FILE")
               .path()
               .required()
               .help("Path to the bundled-extensions.json file"))
      .hidden();
}

// The extension is a single positional value, so a server command with arguments has to arrive as
// one quoted shell word, such as "npx some-server". The script is optional, and a lone - is its
// spelling for standard input; the tree passes that text on without treating it specially.
Command mcp_probe_command() {
  return Command("mcp-probe")
      .group(record_group("McpProbe", {"extension", "script"}))
      .about("Start a Pelloran MCP session without an LLM and inspect a stdio MCP server")
      .arg(Arg("extension")
               .value_name("EXTENSION")
               .required()
               .help("Stdio MCP server command to inspect"))
      .arg(Arg("script")
               .long_name("script")
               .value_name("PATH|-")
               .help("JSON probe script; use - for stdin"))
      .hidden();
}

}  // namespace

// Entry point for the complete tree. A new tree is built on each call and nothing is cached, so
// the caller owns the result and may change it freely.
Command cli_command() { return configure_root_command(Command("zelvo")); }

// Takes the root from the caller, so the same contents can be put on a Command that was created
// under another name or with arguments of its own. Such a root must not already hold a group with
// the id Cli or subcommands with the names added below.
Command configure_root_command(Command root) {
  // The group call gives back the extended command, and storing it keeps root usable for the move
  // on the next line.
  root = std::move(root).group(record_group("Cli"));
  return add_top_level_commands(std::move(root))
      .display_name("")
      .version(kCliVersion)
      .about("Pelloran AI agent");
}

// Registers the builders from the unnamed namespace above. A builder is invisible outside this
// source file, so a new command takes effect only once it has a .subcommand() line here. Names and
// aliases share one namespace at this level: s, sched, gw and lm are taken.
Command add_top_level_commands(Command root) {
  return std::move(root)
      .subcommand(configure_command())
      .subcommand(info_command())
      .subcommand(doctor_command())
      .subcommand(mcp_command())
      .subcommand(acp_command())
      .subcommand(serve_command())
      .subcommand(session_command())
      .subcommand(run_command())
      .subcommand(recipe_command())
      .subcommand(skills_command())
      .subcommand(plugin_command())
      .subcommand(schedule_command())
      .subcommand(gateway_command())
      .subcommand(update_command())
      .subcommand(term_command())
      .subcommand(local_models_command())
      .subcommand(completion_command())
      .subcommand(review_command())
      .subcommand(validate_extensions_command())
      .subcommand(mcp_probe_command());
}

// Builds the children as separate locals and attaches them at the end. They start from new Command
// objects, so short names used by session itself can be used again below it with another meaning:
// -r is --resume on session and --regex on session remove.
Command add_session_subcommands(Command session) {
  // The format has a default, so a value is present even when the user gives none, whereas limit
  // has none and can stay absent. Unlike the other options of the tree, --working_dir is spelled
  // with an underscore. Its second short form -p is hidden, which means -p cannot be given to
  // another option of this command. The format words are named in the help but not enforced by a
  // value set.
  Command list =
      Command("list")
          .group(record_group("List", {"format", "ascending", "working_dir", "limit"}))
          .about("List all available sessions")
          .arg(Arg("format")
                   .long_name("format")
                   .short_name('f')
                   .value_name("FORMAT")
                   .default_value("text")
                   .help("Output format (text, json)"))
          .arg(flag("ascending", "ascending")
                   .help("Sort by date in ascending order (oldest first)")
                   .long_help("Sort sessions by date in ascending order (oldest first). Default "
                              "is descending order (newest first)."))
          .arg(Arg("working_dir")
                   .long_name("working_dir")
                   .short_name('w')
                   .hidden_short_alias('p')
                   .value_name("WORKING_DIR")
                   .path()
                   .help("Filter sessions by working directory"))
          .arg(Arg("limit")
                   .long_name("limit")
                   .short_name('l')
                   .value_name("LIMIT")
                   .unsigned_integer()
                   .help("Limit the number of results"));

  // The group Remove lists no members, because name, session_id and path belong to the Identifier
  // group that add_identifier_args creates. That group admits at most one of them and requires
  // none, which leaves room for the interactive run the about text describes.
  Command removal = add_identifier_args(
      Command("remove")
          .group(record_group("Remove"))
          .about("Remove sessions. Runs interactively if no ID, name, or regex is provided."));
  // regex is added outside the Identifier group, so the group's one-of-three rule does not cover
  // it: the tree accepts --regex next to --name.
  removal = std::move(removal).arg(Arg("regex")
                                       .long_name("regex")
                                       .short_name('r')
                                       .value_name("REGEX")
                                       .help("Regex for removing matched sessions (optional)"));

  // export is a C++ keyword, so the variable cannot carry the name of its command.
  Command exported = add_identifier_args(
      Command("export").group(record_group("Export")).about("Export a session"));
  // The output path has no default, so its absence is what tells a reader to use standard output;
  // the format, in contrast, is present in either case as markdown. -o is free to use here since
  // the identifier block takes no short name but -n.
  exported = std::move(exported)
                 .arg(Arg("output")
                          .long_name("output")
                          .short_name('o')
                          .value_name("OUTPUT")
                          .path()
                          .help("Output file path (default: stdout)")
                          .long_help("Path to save the exported Markdown. If not provided, output "
                                     "will be sent to stdout"))
                 .arg(Arg("format")
                          .long_name("format")
                          .value_name("FORMAT")
                          .default_value("markdown")
                          .help("Output format (markdown, json, yaml, html)"));

  // One required positional and no option for the format of the input, so whatever reads the file
  // has to tell the transcript kinds apart by itself.
  Command import_session =
      Command("import")
          .group(record_group("Import", {"input"}))
          .about("Import a session from JSON or a Claude Code / Codex / Pi .jsonl")
          .arg(Arg("input").value_name("INPUT").required().help(
              "Path to a Pelloran session export, or a Claude Code, Codex, or Pi .jsonl "
              "transcript"));

  // The same three ways to name a session as remove and export, with none of them required. No
  // about text is set on this command.
  Command diagnostics =
      add_identifier_args(Command("diagnostics").group(record_group("Diagnostics")));
  // Like the output of export, this path has no default and may be absent.
  diagnostics = std::move(diagnostics)
                    .arg(Arg("output")
                             .long_name("output")
                             .short_name('o')
                             .value_name("OUTPUT")
                             .path());

  // Does not use add_identifier_args: a session is renamed by ID only, and -n stands for
  // --new-name. The shared block would bring its own -n for --name and a second session_id, so the
  // two cannot be combined here. new_name is required while session_id is not, so zelvo session
  // rename -n demo is a complete line that leaves the ID open.
  Command rename = Command("rename")
                       .group(record_group("Rename", {"session_id", "new_name"}))
                       .about("Rename a session")
                       .arg(Arg("session_id")
                                .long_name("session-id")
                                .hidden_alias("id")
                                .value_name("SESSION_ID")
                                .help("Session ID to rename (e.g., '20250921_143022'). If omitted, "
                                      "prompts interactively."))
                       .arg(Arg("new_name")
                                .long_name("new-name")
                                .short_name('n')
                                .value_name("NEW_NAME")
                                .required()
                                .help("New name for the session"));

  // The locals are moved from here and must not be used after this statement. A child that is
  // built above but not listed here would not be reachable from the command line.
  return std::move(session)
      .subcommand(std::move(list))
      .subcommand(std::move(removal))
      .subcommand(std::move(exported))
      .subcommand(std::move(import_session))
      .subcommand(std::move(diagnostics))
      .subcommand(std::move(rename));
}

// validate, deeplink and open take the recipe as a required positional under the id recipe_name,
// so code that reads it can use the same id for the three of them. deeplink and open also take
// recipe parameters through recipe_param_arg(); validate takes none. list has no positional, and
// its format is present as text when not given.
Command add_recipe_subcommands(Command recipe) {
  return std::move(recipe)
      .subcommand(Command("validate")
                      .group(record_group("Validate", {"recipe_name"}))
                      .about("Validate a recipe")
                      .arg(Arg("recipe_name").value_name("RECIPE_NAME").required().help(
                          "recipe name to get recipe file or full path to the recipe file to "
                          "validate")))
      .subcommand(Command("deeplink")
                      .group(record_group("Deeplink", {"recipe_name", "params"}))
                      .about("Generate a deeplink for a recipe")
                      .arg(Arg("recipe_name").value_name("RECIPE_NAME").required().help(
                          "recipe name to get recipe file or full path to the recipe file to "
                          "generate deeplink"))
                      .arg(recipe_param_arg()))
      .subcommand(Command("open")
                      .group(record_group("Open", {"recipe_name", "params"}))
                      .about("Open a recipe in Pelloran")
                      .arg(Arg("recipe_name")
                               .value_name("RECIPE_NAME")
                               .required()
                               .help("recipe name or full path to the recipe file"))
                      .arg(recipe_param_arg()))
      .subcommand(Command("list")
                      .group(record_group("List", {"format", "verbose"}))
                      .about("List available recipes")
                      .arg(Arg("format")
                               .long_name("format")
                               .value_name("FORMAT")
                               .default_value("text")
                               .help("Output format (text, json)"))
                      .arg(flag("verbose", "verbose")
                               .short_name('v')
                               .help("Show verbose information including recipe descriptions")));
}

// The list command takes no arguments and is given no record group. add_skills_subcommands leaves
// subcommand_required() to its caller, as the sibling functions do.
Command add_skills_subcommands(Command skills) {
  return std::move(skills).subcommand(
      Command("list").about("List all skills available to the Pelloran agent"));
}

// install and update identify a plugin differently: install needs the URL of a git repository,
// update the name under which the plugin is installed. auto_update is a plain flag on install, so
// update cannot change it from the command line. Neither positional is checked for its form in the
// tree.
Command add_plugin_subcommands(Command plugin) {
  return std::move(plugin)
      .subcommand(Command("install")
                      .group(record_group("Install", {"auto_update", "url"}))
                      .about("Install a plugin from a git repository URL")
                      .arg(flag("auto_update", "auto-update")
                               .help("Automatically update this plugin before plugin skills are "
                                     "loaded"))
                      .arg(Arg("url").value_name("URL").required().help(
                          "URL to a git repository containing a supported plugin")))
      .subcommand(Command("update")
                      .group(record_group("Update", {"name"}))
                      .about("Update an installed git-backed plugin")
                      .arg(Arg("name")
                               .value_name("NAME")
                               .required()
                               .help("Name of the installed plugin to update")));
}

// schedule_id is an option in add, remove, sessions and run-now, required in each, so its place on
// the line does not matter. In add, cron and recipe_source are required as well, and the line is
// refused until the three are there. Its --params values pass through parse_key_value(), which
// splits at the first equals sign: day=a=b gives day and a=b, and a text without one is an error.
// The cron text has no parser attached, so it reaches its reader as typed.
Command add_schedule_subcommands(Command schedule) {
  return std::move(schedule)
      .subcommand(
          Command("add")
              .group(record_group("Add", {"schedule_id", "cron", "recipe_source", "params"}))
              .about("Add a new scheduled job")
              .arg(schedule_id_arg("Unique ID for the recurring scheduled job"))
              .arg(Arg("cron")
                       .long_name("cron")
                       .required()
                       .help("Cron expression for the schedule")
                       .long_help("Cron expression for when to run the job. Examples:\n"
                                  "  '0 * * * *'     - Every hour at minute 0\n"
                                  "  '0 */2 * * *'   - Every 2 hours\n"
                                  "  '@hourly'       - Every hour (shorthand)\n"
                                  "  '0 9 * * *'     - Every day at 9:00 AM\n"
                                  "  '0 9 * * 1'     - Every Monday at 9:00 AM\n"
                                  "  '0 0 1 * *'     - First day of every month at midnight"))
              .arg(Arg("recipe_source")
                       .long_name("recipe-source")
                       .required()
                       .help("Recipe source (path to file, or base64 encoded recipe string)"))
              .arg(Arg("params")
                       .long_name("params")
                       .value_name("KEY=VALUE")
                       .repeatable()
                       .parser(parse_key_value())
                       .help("Recipe parameter in KEY=VALUE format (can be specified multiple "
                             "times)")))
      .subcommand(Command("list").group(record_group("List")).about("List all scheduled jobs"))
      .subcommand(Command("remove")
                      .group(record_group("Remove", {"schedule_id"}))
                      .about("Remove a scheduled job by ID")
                      .arg(schedule_id_arg(
                          "ID of the scheduled job to remove (removes the recurring schedule)")))
      .subcommand(Command("sessions")
                      .group(record_group("Sessions", {"schedule_id", "limit"}))
                      .about("List sessions created by a specific schedule")
                      .arg(schedule_id_arg("ID of the schedule"))
                      .arg(Arg("limit")
                               .long_name("limit")
                               .short_name('l')
                               .value_name("LIMIT")
                               .unsigned_integer()
                               .help("Maximum number of sessions to return")))
      .subcommand(Command("run-now")
                      .group(record_group("RunNow", {"schedule_id"}))
                      .about("Run a scheduled job immediately")
                      .arg(schedule_id_arg("ID of the schedule to run")))
      .subcommand(Command("services-status")
                      .group(record_group("ServicesStatus"))
                      .about("[Deprecated] Check status of scheduler services"))
      .subcommand(Command("services-stop")
                      .group(record_group("ServicesStop"))
                      .about("[Deprecated] Stop scheduler services"))
      .subcommand(Command("cron-help")
                      .group(record_group("CronHelp"))
                      .about("Show cron expression examples and help"));
}

// The gateway type is positional and required for start, stop and pair, whereas status takes no
// argument. start also requires --bot-token, so zelvo gateway start telegram alone is refused
// during parsing. The token is an ordinary option value, and no fallback source for it is declared
// here.
Command add_gateway_subcommands(Command gateway) {
  return std::move(gateway)
      .subcommand(Command("status").group(record_group("Status")).about("Show gateway status"))
      .subcommand(Command("start")
                      .group(record_group("Start", {"gateway_type", "bot_token"}))
                      .about("Start a gateway")
                      .arg(gateway_type_arg("Gateway type (e.g., 'telegram')"))
                      .arg(Arg("bot_token")
                               .long_name("bot-token")
                               .required()
                               .help("Bot token for the gateway platform")
                               .long_help("Authentication token for the gateway platform (e.g., "
                                          "Telegram bot token)")))
      .subcommand(Command("stop")
                      .group(record_group("Stop", {"gateway_type"}))
                      .about("Stop a running gateway")
                      .arg(gateway_type_arg("Gateway type to stop (e.g., 'telegram')")))
      .subcommand(Command("pair")
                      .group(record_group("Pair", {"gateway_type"}))
                      .about("Generate a pairing code for a gateway")
                      .arg(gateway_type_arg("Gateway type to generate pairing code for")));
}

// init and run each have a required positional, log a required and info none. init is the one
// child that offers a choice of behavior through flags.
Command add_term_subcommands(Command term) {
  // The shell goes through the TermShell set, so elvish is refused here although completion
  // accepts it. The words in the help text are written by hand and have to follow that set when it
  // changes. The flag for history has the id include_history but is typed
  // --dangerous-include-history; code that reads the result has to ask for the id. Both flags are
  // off unless given, and name has no default.
  Command init =
      Command("init")
          .group(record_group("Init", {"shell", "name", "default", "include_history"}))
          .about("Print shell initialization script")
          .long_about(
              "Prints shell configuration to set up terminal-integrated sessions.\n"
              "Each terminal gets a persistent Pelloran session that automatically resumes.\n"
              "\n"
              "Setup:\n"
              "  echo 'eval \"$(zelvo term init zsh)\"' >> ~/.zshrc\n"
              "  source ~/.zshrc\n"
              "\n"
              "Nushell:\n"
              "  let init = ($nu.cache-dir | path join \"zelvo-term-init.nu\")\n"
              "  ^zelvo term init nu | save --force $init\n"
              "  source $init\n"
              "\n"
              "With --default (anything typed that isn't a command goes to zelvo):\n"
              "  echo 'eval \"$(zelvo term init zsh --default)\"' >> ~/.zshrc\n"
              "  ^zelvo term init nu --default | save --force $init")
          .arg(Arg("shell")
                   .value_name("SHELL")
                   .parser(parse_term_shell())
                   .required()
                   .help("Shell type (bash, zsh, fish, nu, powershell)"))
          .arg(Arg("name")
                   .long_name("name")
                   .short_name('n')
                   .value_name("NAME")
                   .help("Name for the terminal session"))
          .arg(flag("default", "default")
                   .help("Make Pelloran the default handler for unknown commands")
                   .long_help("When enabled, anything you type that isn't a valid command will be "
                              "sent to zelvo. Supported for zsh, bash, and nu."))
          .arg(flag("include_history", "dangerous-include-history")
                   .help("Record recent shell commands as context for @zelvo")
                   .long_help("When enabled, zelvo records recent shell commands and includes "
                              "them as context when you ask @zelvo a question.\n"
                              "\n"
                              "WARNING: command lines can contain credentials and other "
                              "sensitive data, which will be sent to the configured model "
                              "provider."));

  // COMMAND is one value, not a list of words, so a caller has to pass the whole command line as a
  // single quoted argument. That is the opposite of run below, which collects separate words.
  Command log = Command("log")
                    .group(record_group("Log", {"command"}))
                    .about("Log a shell command to the session")
                    .arg(Arg("command")
                             .value_name("COMMAND")
                             .required()
                             .help("The command that was executed"))
                    .hidden();

  // one_or_more() on the positional is what lets the prompt go without quotes: zelvo term run list
  // files in this directory gives five values. Whoever reads them has to join them again.
  // required() rules out an empty prompt list.
  Command run = Command("run")
                    .group(record_group("Run", {"prompt"}))
                    .about("Run a prompt in the terminal session")
                    .long_about("Run a prompt in the terminal-integrated session.\n"
                                "\n"
                                "Examples:\n"
                                "  zelvo term run list files in this directory\n"
                                "  @zelvo list files  # using alias\n"
                                "  @z why did that fail  # short alias")
                    .arg(Arg("prompt")
                             .value_name("PROMPT")
                             .one_or_more()
                             .required()
                             .help("The prompt to send to zelvo (multiple words allowed without "
                                   "quotes)"));

  // Has no arguments and no record group. Its sample output contains characters outside ASCII, so
  // this source has to stay in an encoding that keeps them.
  Command info = Command("info")
                     .about("Print session info for prompt integration")
                     .long_about("Prints compact session info (token usage, model) for shell "
                                 "prompt integration.\n"
                                 "Example output: ●○○○○ sonnet");

  // Order of attachment: init, log, run, info. The names run and info also exist directly below
  // the root, which is no conflict because each parent keeps its own set of subcommands.
  return std::move(term)
      .subcommand(std::move(init))
      .subcommand(std::move(log))
      .subcommand(std::move(run))
      .subcommand(std::move(info));
}

// search is built first because of its many options; the short children are written inline further
// down. Neither this function nor its siblings make a subcommand mandatory, which is left to the
// caller.
Command add_local_models_subcommands(Command local_models) {
  // The query is optional, so a search by repo prefix, suffix or quant alone is a valid line.
  // limit has the default 10, in contrast to session list, where an absent limit stays absent.
  // ram_gb is read as a decimal, so 7.5 is possible, and without it no override exists. The
  // filters do not exclude each other in the tree.
  Command search =
      Command("search")
          .group(record_group("Search", {"query", "limit", "repo_prefix", "repo_suffix", "quant",
                                         "ram_gb", "json"}))
          .about("Search HuggingFace for local GGUF and MLX models")
          .arg(Arg("query").value_name("QUERY").help("Search query"))
          .arg(Arg("limit")
                   .long_name("limit")
                   .short_name('l')
                   .value_name("LIMIT")
                   .unsigned_integer()
                   .default_value("10")
                   .help("Maximum number of results"))
          .arg(Arg("repo_prefix")
                   .long_name("repo-prefix")
                   .value_name("REPO_PREFIX")
                   .help("Only include repos whose id starts with this prefix"))
          .arg(Arg("repo_suffix")
                   .long_name("repo-suffix")
                   .value_name("REPO_SUFFIX")
                   .help("Only include repos whose id ends with this suffix"))
          .arg(Arg("quant")
                   .long_name("quant")
                   .value_name("QUANT")
                   .help("Only include variants whose quantization contains this text"))
          .arg(Arg("ram_gb")
                   .long_name("ram-gb")
                   .value_name("RAM_GB")
                   .decimal()
                   .help("Override available memory used for recommendations, in GB"))
          .arg(flag("json", "json").help("Print results as JSON"));

  // list has neither arguments nor a record group; download and delete take one required
  // positional each. Their ids differ, spec for download and id for delete, and so do the texts:
  // spec may be a repository with or without a variant after the colon.
  return std::move(local_models)
      .subcommand(std::move(search))
      .subcommand(Command("download")
                      .group(record_group("Download", {"spec"}))
                      .about("Download a local model from a search result")
                      .arg(Arg("spec").value_name("SPEC").required().help(
                          "Model spec/download id, e.g. user/repo:Q4_K_M or user/repo")))
      .subcommand(Command("list").about("List downloaded local models"))
      .subcommand(Command("delete")
                      .group(record_group("Delete", {"id"}))
                      .about("Delete a downloaded local model")
                      .arg(Arg("id").value_name("ID").required().help("Model ID to delete")));
}

// Adds three alternative ways to name one session. The group is created empty and then filled by
// id, and multiple(false) makes its members exclude each other: --name a --session-id b is
// refused. The group is not marked required, so giving none of them is fine, and a command that
// needs a session has to deal with that case itself. Users are session, run, session remove,
// session export and session diagnostics. In each of them -n and the alias --id are taken by this
// block.
Command add_identifier_args(Command command) {
  return std::move(command)
      .group(ArgGroup("Identifier").multiple(false))
      .add_group_members("Identifier", {"name", "session_id", "path"})
      .arg(Arg("name")
               .long_name("name")
               .short_name('n')
               .value_name("NAME")
               .help("Name for the chat session (e.g., 'project-x')")
               .long_help("Specify a name for your chat session. When used with --resume, will "
                          "resume this specific session if it exists."))
      .arg(Arg("session_id")
               .long_name("session-id")
               .hidden_alias("id")
               .value_name("SESSION_ID")
               .help("Session ID (e.g., '20250921_143022')")
               .long_help("Specify a session ID to resume. Requires --resume."))
      .arg(Arg("path")
               .long_name("path")
               .value_name("PATH")
               .path()
               .help("Legacy: Path for the chat session")
               .long_help("Legacy parameter for backward compatibility. Extracts session ID from "
                          "the file path (e.g., '/path/to/20250325_200615.\n"
                          "jsonl' -> '20250325_200615')."));
}

// Used by session and run alike. Both numeric limits are built with u32_option, so a negative
// number or 4294967296 falls outside their range. Neither has a default in the tree: the 1000 in
// the help of max_turns is just text here, and the code that reads an absent value has to supply
// it and keep the two equal. u32_option already sets the long name, the value name and the parser;
// the calls here add the help.
Command add_session_options(Command command) {
  return std::move(command)
      .group(record_group("SessionOptions",
                          {"debug", "max_tool_repetitions", "max_turns", "container"}))
      .arg(flag("debug", "debug")
               .help("Enable debug output mode with full content and no truncation")
               .long_help("When enabled, shows complete tool responses without truncation and "
                          "full paths."))
      .arg(u32_option("max_tool_repetitions", "max-tool-repetitions")
               .help("Maximum number of consecutive identical tool calls allowed")
               .long_help("Set a limit on how many times the same tool can be called "
                          "consecutively with identical parameters. Helps prevent infinite "
                          "loops."))
      .arg(u32_option("max_turns", "max-turns")
               .help("Maximum number of turns allowed without user input (default: 1000)")
               .long_help("Set a limit on how many turns (iterations) the agent can take without "
                          "asking for user input to continue."))
      .arg(Arg("container")
               .long_name("container")
               .value_name("CONTAINER_ID")
               .help("Docker container ID to run extensions inside")
               .long_help("Run extensions (stdio and built-in) inside the specified container. "
                          "The extension must exist in the container. For built-in extensions, "
                          "Pelloran must be installed inside the container."));
}

Command add_extension_options(Command command) {
  return std::move(command)
      .group(record_group("ExtensionOptions",
                          {"extensions", "streamable_http_extensions", "builtins", "no_profile"}))
      .arg(Arg("extensions")
               .long_name("with-extension")
               .value_name("COMMAND")
               .repeatable()
               .help("Add stdio extensions (can be specified multiple times)")
               .long_help("Add stdio extensions from full commands with environment variables. "
                          "Can be specified multiple times. Format: '[name:]ENV1=val1 ENV2=val2 "
                          "command args...'. Without the optional name, the extension is named "
                          "after the command, which is the launcher for anything started through "
                          "one ('npx', 'python', 'uvx', ...); extensions that would end up "
                          "sharing a name are instead named after their full command line."))
      .arg(Arg("streamable_http_extensions")
               .long_name("with-streamable-http-extension")
               .value_name("URL")
               .repeatable()
               .parser(parse_streamable_http_extension())
               .help("Add streamable HTTP extensions (can be specified multiple times)")
               .long_help("Add streamable HTTP extensions from a URL. Can be specified multiple "
                          "times. Format: 'url...' or 'url... timeout=100' to set up timeout "
                          "other than default"))
      .arg(builtins_arg())
      .arg(flag("no_profile", "no-profile")
               .help("Don't load your default extensions, only use CLI-specified extensions"));
}

// instructions, input_text and recipe are mutually exclusive, and each names the other two so that
// the rule can be read at either end; a fourth source would need an entry in all three. system
// conflicts with recipe only, so --text hi --system s is accepted and --recipe r --system s is
// not. The option --text has the id input_text, which is the name conflicts must use. params and
// additional_sub_recipes do not require recipe in the tree. Values of --params are split by
// parse_key_value(), so a text without an equals sign ends the parse with an error.
Command add_input_options(Command command) {
  return std::move(command)
      .group(record_group("InputOptions", {"instructions", "input_text", "recipe", "system",
                                           "params", "additional_sub_recipes", "explain",
                                           "render_recipe"}))
      .arg(Arg("instructions")
               .long_name("instructions")
               .short_name('i')
               .value_name("FILE")
               .conflicts_with("input_text")
               .conflicts_with("recipe")
               .help("Path to instruction file containing commands. Use - for stdin."))
      .arg(Arg("input_text")
               .long_name("text")
               .short_name('t')
               .value_name("TEXT")
               .conflicts_with("instructions")
               .conflicts_with("recipe")
               .help("Input text to provide to Pelloran directly")
               .long_help("Input text containing commands for zelvo. Use this in lieu of the "
                          "instructions argument."))
      .arg(Arg("recipe")
               .long_name("recipe")
               .value_name("RECIPE_NAME or FULL_PATH_TO_RECIPE_FILE")
               .conflicts_with("instructions")
               .conflicts_with("input_text")
               .help("Recipe name to get recipe file or the full path of the recipe file (use "
                     "--explain to see recipe details)")
               .long_help("Recipe name to get recipe file or the full path of the recipe file "
                          "that defines a custom agent configuration. Use --explain to see the "
                          "recipe's title, description, and parameters."))
      .arg(Arg("system")
               .long_name("system")
               .value_name("TEXT")
               .conflicts_with("recipe")
               .help("Additional system prompt to customize agent behavior")
               .long_help("Provide additional system instructions to customize the agent's "
                          "behavior"))
      .arg(Arg("params")
               .long_name("params")
               .value_name("KEY=VALUE")
               .repeatable()
               .parser(parse_key_value())
               .help("Dynamic parameters (e.g., --params username=alice --params "
                     "channel_name=zelvo-channel)")
               .long_help("Key-value parameters to pass to the recipe file. Can be specified "
                          "multiple times."))
      .arg(Arg("additional_sub_recipes")
               .long_name("sub-recipe")
               .value_name("RECIPE")
               .repeatable()
               .help("Sub-recipe name or file path (can be specified multiple times)")
               .long_help("Specify sub-recipes to include alongside the main recipe. Can be:\n"
                          "  - Recipe names from GitHub (if ZELVO_RECIPE_GITHUB_REPO is "
                          "configured)\n"
                          "  - Local file paths to YAML files\n"
                          "Can be specified multiple times to include multiple sub-recipes."))
      .arg(flag("explain", "explain").help("Show the recipe title, description, and parameters"))
      .arg(flag("render_recipe", "render-recipe")
               .help("Print the rendered recipe instead of running it."));
}

// The ids name and path in the conflicts of no_session are declared by add_identifier_args, so the
// command must get that block too, as run does. resume is declared in this function, next to the
// flag that conflicts with it. --no-session --resume is therefore refused, while --no-session
// --stats is fine. The long name interactive has the short form -s. scheduled_job_id is hidden
// because it is meant for runs started by the scheduler, yet it parses like any other option.
Command add_run_behavior(Command command) {
  return std::move(command)
      .group(record_group("RunBehavior",
                          {"interactive", "no_session", "resume", "stats", "scheduled_job_id"}))
      .arg(flag("interactive", "interactive")
               .short_name('s')
               .help("Continue in interactive mode after processing initial input"))
      .arg(flag("no_session", "no-session")
               .conflicts_with("resume")
               .conflicts_with("name")
               .conflicts_with("path")
               .help("Run without storing a session file")
               .long_help("Execute commands without creating or using a session file. Useful for "
                          "automated runs."))
      .arg(flag("resume", "resume")
               .short_name('r')
               .help("Resume from a previous run")
               .long_help("Continue from a previous run, maintaining the execution state and "
                          "context."))
      .arg(flag("stats", "stats").help("Print generation statistics after the run completes"))
      .arg(Arg("scheduled_job_id")
               .long_name("scheduled-job-id")
               .value_name("ID")
               .hidden()
               .help("ID of the scheduled job that triggered this execution (internal use)")
               .long_help("Internal parameter used when this run command is executed by a "
                          "scheduled job. This associates the session with the schedule for "
                          "tracking purposes."));
}

// Shared by session and run. Neither option has a default, so an absent one can be told apart from
// a given one, which is needed for the environment variables in the help to count when the user
// stays silent. The tree checks neither text against a list, and it does not tie them together:
// --model may come without --provider.
Command add_model_options(Command command) {
  return std::move(command)
      .group(record_group("ModelOptions", {"provider", "model"}))
      .arg(Arg("provider")
               .long_name("provider")
               .value_name("PROVIDER")
               .help("Specify the LLM provider to use (e.g., 'openai', 'anthropic')")
               .long_help("Override the ZELVO_PROVIDER environment variable for this run. "
                          "Available providers include openai, anthropic, ollama, databricks, "
                          "gemini-cli, claude-code, and others."))
      .arg(Arg("model")
               .long_name("model")
               .value_name("MODEL")
               .help("Specify the model to use (e.g., 'gpt-4o', 'claude-sonnet-4-20250514')")
               .long_help("Override the ZELVO_MODEL environment variable for this run. The model "
                          "must be supported by the specified provider."));
}

// The output format is limited to the three words in the value set, so --output-format xml is
// refused while parsing, unlike the --format options of the list commands. The default has to
// remain one of those words. The help repeats them by hand and must be changed together with the
// set.
Command add_output_options(Command command) {
  return std::move(command)
      .group(record_group("OutputOptions", {"quiet", "output_format"}))
      .arg(flag("quiet", "quiet")
               .short_name('q')
               .help("Quiet mode. Suppress non-response output, printing only the model response "
                     "to stdout"))
      .arg(Arg("output_format")
               .long_name("output-format")
               .value_name("FORMAT")
               .one_of(ValueSet().value("text").value("json").value("stream-json"))
               .default_value("text")
               .help("Output format (text, json, stream-json)"));
}

}  // namespace zelvo_cli
