/*
 * Builds a sample command tree and matching argument lists for tests of the argument parser.
 * example_tree assembles the subcommands one at a time as local values, moving each through its
 * builder chain and finally into the root. with_identifier adds the same three session options to
 * both `session` and `run`, and shell_set supplies the shell names to `term init` and
 * `completion`. words turns a short list into a full argument vector whose first entry is the root
 * command's name.
 */
#pragma once

// A small command tree shaped like a real program's: groups that allow one member, conflicts,
// requirements, defaults, hidden commands and arguments, value sets with hidden aliases.

#include <cstdint>
#include <string>
#include <vector>

#include "zelvo-cli/args/command.hpp"
#include "zelvo-cli/args/parse.hpp"

namespace zelvo_cli::args::testing {

// The enumerators have to stay in the order of shell_set, because `term init` casts the position
// of the matched value straight to Shell. Swapping two entries in just one of the places would
// still compile but give the wrong shell.
enum class Shell { Bash, Zsh, Fish, Nu, Powershell };

// Position in this list is what counts: "nu" is fourth, so it has index 3 and becomes Shell::Nu,
// and its alias "nushell" belongs to the same entry. New shells go at the same place here and in
// the enum.
inline ValueSet shell_set() {
  return ValueSet()
      .value("bash")
      .value("zsh")
      .value("fish")
      .value("nu", {"nushell"})
      .value("powershell", {"pwsh"});
}

// Takes the command by value and moves it through the chain, so the caller must use the returned
// command. The group lists argument ids, not option spellings: its member is "session_id" while
// the user types --session-id. The group is declared before the arguments it names, and
// multiple(false) allows one of the three at a time.
inline Command with_identifier(Command command) {
  return std::move(command)
      .group(ArgGroup("Identifier").members({"name", "session_id", "path"}).multiple(false))
      .arg(Arg("name").long_name("name").short_name('n').help("Name of the session"))
      .arg(Arg("session_id").long_name("session-id").hidden_alias("id").help("Session id"))
      .arg(Arg("path").long_name("path").path().help("Path of a session file"));
}

inline Command example_tree() {
  Command session = with_identifier(Command("session")
                                        .about("Start or resume sessions")
                                        .alias("s")
                                        .group(ArgGroup("Session")));
  // The chain consumes `session`, so the result has to be assigned back before the variable is
  // used again. --fork depends on the id "resume", which is declared on this same command.
  session =
      std::move(session)
          .arg(Arg("resume").long_name("resume").short_name('r').flag().help("Resume a session"))
          .arg(Arg("fork").long_name("fork").flag().requires_arg("resume").help("Fork a session"))
          .subcommand(Command("list")
                          .about("List sessions")
                          .arg(Arg("format").long_name("format").short_name('f').default_value(
                              "text").help("Output format"))
                          .arg(Arg("working_dir")
                                   .long_name("working_dir")
                                   .short_name('w')
                                   .hidden_short_alias('p')
                                   .path()
                                   .help("Filter by directory"))
                          .arg(Arg("limit").long_name("limit").short_name('l').unsigned_integer()
                                   .help("Limit the number of results")))
          .subcommand(Command("rename")
                          .about("Rename a session")
                          .arg(Arg("new_name").long_name("new-name").required().help("New name")));

  // with_identifier wraps a command that already has two arguments, so the identifier options are
  // added after --instructions and --text. The conflict between those two is declared on
  // "instructions" alone.
  Command run = with_identifier(
      Command("run")
          .about("Run one task")
          .arg(Arg("instructions").long_name("instructions").short_name('i').value_name("FILE")
                   .conflicts_with("input_text").help("Instruction file"))
          .arg(Arg("input_text").long_name("text").short_name('t').value_name("TEXT")
                   .help("Input text")));
  // The bounds of max_turns are the full range of a 32-bit unsigned integer; the upper one is
  // written as long long because 4294967295 does not fit a 32-bit int. `verbose` has just a short
  // name and is a repeatable flag. `no_session` names its conflicts by id, and one of them,
  // "name", comes from with_identifier.
  run = std::move(run)
            .arg(Arg("builtins").long_name("with-builtin").value_name("NAME").repeatable()
                     .value_delimiter(',').help("Built-in extensions"))
            .arg(Arg("max_turns").long_name("max-turns").value_name("NUMBER")
                     .parser(ranged_parser<std::uint32_t>("u32", 0, 4294967295LL))
                     .help("Maximum number of turns"))
            .arg(Arg("output_format").long_name("output-format").value_name("FORMAT")
                     .one_of(ValueSet().value("text").value("json").value("stream-json"))
                     .default_value("text").help("Output format"))
            .arg(Arg("quiet").long_name("quiet").short_name('q').flag().help("Quiet mode"))
            .arg(Arg("verbose").short_name('v').flag().repeatable().help("More output"))
            .arg(Arg("resume").long_name("resume").short_name('r').flag().help("Resume"))
            .arg(Arg("no_session").long_name("no-session").flag()
                     .conflicts_with("resume").conflicts_with("name").help("No session file"))
            .arg(Arg("scheduled_job_id").long_name("scheduled-job-id").value_name("ID").hidden()
                     .help("Internal job id"));

  // Two levels here share names with commands elsewhere in the tree: `term run` takes prompt
  // words, while the top-level `run` takes options. The shell argument goes through a set parser
  // that yields a Shell, so typing "pwsh" selects index 4 and gives Shell::Powershell.
  Command term =
      Command("term")
          .about("Terminal sessions")
          .long_about("Sessions tied to a terminal.\nEach terminal keeps its own session.")
          .subcommand_required()
          .subcommand(Command("init")
                          .about("Print the shell set-up")
                          .arg(Arg("shell")
                                   .parser(ValueParser::of_set(
                                       "Shell", shell_set(),
                                       [](std::size_t i) { return static_cast<Shell>(i); }))
                                   .required()
                                   .help("Shell type"))
                          .arg(Arg("default").long_name("default").flag()
                                   .help("Be the default handler")
                                   .long_help("When on, unknown commands go to the agent.\n\n"
                                              "Supported for zsh and bash.")))
          .subcommand(Command("log")
                          .about("Log a shell command")
                          .hidden()
                          .arg(Arg("command").required().help("The command")))
          .subcommand(Command("run")
                          .about("Run a prompt")
                          .arg(Arg("prompt").one_or_more().required().help("The prompt words")));

  // `search` mixes an optional positional query with options of several value types. Its limit has
  // the default "10", unlike the limit of `session list`, which has none.
  Command local =
      Command("local-models")
          .about("Manage local models")
          .alias("lm")
          .subcommand_required()
          .subcommand(Command("search")
                          .about("Search models")
                          .arg(Arg("query").help("Search query"))
                          .arg(Arg("limit").long_name("limit").short_name('l').unsigned_integer()
                                   .default_value("10").help("Maximum number of results"))
                          .arg(Arg("ram_gb").long_name("ram-gb").decimal().help("Memory in GB"))
                          .arg(Arg("json").long_name("json").flag().help("Print JSON")))
          .subcommand(Command("download").about("Download a model").arg(
              Arg("spec").required().help("Model spec")))
          .subcommand(Command("list").about("List models"));

  // `files` is both one_or_more and repeatable, so `--files a b --files c` exercises several
  // values in one occurrence together with several occurrences.
  Command review =
      Command("review")
          .about("Review the current diff")
          .arg(Arg("range").help("Diff range"))
          .arg(Arg("files").long_name("files").short_name('f').value_name("FILE").one_or_more()
                   .repeatable().help("Files to review"))
          .arg(Arg("severity").long_name("severity").value_name("LEVEL").default_value("medium")
                   .help("Minimum severity"))
          .arg(Arg("dry_run").long_name("dry-run").flag().help("Print instead of running"));

  // The larger subcommands are moved in, so the locals must not be used after this statement.
  // `completion` takes its shell from shell_set through one_of, without the conversion to Shell
  // that `term init` asks for.
  return Command("example")
      .about("Example agent")
      .group(ArgGroup("Cli"))
      .subcommand(Command("configure").about("Configure settings"))
      .subcommand(std::move(session))
      .subcommand(std::move(run))
      .subcommand(Command("skills")
                      .about("Skill utilities")
                      .subcommand_required()
                      .subcommand(Command("list").about("List skills")))
      .subcommand(Command("schedule")
                      .about("Manage scheduled jobs")
                      .alias("sched")
                      .subcommand_required()
                      .subcommand(Command("list").about("List jobs")))
      .subcommand(std::move(term))
      .subcommand(std::move(local))
      .subcommand(Command("completion").about("Generate a completion script").arg(
          Arg("shell").one_of(shell_set()).required()))
      .subcommand(std::move(review))
      .subcommand(Command("mcp-probe")
                      .about("Inspect a tool server")
                      .hidden()
                      .arg(Arg("extension").required().help("Server command")))
      .display_name("")
      .version("1.34.0");
}

// Puts "example" first, in the place argv[0] has in a real call. words({"run", "-t", "hi"}) gives
// example, run, -t, hi, and an empty list gives just the program name.
inline std::vector<std::string> words(std::initializer_list<const char*> list) {
  std::vector<std::string> out{"example"};
  for (const char* w : list) out.emplace_back(w);
  return out;
}

}  // namespace zelvo_cli::args::testing
