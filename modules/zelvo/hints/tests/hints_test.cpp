/*
 * Checks the merging of hint files and the expansion of file references against real files in a
 * temporary tree. Tree points the configuration and .agents directories into that tree, so the
 * hint files of whoever runs the tests stay out of the results. hints_at takes the full path
 * through load_hints with ignore rules, while read calls read_hint_file directly with none and
 * checks the state it leaves behind. Expected texts are built with wrapped, and refusals are
 * checked by the unchanged text and in several cases by the captured log as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/hints/load_hints.hpp"

namespace zelvo::hints {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Also the fallback that context_file_names is expected to return, so the order matters here.
const std::vector<std::string> kDefaultNames{".zelvohints", "AGENTS.md"};
const std::vector<std::string> kDesktopNames{".plhints", ".zelvohints", "AGENTS.md"};

// A root for the configuration and .agents directories, and a project tree beside it.
struct Tree {
  zelvo_testing::TempDir dir;
  // Initialised after dir, whose path it uses; the declaration order of these two members must
  // stay.
  platform::ScopedEnv root{"ZELVO_PATH_ROOT", (dir.path() / "home").string()};
  fs::path config() const { return dir.path() / "home" / "config"; }
  fs::path agents() const { return dir.path() / "home" / ".agents"; }
  fs::path project() const { return dir.path() / "repo"; }
  // The given path must lie below the temporary directory, since it is made relative to it before
  // the write.
  fs::path write(const fs::path& at, std::string_view text) const { return dir.write(at.lexically_relative(dir.path()), text); }
  // An empty directory is enough, because find_git_root asks only whether the entry exists.
  void git_root(const fs::path& at) const { fs::create_directories(at / ".git"); }
};

// The rules are built anew on each call, so a .gitignore written between two calls takes effect.
std::string hints_at(const fs::path& working_dir, const std::vector<std::string>& names = kDefaultNames) {
  return load_hints(working_dir, names, build_hint_ignore_rules(working_dir));
}

// Passes a default-made rule set, so nothing counts as ignored here; tests of .gitignore have to
// use hints_at. Each call also checks that the visited set is empty again, whether the file was
// expanded or refused.
std::string read(const fs::path& file, const fs::path& boundary) {
  VisitedSet visited;
  auto text = read_hint_file(file, boundary, visited, HintIgnoreRules());
  EXPECT_TRUE(visited.empty());
  return text;
}

// Spells the marker lines out by hand, so a change of their format in the import code makes the
// tests fail. The text itself gets a line break on both sides, even when it is empty.
std::string wrapped(const std::string& reference, const std::string& text) {
  return "--- Content from " + reference + " ---\n" + text + "\n--- End of " + reference + " ---";
}

TEST(LoadHints, SectionsAndTheirSeparators) {
  Tree t;
  fs::create_directories(t.project());
  EXPECT_EQ(hints_at(t.project()), "");

  t.write(t.project() / "AGENTS.md", "project rule");
  EXPECT_EQ(hints_at(t.project()),
            "### Project Hints\nThese are hints for working on the project in this directory.\nproject rule");

  t.write(t.config() / ".zelvohints", "global one");
  t.write(t.agents() / "AGENTS.md", "agents file");
  t.write(t.config() / "AGENTS.md", "config agents");
  // The configuration directory's files come in the order of the names list and the .agents file
  // last, whatever order they were written in. The global section opens with a line break and is
  // parted from the project section by a blank line.
  EXPECT_EQ(hints_at(t.project()),
            "\n### Global Hints\nThese are my global zelvo hints.\nglobal one\nconfig agents\nagents file\n\n"
            "### Project Hints\nThese are hints for working on the project in this directory.\nproject rule");

  fs::remove(t.project() / "AGENTS.md");
  EXPECT_EQ(hints_at(t.project()),
            "\n### Global Hints\nThese are my global zelvo hints.\nglobal one\nconfig agents\nagents file");
  // An empty list reads nothing.
  EXPECT_EQ(hints_at(t.project(), {}), "");
}

TEST(LoadHints, TheDirectoriesFromTheGitRootDownAreReadOutermostFirst) {
  Tree t;
  const auto r = t.project();
  // Must never show up: without a repository no parent directory is read, and with one the walk
  // starts at its root. The first check relies on no ancestor of the temporary directory holding a
  // ".git" entry, as find_git_root climbs to the top.
  t.write(t.dir.path() / ".zelvohints", "above the repository");
  t.write(r / ".zelvohints", "r");
  t.write(r / "a" / ".zelvohints", "a");
  t.write(r / "a" / "b" / ".zelvohints", "b");
  const std::string head = "### Project Hints\nThese are hints for working on the project in this directory.\n";
  // Outside any repository only the working directory counts.
  EXPECT_EQ(hints_at(r / "a" / "b"), head + "b");
  // A .git file (a linked worktree) marks the root like a directory.
  t.write(r / ".git", "gitdir: /nowhere\n");
  // The file names a directory that does not exist, which makes no difference: the entry alone
  // marks the root.
  EXPECT_EQ(find_git_root(r / "a" / "b"), r);
  EXPECT_EQ(hints_at(r / "a" / "b"), head + "r\na\nb");
  EXPECT_EQ(hint_directories(r, r / "a" / "b"), (std::vector<fs::path>{r, r / "a", r / "a" / "b"}));
  EXPECT_EQ(hint_directories(std::nullopt, r / "a"), (std::vector<fs::path>{r / "a"}));
}

TEST(LoadHints, APreferredFilePassesOverTheLegacyOneInItsOwnDirectoryOnly) {
  Tree t;
  const auto p = t.project();
  t.git_root(p);
  t.write(p / ".plhints", "preferred");
  t.write(p / ".zelvohints", "legacy");
  // Stays in the result although the project has a preferred file, because each directory is
  // judged by its own files.
  t.write(t.config() / ".zelvohints", "global legacy");
  const std::string head = "### Project Hints\nThese are hints for working on the project in this directory.\n";
  const std::string global = "\n### Global Hints\nThese are my global zelvo hints.\nglobal legacy\n\n";
  EXPECT_EQ(hints_at(p, kDesktopNames), global + head + "preferred");
  // Without .plhints in the list the legacy file is always read.
  EXPECT_EQ(hints_at(p, kDefaultNames), global + head + "legacy");
  // A blank preferred file does not count: both are read, its white space as a text of its own.
  t.write(p / ".plhints", "  \n");
  EXPECT_FALSE(has_preferred_hints(p));
  // The blank text ends with its own line break and the joining adds a second, hence the two
  // before "legacy".
  EXPECT_EQ(hints_at(p, kDesktopNames), global + head + "  \n\nlegacy");
  // A preferred file in the configuration directory passes over only the global legacy file.
  t.write(t.config() / ".plhints", "global preferred");
  // An empty file gives an empty text, which load_hints drops, so unlike the blank one it leaves
  // no separator before "legacy".
  t.write(p / ".plhints", "");
  EXPECT_EQ(hints_at(p, kDesktopNames),
            "\n### Global Hints\nThese are my global zelvo hints.\nglobal preferred\n\n" + head + "legacy");
}

TEST(LoadHints, TheNamesComeFromTheConfigurationAsAListOfStrings) {
  zelvo_testing::TempDir dir;
  config::Config config(std::vector<fs::path>{dir.path() / "config.yaml"});
  {
    // Takes the variable away for this block, so that a value set where the tests run cannot
    // replace the default.
    platform::ScopedEnv unset("CONTEXT_FILE_NAMES", std::nullopt);
    EXPECT_EQ(context_file_names(config), kDefaultNames);
  }
  {
    platform::ScopedEnv names("CONTEXT_FILE_NAMES", R"([".plhints", "docs/HINTS.md"])");
    EXPECT_EQ(context_file_names(config), (std::vector<std::string>{".plhints", "docs/HINTS.md"}));
  }
  // A list with a number in it, a JSON string instead of an array, and text that is not JSON each
  // lead to the default names.
  for (const char* bad : {R"(["ok", 3])", R"("AGENTS.md")", "not json"}) {
    platform::ScopedEnv names("CONTEXT_FILE_NAMES", bad);
    EXPECT_EQ(context_file_names(config), kDefaultNames) << bad;
  }
}

TEST(FileReferences, AReferenceIsReplacedByTheFileBetweenMarkers) {
  Tree t;
  const auto p = t.project();
  t.git_root(p);
  t.write(p / "README.md", "readme text");
  t.write(p / "guide.md", "guide");
  t.write(p / "Notes", "capital");
  fs::create_directories(p / "src");
  struct Case {
    std::string line;
    std::string expected;
  };
  // The full stop after "guide.md" is not part of the reference and lands behind the end marker,
  // and an at sign inside a word starts no reference. The last case imports one file twice: the
  // visited set holds only the chain being expanded, so a repeat side by side is not a cycle.
  const Case cases[] = {
      {"Read @README.md first.", "Read " + wrapped("README.md", "readme text") + " first."},
      {"see @guide.md.", "see " + wrapped("guide.md", "guide") + "."},
      {"@guide.md at the start", wrapped("guide.md", "guide") + " at the start"},
      {"mail me@guide.md", "mail me@guide.md"},
      {"plain @notes word", "plain @notes word"},
      {"capital @Notes word", "capital " + wrapped("Notes", "capital") + " word"},
      {"a directory @src/ stays", "a directory @src/ stays"},
      {"missing @gone.md stays", "missing @gone.md stays"},
      {"two @guide.md @guide.md", "two " + wrapped("guide.md", "guide") + " " + wrapped("guide.md", "guide")},
  };
  for (const auto& c : cases) {
    t.write(p / "AGENTS.md", c.line);
    EXPECT_EQ(read(p / "AGENTS.md", p), c.expected) << c.line;
  }
}

TEST(FileReferences, UnsafeReferencesStayAsWrittenAndAreLogged) {
  Tree t;
  const auto p = t.project();
  t.git_root(p);
  // This file and outside.md really exist, so their references stay because they are refused, not
  // because nothing is found.
  t.write(p / ".git" / "config", "secret config");
  t.write(t.dir.path() / "outside.md", "outside");
  // The link itself lies inside the boundary; its target decides.
  fs::create_symlink(t.dir.path() / "outside.md", p / "link.md");
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::hints::import_files"));
  for (const std::string line : {"@/etc/passwd", "@../outside.md", "@.git/config", "@sub/.GIT/HEAD", "@link.md"}) {
    t.write(p / "AGENTS.md", "x " + line);
    EXPECT_EQ(read(p / "AGENTS.md", p), "x " + line);
  }
  const auto lines = log.lines();
  // One warning for each of the five references. "sub/.GIT/HEAD" is among them although it was
  // never created, so the ".git" check does not depend on the file being there.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Skipping unsafe file reference") != std::string::npos; }),
            5);

  // A project hint file that is a link to a file outside the root is skipped whole.
  fs::remove(p / "AGENTS.md");
  fs::create_symlink(t.dir.path() / "outside.md", p / "AGENTS.md");
  EXPECT_EQ(read(p / "AGENTS.md", p), "");
  EXPECT_THAT(log.lines().back(), HasSubstr("Skipping unsafe hint file"));
  EXPECT_THAT(log.lines().back(), HasSubstr("is outside the import boundary"));
}

TEST(FileReferences, GitMetadataOfALinkedWorktreeIsRefused) {
  Tree t;
  const auto p = t.project();
  const auto gitdir = p / "meta" / "worktrees" / "w";
  fs::create_directories(gitdir);
  fs::create_directories(p / "meta" / "common");
  // The path is relative to the directory of the .git file, and the one in commondir to the git
  // directory: "meta/worktrees/w" with "../../common" gives "meta/common". Neither has a component
  // named ".git", so the name check alone would let both through.
  t.write(p / ".git", "gitdir: meta/worktrees/w\n");
  t.write(gitdir / "commondir", "../../common\n");
  t.write(gitdir / "notes.md", "in the git directory");
  t.write(p / "meta" / "common" / "info.md", "in the common directory");
  t.write(p / "AGENTS.md", "@meta/worktrees/w/notes.md @meta/common/info.md");
  EXPECT_EQ(read(p / "AGENTS.md", p), "@meta/worktrees/w/notes.md @meta/common/info.md");
  // A directory that looks like git's own is refused wherever it is.
  t.write(p / "copy" / "HEAD", "ref: refs/heads/main\n");
  // HEAD, objects and refs together give the directory the look of a git directory; nothing in
  // .git points to it.
  fs::create_directories(p / "copy" / "objects");
  fs::create_directories(p / "copy" / "refs");
  t.write(p / "copy" / "description", "a copy");
  t.write(p / "AGENTS.md", "@copy/description");
  EXPECT_EQ(read(p / "AGENTS.md", p), "@copy/description");
}

TEST(FileReferences, NestingCyclesAndDepth) {
  Tree t;
  const auto p = t.project();
  t.git_root(p);
  t.write(p / "a.md", "A @b.md");
  t.write(p / "b.md", "B @c.md");
  t.write(p / "c.md", "C @d.md");
  t.write(p / "d.md", "D");
  t.write(p / "AGENTS.md", "@a.md");
  // a.md, b.md and c.md use up the three levels, so "@d.md" stays as written although the file
  // exists.
  EXPECT_EQ(read(p / "AGENTS.md", p),
            wrapped("a.md", "A " + wrapped("b.md", "B " + wrapped("c.md", "C @d.md"))));
  // Two files that import each other: the repeat in the chain stays as written.
  t.write(p / "x.md", "X @y.md");
  t.write(p / "y.md", "Y @x.md");
  t.write(p / "AGENTS.md", "@x.md");
  // When y.md is expanded, x.md is still in the chain, so only the inner "@x.md" is left alone.
  EXPECT_EQ(read(p / "AGENTS.md", p), wrapped("x.md", "X " + wrapped("y.md", "Y @x.md")));
}

TEST(FileReferences, TheBudgetOfReferencesAndBytes) {
  Tree t;
  const auto p = t.project();
  t.git_root(p);
  std::string line;
  // One file more than the 64 references allowed: f0 to f63 are imported and f64 is left over.
  for (int i = 0; i < 65; ++i) {
    t.write(p / ("f" + std::to_string(i) + ".md"), "t");
    line += "@f" + std::to_string(i) + ".md ";
  }
  t.write(p / "AGENTS.md", line);
  const auto text = read(p / "AGENTS.md", p);
  EXPECT_THAT(text, HasSubstr(wrapped("f63.md", "t")));
  EXPECT_THAT(text, HasSubstr(" @f64.md "));

  // A file that alone is over what is left stops every later reference too.
  t.write(p / "big.md", std::string(kMaxImportBytes, 'b'));
  // The file has exactly 1048576 bytes, and its marker lines would add 38 + 2 * 6 = 50, which
  // makes 1048626. The small f1.md would fit, but the budget already counts as exhausted.
  t.write(p / "AGENTS.md", "@big.md @f1.md");
  EXPECT_EQ(read(p / "AGENTS.md", p), "@big.md @f1.md");
}

TEST(FileReferences, SizeLimitsOfTheSearchAndOfTheHintFile) {
  Tree t;
  const auto p = t.project();
  t.git_root(p);
  t.write(p / "x.md", "X");
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::hints::import_files"));
  // "@x.md " takes 6 bytes, so the whole text has 131073, one more than is searched for
  // references. It is still returned, only unexpanded.
  const std::string over = "@x.md " + std::string(kMaxReferenceSearchBytes - 6 + 1, 'a');
  t.write(p / "AGENTS.md", over);
  EXPECT_EQ(read(p / "AGENTS.md", p), over);
  EXPECT_THAT(log.lines().back(), HasSubstr("Content too large for file reference parsing: 131073 bytes"));
  // Exactly 131072 bytes, the largest text that is still searched.
  const std::string at_limit = "@x.md " + std::string(kMaxReferenceSearchBytes - 6, 'a');
  t.write(p / "AGENTS.md", at_limit);
  EXPECT_THAT(read(p / "AGENTS.md", p), ::testing::StartsWith(wrapped("x.md", "X")));

  // A hint file far past any prompt's size is not read at all.
  t.write(p / "AGENTS.md", std::string(kMaxHintFileBytes + 1, 'h'));
  EXPECT_EQ(read(p / "AGENTS.md", p), "");
  EXPECT_THAT(log.lines().back(), HasSubstr("is larger than 1048576 bytes"));
  // Nor is one that is not UTF-8, or a FIFO, which is never waited on.
  t.write(p / "AGENTS.md", "caf\xC3");
  // The last byte opens a two-byte UTF-8 sequence that never gets its second byte.
  EXPECT_EQ(read(p / "AGENTS.md", p), "");
  fs::remove(p / "AGENTS.md");
  ASSERT_EQ(::mkfifo((p / "AGENTS.md").c_str(), 0600), 0);
  // load_hints passes over the FIFO because it is not a regular file. Opening it for reading in
  // the usual blocking way would hang the test, as nothing ever writes to it.
  EXPECT_EQ(hints_at(p), "");
}

TEST(FileReferences, IgnoredFilesAreNotImportedButHintFilesStillAre) {
  Tree t;
  const auto p = t.project();
  t.git_root(p);
  t.write(p / ".gitignore", "notes.md\nprivate/\n");
  t.write(p / "notes.md", "ignored notes");
  t.write(p / "private" / "key.md", "ignored dir");
  t.write(p / "kept.md", "kept");
  t.write(p / "AGENTS.md", "@notes.md @private/key.md @kept.md");
  // AGENTS.md goes through hints_at because read would pass no rules. key.md matches no pattern
  // itself; it is ignored through its directory "private/".
  EXPECT_EQ(hints_at(p), "### Project Hints\nThese are hints for working on the project in this directory.\n"
                         "@notes.md @private/key.md " + wrapped("kept.md", "kept"));
  // Global hint files do not see the project's rules, and a global file reaches its own directory only.
  t.write(t.config() / "notes.md", "global notes");
  t.write(t.config() / ".zelvohints", "@notes.md @../outside.md");
  // The project's rules name "notes.md" too, yet the global file may import its own, since
  // load_hints gives global files an empty rule set.
  EXPECT_THAT(hints_at(p), HasSubstr(wrapped("notes.md", "global notes") + " @../outside.md"));
}

TEST(HintHelpers, ChecksAndSizes) {
  EXPECT_TRUE(has_git_component("a/.Git/b"));
  // The whole component has to match, so a name that merely begins with ".git" is allowed.
  EXPECT_FALSE(has_git_component("a/.github/b"));
  // The two marker lines take 38 characters with their line breaks, and the reference appears
  // twice: 10 + 38 + 2 * 2 = 52.
  EXPECT_EQ(wrapped_size("ab", 10), std::optional<std::size_t>(10 + 38 + 4));
  EXPECT_EQ(wrapped_size("ab", std::numeric_limits<std::size_t>::max()), std::nullopt);
  // Ties the computed size to the marker text the other tests expect, so the two cannot drift
  // apart.
  EXPECT_EQ(wrapped("ab", "").size(), *wrapped_size("ab", 0));
  EXPECT_EQ(reference_directory("src/main.cpp", "/work"), fs::path("/work/src"));
  EXPECT_EQ(reference_directory("/etc/hosts", "/work"), fs::path("/etc"));
  // The root directory is its own parent, so there is no directory to name.
  EXPECT_EQ(reference_directory("/", "/work"), std::nullopt);
}

}  // namespace
}  // namespace zelvo::hints
