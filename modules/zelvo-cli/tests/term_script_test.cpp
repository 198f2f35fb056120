// The snippet `zelvo term init` prints, as text for every shell and flag combination, and as the
// real bash, zsh and fish run it: the at-commands call `<program> term run`, the history hook
// records command lines through `<program> term log` and skips the program's own, and the
// command-not-found handler hands the failed command to the agent. A fake program records every
// call it gets.

#include "zelvo-cli/commands/term_script.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace zelvo_cli {
namespace {

namespace fs = std::filesystem;

// ---- The fixed pieces, as the shells' snippets are defined ------------------------------------

struct Pieces {
  // Holds up to four placeholders: {session_id}, {zelvo_bin}, {history_hook} and
  // {command_not_found_handler}. The fish and PowerShell templates lack the last one, matching
  // their empty handler.
  std::string template_text;
  // Starts with a line break, because the templates put {history_hook} straight after their last
  // definition; with history off, nothing remains in its place.
  std::string history_hook;
  std::string handler;  // empty: none
};

// Shared by bash and zsh. The program stands unquoted inside the alias text, which the shell reads
// twice: once when the alias is defined and again when it is used.
const std::string kPosixTemplate =
    "export AGENT_SESSION_ID=\"{session_id}\"\nalias @zelvo='{zelvo_bin} term run'\n"
    "alias @z='{zelvo_bin} term run'{history_hook}{command_not_found_handler}";
// The first guard has no end marker, so a line starting `zelvo terminal` is skipped as well; the
// second needs the end or whitespace after the name, so `@zed` is still logged. The log call goes
// to the background inside a subshell, so the user's command does not wait for it and the shell's
// own job list stays clear.
const std::string kPreexecFunction =
    "\nzelvo_preexec() {\n    [[ \"$1\" =~ ^zelvo\\ term ]] && return\n"
    "    [[ \"$1\" =~ ^(@zelvo|@z)($|[[:space:]]) ]] && return\n"
    "    ('{zelvo_bin}' term log \"$1\" &) 2>/dev/null\n}\n";

// The expected texts are written out here apart from the renderer, so a change to a snippet has to
// be made in both places before the comparison passes again.
Pieces pieces_of(TermShell shell) {
  switch (shell) {
    case TermShell::Bash:
      // The trap body is in single quotes, so $BASH_COMMAND is expanded each time the trap fires,
      // not when it is set. The zelvo_preexec_installed variable makes a second evaluation leave
      // the trap alone. The handler returns 0, so a command that was handed over counts as
      // successful.
      return {kPosixTemplate,
              kPreexecFunction +
                  "\nif [[ -z \"$zelvo_preexec_installed\" ]]; then\n    zelvo_preexec_installed=1\n"
                  "    trap 'zelvo_preexec \"$BASH_COMMAND\"' DEBUG\nfi",
              "\n\ncommand_not_found_handle() {\n    echo \"🐙 Command '$1' not found. Asking Pelloran...\"\n"
              "    '{zelvo_bin}' term run \"$@\"\n    return 0\n}"};
    case TermShell::Zsh:
      // No installed marker is needed as in bash, since add-zsh-hook does not add a function that
      // is already registered. The handler's name ends in `handler` here and in `handle` for bash;
      // each shell looks up only its own spelling.
      return {kPosixTemplate, kPreexecFunction + "\nautoload -Uz add-zsh-hook\nadd-zsh-hook preexec zelvo_preexec",
              "\n\ncommand_not_found_handler() {\n    echo \"🐙 Command '$1' not found. Asking Pelloran...\"\n"
              "    '{zelvo_bin}' term run \"$@\"\n    return 0\n}"};
    case TermShell::Fish:
      // The id is set with -gx, global and exported, so that the program inherits it. The hook is
      // bound to the fish_preexec event, whose first argument is the command line.
      return {
          "set -gx AGENT_SESSION_ID \"{session_id}\"\nfunction @zelvo; {zelvo_bin} term run $argv; end\n"
          "function @z; {zelvo_bin} term run $argv; end{history_hook}",
          "\nfunction zelvo_preexec --on-event fish_preexec\n"
          "    string match -q -r '^zelvo term' -- $argv[1]; and return\n"
          "    string match -q -r '^(@zelvo|@z)($|\\s)' -- $argv[1]; and return\n"
          "    {zelvo_bin} term log \"$argv[1]\" 2>/dev/null &\nend",
          ""};
    case TermShell::Nu:
      // The template has a line break between its two last placeholders, which stays even when
      // both are empty. The marker is kept in $env so that a second evaluation does not append the
      // closure again. Here `zelvo term` must be followed by whitespace or the end, so `zelvo
      // terminal` is logged, unlike in bash. The handler passes the whole line as one argument,
      // where the bash and zsh handlers pass separate words.
      return {
          "$env.AGENT_SESSION_ID = \"{session_id}\"\n"
          "def --wrapped @zelvo [...args] { run-external \"{zelvo_bin}\" \"term\" \"run\" ...$args }\n"
          "def --wrapped @z [...args] { run-external \"{zelvo_bin}\" \"term\" \"run\" ...$args }"
          "{history_hook}\n{command_not_found_handler}",
          "\nif (($env | get -o ZELVO_NU_PREEXEC_INSTALLED | default false) != true) {\n"
          "    $env.ZELVO_NU_PREEXEC_INSTALLED = true\n"
          "    $env.config.hooks.pre_execution = (\n"
          "        $env.config.hooks.pre_execution\n"
          "        | append {||\n"
          "            let line = (commandline | str trim)\n"
          "            if ($line | is-empty) {\n                return\n            }\n"
          "            if ($line =~ '^zelvo term(\\s|$)') {\n                return\n            }\n"
          "            if ($line =~ '^(@zelvo|@z)(\\s|$)') {\n                return\n            }\n"
          "            job spawn { run-external \"{zelvo_bin}\" \"term\" \"log\" $line | complete | ignore } | "
          "ignore\n        }\n    )\n}",
          "\n$env.config.hooks.command_not_found = {|command_name|\n"
          "    let prompt = (try { commandline | str trim } catch { $command_name })\n"
          "    print $\"🐙 Command '($command_name)' not found. Asking Pelloran...\"\n"
          "    run-external \"{zelvo_bin}\" \"term\" \"run\" $prompt | complete | ignore\n    null\n}"};
    case TermShell::Powershell:
      // The hook takes over the Enter key, so it has to end with AcceptLine, or the line would
      // never be submitted. The job runs outside the current session, and $using:line carries the
      // text into it.
      return {
          "$env:AGENT_SESSION_ID = \"{session_id}\"\nfunction @zelvo { & '{zelvo_bin}' term run @args }\n"
          "function @z { & '{zelvo_bin}' term run @args }{history_hook}",
          "\nSet-PSReadLineKeyHandler -Chord Enter -ScriptBlock {\n    $line = $null\n"
          "    [Microsoft.PowerShell.PSConsoleReadLine]::GetBufferState([ref]$line, [ref]$null)\n"
          "    if ($line -notmatch '^zelvo term' -and $line -notmatch '^(@zelvo|@z)($|\\s)') {\n"
          "        Start-Job -ScriptBlock { & '{zelvo_bin}' term log $using:line } | Out-Null\n    }\n"
          "    [Microsoft.PowerShell.PSConsoleReadLine]::AcceptLine()\n}",
          ""};
  }
  // Reached only for a value that is none of the five shells; the empty pieces then make the
  // expected script empty too.
  return {};
}

// The search resumes behind the inserted text, so `to` may contain `from`: replacing ' by '\'' in
// `it's` matches at 2 and goes on at 6. `from` must not be empty, as an empty match would never
// run out.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The script by plain substitution of the pieces, in the order hook, handler, id, program.
std::string expected_script(TermShell shell, const std::string& id, const std::string& bin, bool handler,
                            bool history) {
  // Only fit for plain values. The passes run one after another and nothing is quoted, so an id
  // containing {zelvo_bin} would be filled in again by the last pass.
  const Pieces p = pieces_of(shell);
  const std::string hook = history ? replace_all(p.history_hook, "{zelvo_bin}", bin) : "";
  const std::string not_found = handler && !p.handler.empty() ? replace_all(p.handler, "{zelvo_bin}", bin) : "";
  std::string text = replace_all(p.template_text, "{history_hook}", hook);
  text = replace_all(text, "{command_not_found_handler}", not_found);
  text = replace_all(text, "{session_id}", id);
  return replace_all(text, "{zelvo_bin}", bin);
}

// The loops over flag combinations take their shells from here, so a new shell needs an entry as
// well as its pieces.
constexpr TermShell kShells[] = {TermShell::Bash, TermShell::Zsh, TermShell::Fish, TermShell::Nu,
                                 TermShell::Powershell};

// A final line break adds no empty line: "a\nb\n" gives two lines, and empty text gives none. Line
// breaks are dropped, so checks on the end of a script have to use the text itself.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Five shells with two flags each make twenty scripts, compared as whole texts so that stray line
// breaks count too.
TEST(TermScriptTest, EveryShellAndFlagCombinationGivesItsFixedText) {
  const std::string id = "20250921_4";
  const std::string bin = "/usr/local/bin/zelvo";
  for (TermShell shell : kShells) {
    for (bool handler : {false, true}) {
      for (bool history : {false, true}) {
        EXPECT_EQ(render_term_init_script(shell, id, bin, handler, history),
                  expected_script(shell, id, bin, handler, history))
            << "shell " << static_cast<int>(shell) << " handler " << handler << " history " << history;
      }
    }
  }
  // The bash template is 147 characters before its placeholders are filled.
  EXPECT_EQ(kPosixTemplate.size(), 147u);
  // Written out in full, so it depends neither on the pieces nor on the substitution above. It
  // also shows that a plain program name goes in without added quotes and that the text has no
  // final line break.
  EXPECT_EQ(render_term_init_script(TermShell::Bash, "S", "B", false, false),
            "export AGENT_SESSION_ID=\"S\"\nalias @zelvo='B term run'\nalias @z='B term run'");
}

TEST(TermScriptTest, FlagsOnlyAddTheirPiecesWhereTheShellHasThem) {
  const std::string id = "20250921_4";
  const std::string bin = "/opt/zelvo/bin/zelvo";
  // These two shells have no handler piece, so asking for one must not change a single character.
  for (TermShell shell : {TermShell::Fish, TermShell::Powershell}) {
    for (bool history : {false, true}) {
      EXPECT_EQ(render_term_init_script(shell, id, bin, true, history),
                render_term_init_script(shell, id, bin, false, history));
    }
  }
  for (TermShell shell : kShells) {
    for (bool handler : {false, true}) {
      // nu passes each argument as a string of its own, so the call reads differently there.
      const std::string log_call = shell == TermShell::Nu ? "\"term\" \"log\"" : "term log";
      const auto text = render_term_init_script(shell, id, bin, handler, false);
      // Checked with the handler on as well, since the handler may only add a `term run` call.
      EXPECT_EQ(text.find(log_call), std::string::npos) << text;
      EXPECT_NE(render_term_init_script(shell, id, bin, handler, true).find(log_call), std::string::npos);
    }
  }
  // nu's template ends in the handler's line: without the handler, the text ends in a line break.
  EXPECT_TRUE(render_term_init_script(TermShell::Nu, id, bin, false, true).ends_with("}\n"));
  EXPECT_TRUE(render_term_init_script(TermShell::Nu, id, bin, false, false).ends_with("...$args }\n"));

  // The first three lines are the export and the two aliases, which both shells take from the same
  // template; the differences start in the hook and the handler. The size checks keep begin() + 3
  // within the vectors.
  const auto bash = lines_of(render_term_init_script(TermShell::Bash, id, bin, true, true));
  const auto zsh = lines_of(render_term_init_script(TermShell::Zsh, id, bin, true, true));
  ASSERT_GE(bash.size(), 3u);
  ASSERT_GE(zsh.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(bash.begin(), bash.begin() + 3),
            std::vector<std::string>(zsh.begin(), zsh.begin() + 3));
  // Compares whole lines, indentation included, so a match inside a longer line does not count.
  const auto has = [](const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has(bash, "    trap 'zelvo_preexec \"$BASH_COMMAND\"' DEBUG"));
  EXPECT_TRUE(has(bash, "command_not_found_handle() {"));
  EXPECT_FALSE(has(bash, "add-zsh-hook preexec zelvo_preexec"));
  EXPECT_TRUE(has(zsh, "add-zsh-hook preexec zelvo_preexec"));
  EXPECT_TRUE(has(zsh, "command_not_found_handler() {"));
  EXPECT_FALSE(has(zsh, "command_not_found_handle() {"));
}

TEST(TermScriptTest, ValuesThatLookLikePlaceholdersAreInsertedOnce) {
  // Each value contains the other's placeholder. Filling in the id first and the program second,
  // as expected_script does, would turn the id into /bin/{session_id}; the expected text is
  // therefore written out here.
  const auto text = render_term_init_script(TermShell::Nu, "{zelvo_bin}", "/bin/{session_id}", false, false);
  EXPECT_EQ(text.find("$env.AGENT_SESSION_ID = \"{zelvo_bin}\"\n"), 0u) << text;
  EXPECT_NE(text.find("run-external \"/bin/{session_id}\" \"term\" \"run\""), std::string::npos) << text;
}

struct QuotingCase {
  TermShell shell;
  std::string id;
  std::string bin;
  std::vector<std::string> expected_lines;  // the first lines of the script
};

// Where a value would change what the shell reads, it is quoted by that shell's rules.
TEST(TermScriptTest, ValuesTheShellWouldMisreadAreQuotedForTheirPlace) {
  // One path with spaces, a single quote and double quotes, so each shell's way of quoting has
  // something to act on.
  const std::string bin = "/opt/my tools/it's \"q\"/zelvo";
  // In bash the id leaves the template's double quotes, stands in single quotes and enters double
  // quotes again. The alias needs two layers: reading the definition yields '/opt/my tools/it'\''s
  // "q"/zelvo' term run, and using the alias reads that once more as a single path. Fish puts a
  // backslash before " and $, nu before " and the backslash itself, and PowerShell a backtick
  // before ", $ and the backtick, while doubling the ' in the path.
  const std::vector<QuotingCase> cases{
      {TermShell::Bash,
       "a\"b$c",
       bin,
       {"export AGENT_SESSION_ID=\"\"'a\"b$c'\"\"",
        "alias @zelvo=''\\''/opt/my tools/it'\\''\\'\\'''\\''s \"q\"/zelvo'\\'' term run'"}},
      {TermShell::Fish,
       "a\"b$c",
       bin,
       {"set -gx AGENT_SESSION_ID \"a\\\"b\\$c\"",
        "function @zelvo; '/opt/my tools/it\\'s \"q\"/zelvo' term run $argv; end"}},
      {TermShell::Nu,
       "a\"b\\c",
       bin,
       {"$env.AGENT_SESSION_ID = \"a\\\"b\\\\c\"",
        "def --wrapped @zelvo [...args] { run-external \"/opt/my tools/it's \\\"q\\\"/zelvo\" \"term\" \"run\" "
        "...$args }"}},
      {TermShell::Powershell,
       "a\"b$c`",
       bin,
       {"$env:AGENT_SESSION_ID = \"a`\"b`$c``\"",
        "function @zelvo { & '/opt/my tools/it''s \"q\"/zelvo' term run @args }"}},
  };
  for (const auto& c : cases) {
    const auto lines = lines_of(render_term_init_script(c.shell, c.id, c.bin, false, false));
    // Stops the test before lines[i] could reach past the end of a script that is too short.
    ASSERT_GE(lines.size(), c.expected_lines.size());
    for (std::size_t i = 0; i < c.expected_lines.size(); ++i)
      EXPECT_EQ(lines[i], c.expected_lines[i]) << "shell " << static_cast<int>(c.shell);
  }
  // The hook is read once, not twice like an alias, so one layer is enough and `it's` becomes
  // it'\''s.
  const auto hook = render_term_init_script(TermShell::Bash, "x", bin, false, true);
  EXPECT_NE(hook.find("    ('/opt/my tools/it'\\''s \"q\"/zelvo' term log \"$1\" &) 2>/dev/null\n"), std::string::npos)
      << hook;
}

// ---- In the real shells ----------------------------------------------------------------------

struct ShellRun {
  // Stays -1 when the command could not be started or did not exit normally, which differs from
  // any exit code.
  int status = -1;
  std::string output;
};

ShellRun run_command(const std::string& command) {
  ShellRun result;
  // The added redirection applies to the last command of the line, so after `cd ... &&` it covers
  // the shell under test, and both streams arrive in one output.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  // Reads until the pipe has no writer left, so a background child that inherited standard output
  // also holds up the end of this loop. The output is drained before pclose, as a full pipe would
  // block the command.
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The name goes into the command line unquoted, so pass plain program names only.
bool installed(const std::string& program) { return run_command("command -v " + program + " >/dev/null").status == 0; }

// Single-quoted for /bin/sh.
std::string sh_quote(const std::string& text) { return "'" + replace_all(text, "'", "'\\''") + "'"; }

// A directory with a fake program that appends one line per call to `calls.log`: the
// AGENT_SESSION_ID it saw, "|", and each argument in brackets.
class FakeProgram {
 public:
  // The name may contain a slash, as in the odd place below, so all missing levels are created.
  explicit FakeProgram(const std::string& directory_name) {
    fs::create_directories(dir_.path() / directory_name);
    program_ = dir_.path() / directory_name / "zelvo";
    // The line is put together first and appended by a single printf, which keeps calls that
    // overlap from mixing their arguments. With the id 20250921_4, `@zelvo hello world` leaves
    // 20250921_4|[term][run][hello][world]. The brackets show where one argument ends, so a badly
    // split one is noticed.
    dir_.write(program_.lexically_relative(dir_.path()),
               "#!/bin/sh\n"
               "line=\"$AGENT_SESSION_ID|\"\n"
               "for a in \"$@\"; do line=\"$line[$a]\"; done\n"
               "printf '%s\\n' \"$line\" >> \"$ZELVO_TERM_CALLS\"\n");
    // The shells start the file directly by its path, which needs the execute bit.
    fs::permissions(program_, fs::perms::owner_all);
  }

  std::string program() const { return program_.string(); }
  fs::path calls_file() const { return dir_.path() / "calls.log"; }
  // Files go into the directory that run() changes to, so sessions can name them as ./init.sh.
  fs::path write(const std::string& name, const std::string& text) const { return dir_.write(name, text); }

  // The calls recorded once at least `count` are there (background calls finish on their own
  // time), with a short grace for any further ones.
  std::vector<std::string> calls(std::size_t count) const {
    // If calls are missing, the wait ends after 20 seconds and returns what is there, so the
    // caller's check fails instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lines_of(zelvo_testing::read_file(calls_file())).size() < count &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Without this pause an unwanted extra call could arrive just after the count was reached and
    // go unnoticed by the exact comparisons.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto lines = lines_of(zelvo_testing::read_file(calls_file()));
    // Background calls finish in no fixed order, so the order of the session is lost on purpose;
    // compare with sorted().
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Runs `shell_command` in the directory, with the calls file set.
  ShellRun run(const std::string& shell_command) const {
    // The assignment in front of the command puts the variable in that command's environment only,
    // from where the fake program inherits it. `shell_command` must therefore begin with the shell
    // to run.
    return run_command("cd " + sh_quote(dir_.path().string()) +
                       " && ZELVO_TERM_CALLS=" + sh_quote(calls_file().string()) + " " + shell_command);
  }

 private:
  zelvo_testing::TempDir dir_;
  fs::path program_;
};

// Applies the same order as calls(), so expected lines can be listed in any order.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Program paths and session ids that are ordinary, and ones full of what shells treat specially.
struct Place {
  // Only labels failures, through SCOPED_TRACE.
  const char* name;
  std::string directory;
  std::string session_id;
};

// A quoting mistake in the odd place shows in two ways: the program is not found under its path,
// or the recorded id differs, for instance because $x was expanded.
const std::vector<Place> kPlaces{
    {"plain", "bin", "20250921_4"},
    {"odd", "my tools/it's \"odd\" $HOME !x \\ dir", "id'1 \"$x\" !y"},
};

TEST(TermScriptShellTest, BashRunsTheAtCommandsTheHookAndTheHandler) {
  if (!installed("bash")) GTEST_SKIP() << "bash is not installed";
  for (const auto& place : kPlaces) {
    SCOPED_TRACE(place.name);
    FakeProgram fake(place.directory);
    fake.write("init.sh",
               render_term_init_script(TermShell::Bash, place.session_id, fake.program(), true, true) + "\n");
    // Bash expands aliases in a script only with expand_aliases on. The empty zelvo function lets
    // `zelvo term info` succeed without a real program on the PATH, so that line tests the hook's
    // guard and not the handler.
    fake.write("session.sh",
               "shopt -s expand_aliases\n"
               "source ./init.sh\n"
               "@zelvo hello world\n"
               "@z one more\n"
               "true logged line\n"
               "zelvo() { :; }\n"
               "zelvo term info\n"
               "nosuchcommand_x a b\n");
    const auto run = fake.run("bash --norc --noprofile session.sh </dev/null");
    // The last command of the session does not exist, so status 0 also proves that the handler's
    // `return 0` took effect.
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("🐙 Command 'nosuchcommand_x' not found. Asking Pelloran..."), std::string::npos)
        << run.output;
    const std::string id = place.session_id + "|";
    // bash's DEBUG trap sees the at-commands after alias expansion, as the program's own path, so
    // it records those lines too; the lines checked here are the ones the snippet is for.
    const auto calls = fake.calls(7);
    const auto has = [&](const std::string& line) {
      return std::find(calls.begin(), calls.end(), line) != calls.end();
    };
    EXPECT_TRUE(has(id + "[term][run][hello][world]"));
    EXPECT_TRUE(has(id + "[term][run][one][more]"));
    EXPECT_TRUE(has(id + "[term][log][true logged line]"));
    EXPECT_TRUE(has(id + "[term][run][nosuchcommand_x][a][b]"));
    EXPECT_TRUE(has(id + "[term][log][nosuchcommand_x a b]"));
    // The expanded at-commands are logged with the program's path in front, so only a logged
    // `zelvo term info` would match here.
    for (const auto& call : calls) EXPECT_EQ(call.find("[term][log][zelvo term"), std::string::npos) << call;

    // Evaluating the snippet twice installs one hook.
    fake.write("twice.sh", "source ./init.sh\nsource ./init.sh\ntrue once\n");
    // The lines of the first session would otherwise satisfy the wait below at once.
    std::filesystem::remove(fake.calls_file());
    const auto twice = fake.run("bash --norc --noprofile twice.sh </dev/null");
    EXPECT_EQ(twice.status, 0) << twice.output;
    // The second `source` line is logged too, because the trap is already set by then; with `true
    // once` that makes two.
    const auto again = fake.calls(2);
    EXPECT_EQ(std::count(again.begin(), again.end(), id + "[term][log][true once]"), 1) << again.size();
  }
}

TEST(TermScriptShellTest, ZshRunsTheAtCommandsTheHookAndTheHandler) {
  if (!installed("zsh")) GTEST_SKIP() << "zsh is not installed";
  for (const auto& place : kPlaces) {
    SCOPED_TRACE(place.name);
    FakeProgram fake(place.directory);
    fake.write("init.zsh",
               render_term_init_script(TermShell::Zsh, place.session_id, fake.program(), true, true) + "\n");
    // An interactive zsh runs its preexec hooks for every line it reads.
    fake.write("session.zsh",
               "source ./init.zsh\n"
               "@zelvo hello world\n"
               "@z one more\n"
               "true logged line\n"
               "zelvo() { :; }\n"
               "zelvo term info\n"
               "nosuchcommand_x a b\n");
    // The options -f and -i skip the user's startup files and make zsh interactive although it
    // reads from a file.
    const auto run = fake.run("zsh -f -i < session.zsh");
    EXPECT_NE(run.output.find("🐙 Command 'nosuchcommand_x' not found. Asking Pelloran..."), std::string::npos)
        << run.output;
    const std::string id = place.session_id + "|";
    // An exact list is possible because preexec gets the line as typed: the at-commands are still
    // recognised and skipped, unlike in bash. The function definition is a line like any other and
    // is logged. The `source` line is missing, as the hook was not yet installed when it started.
    EXPECT_EQ(fake.calls(6), sorted({
                                 id + "[term][run][hello][world]",
                                 id + "[term][run][one][more]",
                                 id + "[term][log][true logged line]",
                                 id + "[term][log][zelvo() { :; }]",
                                 id + "[term][log][nosuchcommand_x a b]",
                                 id + "[term][run][nosuchcommand_x][a][b]",
                             }));
  }
}

TEST(TermScriptShellTest, FishRunsTheAtCommandsAndTheHook) {
  if (!installed("fish")) GTEST_SKIP() << "fish is not installed";
  for (const auto& place : kPlaces) {
    SCOPED_TRACE(place.name);
    FakeProgram fake(place.directory);
    fake.write("init.fish",
               render_term_init_script(TermShell::Fish, place.session_id, fake.program(), true, true) + "\n");
    // fish sends fish_preexec only from its line editor; a script sends the event itself.
    fake.write("session.fish",
               "source ./init.fish\n"
               "@zelvo hello world\n"
               "@z one more\n"
               "emit fish_preexec 'true logged line'\n"
               "emit fish_preexec 'zelvo term info'\n"
               "emit fish_preexec '@zelvo hello world'\n"
               "emit fish_preexec '@z one more'\n"
               "emit fish_preexec '@zed is another command'\n");
    // Without --no-config, the user's own fish setup could add functions or event handlers to the
    // session.
    const auto run = fake.run("fish --no-config session.fish </dev/null");
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string id = place.session_id + "|";
    // Two run calls come from the at-commands and two log calls from the five events. The guards
    // drop three events, while `@zed` passes because @z must be followed by whitespace or the end.
    EXPECT_EQ(fake.calls(4), sorted({
                                 id + "[term][run][hello][world]",
                                 id + "[term][run][one][more]",
                                 id + "[term][log][true logged line]",
                                 id + "[term][log][@zed is another command]",
                             }));
  }
}

}  // namespace
}  // namespace zelvo_cli
