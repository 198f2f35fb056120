/*
 * Checks generated completion scripts in two ways: by searching their text for expected pieces,
 * and by loading them into the real shells. Every script comes from one shared example command
 * tree. Where a shell is run, the script goes into a temporary file, the shell is started through
 * popen, and the exit status and captured output are judged. Shells that are not installed are
 * passed over, so a green run vouches only for the shells present on that machine, while the text
 * searches need no shell.
 */
#include "zelvo-cli/args/completion.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "zelvo-cli/args/tests/test_tree.hpp"

namespace zelvo_cli::args {
namespace {

namespace fs = std::filesystem;

// The static keeps one tree alive for the whole run, so the returned reference stays valid between
// tests.
const Command& tree() {
  static const Command root = testing::example_tree();
  return root;
}

// A status of -1 covers both a pipe that could not be opened and a shell that did not exit
// normally, so a check for 0 fails in either case.
struct ShellRun {
  int status = -1;
  std::string output;
};

// Runs a shell command line, standard error joined to standard output.
ShellRun run_command(const std::string& command) {
  ShellRun result;
  // The redirection comes last, so it applies to the final command of the line. In "command -v
  // bash >/dev/null 2>&1" both streams therefore end up in /dev/null.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  // The pipe is drained before pclose waits for the child; a child with much output would
  // otherwise block on a full pipe.
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = pclose(pipe);
  // pclose returns a wait status, not an exit code. A shell ended by a signal has no exit code and
  // is reported as -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool installed(const std::string& program) {
  // The name is put in unquoted, so it must be a plain word.
  return run_command("command -v " + program + " >/dev/null").status == 0;
}

// Owns a script on disk: the constructor writes it and the destructor removes it, so the object
// must outlive the shell runs that read it. Copying is deleted because the first of two owners to
// go would remove the file from under the other.
class ScriptFile {
public:
  explicit ScriptFile(const std::string& text) {
    std::random_device random;
    // The process id keeps parallel test processes apart, the random number several files of one
    // process.
    path_ = fs::temp_directory_path() /
            ("zelvo-completion-" + std::to_string(getpid()) + "-" + std::to_string(random()));
    // The unnamed stream closes at the end of this statement, so the text has reached the file
    // before a shell opens the path.
    std::ofstream(path_) << text;
  }
  ~ScriptFile() {
    // The overload with an error_code does not throw on a failed removal; an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;
  std::string path() const { return path_.string(); }

private:
  fs::path path_;
};

struct SyntaxCase {
  CompletionShell shell;
  const char* program;
  const char* check;  // the shell's own syntax check, with the file appended
};

TEST(CompletionTest, ScriptsPassTheShellsOwnSyntaxCheck) {
  // The path is appended directly to the check, which is why each one ends in a space.
  const SyntaxCase cases[] = {
      {CompletionShell::Bash, "bash", "bash -n "},
      {CompletionShell::Zsh, "zsh", "zsh -n "},
      {CompletionShell::Fish, "fish", "fish --no-execute "},
      {CompletionShell::Elvish, "elvish", "elvish -compileonly "},
      {CompletionShell::Nushell, "nu", "nu --ide-check 0 "},
  };
  int checked = 0;
  for (const auto& c : cases) {
    if (!installed(c.program)) continue;
    // The second name has a hyphen, which cannot be carried over unchanged everywhere: bash gets a
    // function named _my_zel_complete.
    for (const char* bin : {"example", "my-zel"}) {
      ScriptFile file(generate_completion(c.shell, tree(), bin));
      ShellRun result = run_command(c.check + file.path());
      EXPECT_EQ(result.status, 0) << c.program << ": " << result.output;
    }
    ++checked;
  }
  // Without this, a machine with none of these shells would report a pass although nothing was
  // checked.
  if (checked == 0) GTEST_SKIP() << "no shell with a syntax check is installed";
}

// Completes the words of a command line (the last is the one being typed) with the bash script.
std::vector<std::string> bash_complete(std::string_view bin, const std::vector<std::string>& line) {
  ScriptFile file(generate_completion(CompletionShell::Bash, tree(), bin));
  std::string words;
  // Quoting keeps an empty word as an element of COMP_WORDS. The words themselves must not contain
  // a single quote.
  for (const auto& word : line) words += " '" + word + "'";
  // This must arrive at the function name the script defines: "my-zel" becomes _my_zel_complete.
  std::string fn = "_" + std::string(bin) + "_complete";
  for (char& ch : fn) {
    if (ch == '-') ch = '_';
  }
  // Does by hand what bash does on Tab: loads the script, sets the words and the index of the one
  // being typed, calls the function and prints the candidates one per line. For {"example", "se"}
  // the index is 1. The line needs at least one word, or size() - 1 would wrap around.
  std::string script = "source '" + file.path() + "'; COMP_WORDS=(" + words +
                       "); COMP_CWORD=" + std::to_string(line.size() - 1) + "; " + fn +
                       "; printf '%s\\n' \"${COMPREPLY[@]}\"";
  ShellRun result = run_command("bash -c '" + [&] {
    std::string escaped;
    for (char ch : script) {
      if (ch == '\'') {
        // A single-quoted shell string cannot hold a quote, so each one closes the string, adds an
        // escaped quote and opens the string again.
        escaped += "'\\''";
      } else {
        escaped += ch;
      }
    }
    return escaped;
  }() + "'");
  EXPECT_EQ(result.status, 0) << result.output;
  std::vector<std::string> out;
  std::istringstream lines(result.output);
  for (std::string word; std::getline(lines, word);) {
    // With an empty COMPREPLY printf still prints one blank line, which would otherwise count as a
    // candidate.
    if (!word.empty()) out.push_back(word);
  }
  return out;
}

TEST(CompletionTest, BashCompletesSubcommandsOptionsAndValues) {
  if (!installed("bash")) GTEST_SKIP() << "bash is not installed";
  using V = std::vector<std::string>;
  struct Case {
    V line;
    V expected;
  };
  // Whole vectors are compared, so order and surplus candidates matter too. An empty last word
  // stands for Tab after a space. After "term init" it brings the values of the positional, while
  // "-" brings the options.
  const Case cases[] = {
      {{"example", "se"}, {"session"}},
      {{"example", "s", "l"}, {"list"}},  // through the alias
      {{"example", "session", ""}, {"list", "rename", "help"}},
      {{"example", "session", "--name", "list", ""}, {"list", "rename", "help"}},  // a value
      {{"example", "term", ""}, {"init", "run", "help"}},  // the hidden command is not offered
      {{"example", "run", "--output-format", ""}, {"text", "json", "stream-json"}},
      {{"example", "term", "init", ""}, {"bash", "zsh", "fish", "nu", "powershell"}},
      {{"example", "term", "init", "-"}, {"--default", "--help", "-h"}},
      {{"example", "session", "list", "--f"}, {"--format"}},
      {{"example", "--v"}, {"--version"}},
      {{"example", "session", "--v"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bash_complete("example", c.line), c.expected) << c.line.back();
  }
}

TEST(CompletionTest, BinaryNameIsTheCompletedCommandWord) {
  std::string bash = generate_completion(CompletionShell::Bash, tree(), "my-zel");
  // The function name has underscores, but the word registered for completion keeps its hyphen.
  EXPECT_NE(bash.find("complete -F _my_zel_complete -o bashdefault -o default 'my-zel'"),
            std::string::npos);
  // Just this check needs a shell, so the test is not skipped without bash.
  if (installed("bash")) {
    EXPECT_EQ(bash_complete("my-zel", {"my-zel", "revi"}), std::vector<std::string>{"review"});
  }
  // rfind with position 0 can match only at the very start, so the result 0 means the script
  // begins with this line.
  EXPECT_EQ(generate_completion(CompletionShell::Zsh, tree(), "my-zel").rfind("#compdef my-zel\n", 0),
            0u);
  EXPECT_NE(generate_completion(CompletionShell::Fish, tree(), "my-zel").find("complete -c 'my-zel'"),
            std::string::npos);
  EXPECT_NE(generate_completion(CompletionShell::Powershell, tree(), "my-zel")
                .find("-CommandName 'my-zel'"),
            std::string::npos);
  EXPECT_NE(generate_completion(CompletionShell::Elvish, tree(), "my-zel")
                .find("arg-completer['my-zel']"),
            std::string::npos);
  EXPECT_NE(generate_completion(CompletionShell::Nushell, tree(), "my-zel")
                .find("export extern \"my-zel session list\""),
            std::string::npos);
}

TEST(CompletionTest, FishCompletesSubcommandNames) {
  if (!installed("fish")) GTEST_SKIP() << "fish is not installed";
  ScriptFile file(generate_completion(CompletionShell::Fish, tree(), "example"));
  struct Case {
    const char* line;
    const char* expected;
    const char* absent;
  };
  // Unlike the bash cases, these look for a fragment of the output, so further candidates do not
  // fail them. The first one also covers the description that fish prints after a tab.
  const Case cases[] = {{"example se", "session\tStart or resume sessions", nullptr},
                        {"example term ", "init", "log"},
                        {"example sched ", "list", nullptr},
                        {"example run --output-format ", "stream-json", nullptr}};
  for (const auto& c : cases) {
    // The line sits in double quotes inside a single-quoted argument, so the cases must hold no
    // quotes of their own.
    ShellRun result = run_command("fish -c 'source " + file.path() + "; complete -C \"" + c.line + "\"'");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find(c.expected), std::string::npos) << c.line << ":\n"
                                                                  << result.output;
    if (c.absent) {
      EXPECT_EQ(result.output.find(c.absent), std::string::npos) << c.line << ":\n"
                                                                  << result.output;
    }
  }
}

TEST(CompletionTest, HiddenThingsAreNeverOffered) {
  for (CompletionShell shell : {CompletionShell::Bash, CompletionShell::Zsh, CompletionShell::Fish,
                                CompletionShell::Elvish, CompletionShell::Powershell,
                                CompletionShell::Nushell}) {
    std::string script = generate_completion(shell, tree(), "example");
    // Hidden names appear only where the script follows typed words, never as offers.
    EXPECT_EQ(script.find("Inspect a tool server"), std::string::npos);
    EXPECT_EQ(script.find("Internal job id"), std::string::npos);
    EXPECT_EQ(script.find("Log a shell command"), std::string::npos);
    // Guards the searches above, which an empty script would pass as well.
    EXPECT_NE(script.find("session"), std::string::npos);
  }
  // Nushell refuses undeclared words, so its module declares hidden things without describing
  // them.
  std::string nu = generate_completion(CompletionShell::Nushell, tree(), "example");
  EXPECT_NE(nu.find("export extern \"example mcp-probe\""), std::string::npos);
  EXPECT_NE(nu.find("    --scheduled-job-id: string\n"), std::string::npos);
  EXPECT_NE(nu.find("    --id: string\n"), std::string::npos);
  EXPECT_NE(nu.find("export extern \"example s list\""), std::string::npos);  // alias path
  // Positionals keep their arity in the Nushell signature: "..." takes the remaining words, and
  // "?" marks one that may be left out.
  EXPECT_NE(nu.find("...prompt: string"), std::string::npos);
  EXPECT_NE(nu.find("query?: string"), std::string::npos);
  EXPECT_NE(nu.find("[ \"bash\" \"zsh\" \"fish\" \"nu\" \"powershell\" ]"), std::string::npos);
  EXPECT_EQ(nu.find("pwsh"), std::string::npos);
}

}  // namespace
}  // namespace zelvo_cli::args
