/*
 * Tests ignore-file parsing and the glob matcher below it, using git as the reference. One table
 * of patterns, paths and verdicts serves two tests: the first runs everywhere, the second builds
 * the same rows on disk and asks the installed git about them. IgnoreFile judges a single path, so
 * a small helper walks the parent directories to reach the verdict git would give. The remaining
 * tests look at the three-way match result and at the matcher alone, with and without its pathname
 * flag.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "git_probe.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/gitignore.hpp"

namespace {

using zelvo_common::IgnoreFile;
using zelvo_common::IgnoreMatch;
using zelvo_common::wildmatch;
using zelvo_testing::TempDir;

// The patterns hold a whole file, not one line, so a row can also test rule order, negation,
// comments and line endings.
struct IgnoreCase {
  const char* patterns;
  const char* path;
  bool is_dir;
  bool ignored;
};

// Each row: the text of a .gitignore, a path below its directory, whether the path is a directory,
// and whether git ignores it (a path under an ignored directory is ignored too).
const IgnoreCase kCases[] = {
    {"*.o", "a.o", false, true},
    {"*.o", "src/deep/a.o", false, true},
    {"*.o", "a.oo", false, false},
    {"*.c\n", "dir.c", true, true},
    {"build/", "build", true, true},
    {"build/", "build", false, false},
    {"build/", "src/build/x.c", false, true},
    {"x/", "deep/x", true, true},
    {"/build", "build", true, true},
    {"/build", "src/build", true, false},
    {"/*.c", "x.c", false, true},
    {"/*.c", "sub/x.c", false, false},
    {"foo/bar", "foo/bar", false, true},
    {"foo/bar", "x/foo/bar", false, false},
    {"doc/*.txt", "doc/a.txt", false, true},
    {"doc/*.txt", "doc/sub/a.txt", false, false},
    {"a/*/c", "a/b/c", false, true},
    {"a/*/c", "a/b/x/c", false, false},
    {"doc/**/*.txt", "doc/sub/deep/a.txt", false, true},
    {"doc/**/*.txt", "doc/a.txt", false, true},
    {"**/logs", "x/y/logs", true, true},
    {"**/logs/debug.log", "logs/debug.log", false, true},
    {"**/b/**", "x/b/y", false, true},
    {"logs/**", "logs/a/b", false, true},
    {"logs/**", "logs", true, false},
    {"a/**", "a/b/c/d", false, true},
    {"a/**/b", "a/b", false, true},
    {"a/**/b", "a/x/y/b", false, true},
    {"a/**/b", "a/xb", false, false},
    {"**", "any/thing", false, true},
    {"*", "x/y", false, true},
    {"*/", "sub", true, true},
    {"*/", "file", false, false},
    {"*.log\n!keep.log", "keep.log", false, false},
    {"*.log\n!keep.log", "other.log", false, true},
    {"!keep.log\n*.log", "keep.log", false, true},
    {"dir/\n!dir/keep", "dir/keep", false, true},
    {"dir/*\n!dir/keep", "dir/keep", false, false},
    {"# comment\n\\#hash", "#hash", false, true},
    {"# comment", "# comment", false, false},
    {"\\!bang", "!bang", false, true},
    {"trail  ", "trail", false, true},
    {"trail\\ ", "trail ", false, true},
    {"trail\\ ", "trail", false, false},
    {"tab\t", "tab", false, false},
    {"\\*star", "*star", false, true},
    {"\\*star", "xstar", false, false},
    {"file?.c", "file1.c", false, true},
    {"file?.c", "file10.c", false, false},
    {"a?b", "a/b", false, false},
    {"[abc].c", "b.c", false, true},
    {"[a-c].c", "d.c", false, false},
    {"[!a-c].c", "d.c", false, true},
    {"[^a-c].c", "a.c", false, false},
    {"[]]x", "]x", false, true},
    {"[a-]x", "-x", false, true},
    {"[[:digit:]]x", "7x", false, true},
    {"[[:alpha:]]x", "7x", false, false},
    {"[[:upper:][:digit:]]x", "Qx", false, true},
    {"[[:space:]]x", " x", false, true},
    {"[[:nope:]]x", "nx", false, false},
    {"bad[", "bad[", false, false},
    {"a[/]b", "a/b", false, false},
    {"*[0-9]", "v10", false, true},
    {"crlf.txt\r\n", "crlf.txt", false, true},
    {"\xEF\xBB\xBF*.txt", "a.txt", false, true},
    {"\n\n   \n# only comments\n", "   ", false, false},
    {"*.tmp\n!*.tmp\n*.tmp", "x.tmp", false, true},
    {"src/**/gen/\n", "src/a/gen/x.h", false, true},
    {"src/**/gen/\n", "src/a/gen", false, false},
};

// What git's walk concludes for a path: the first leading directory that is ignored hides what is
// under it; otherwise the path's own verdict.
bool ignored_like_git(const IgnoreFile& file, std::string_view path, bool is_dir) {
  // Asks about each leading directory from the top down: "src/deep/a.o" is tried as "src", then
  // "src/deep", and last as the full path. Parents are passed as directories, which lets a pattern
  // such as "build/" hide the files inside.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (file.match(path.substr(0, slash), true) == IgnoreMatch::ignore) return true;
  }
  // Both `include` and `none` mean not ignored here.
  return file.match(path, is_dir) == IgnoreMatch::ignore;
}

TEST(IgnoreFile, PatternsDecideAsTheTableSays) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "patterns \"" << c.patterns << "\" path \"" << c.path << "\"");
    EXPECT_EQ(ignored_like_git(IgnoreFile::parse(c.patterns), c.path, c.is_dir), c.ignored);
  }
}

// The table itself is checked against git: each row gets a directory of its own holding its
// .gitignore and its path, and one check-ignore run says which paths git ignores.
TEST(IgnoreFile, TheTableAgreesWithGit) {
  if (!zelvo_testing::git_available()) GTEST_SKIP() << "git is not installed";
  // Kept apart from the repository so that HOME points at a place without the user's git settings
  // or global ignore rules.
  TempDir home;
  TempDir repo;
  ASSERT_TRUE(zelvo_testing::run_git(repo.path(), home.path(), "init -q").has_value());
  std::string input;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    // A directory per row keeps the patterns of one row from touching another, since a .gitignore
    // applies only below its own directory. It also keeps anchored patterns such as "/build"
    // relative to the right place.
    const std::string dir = "case" + std::to_string(i);
    repo.write(dir + "/.gitignore", c.patterns);
    const auto path = repo.path() / dir / c.path;
    // The path must exist with the right type, because git looks at the working tree to decide
    // whether "build/" may match it.
    if (c.is_dir) {
      std::filesystem::create_directories(path);
    } else {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << "x";
    }
    input += dir + "/" + c.path;
    // With -z, git reads and writes paths ended by NUL and without quoting, so names such as
    // "trail " or "*star" come through unchanged.
    input.push_back('\0');
  }
  // The list lives in the home directory, which leaves the repository with nothing but the rows.
  const auto input_file = home.write("paths", input);
  // The redirection works because run_git hands its arguments to a shell.
  const auto out = zelvo_testing::run_git(repo.path(), home.path(), "check-ignore --stdin -z < '" + input_file.string() + "'");
  ASSERT_TRUE(out.has_value());
  std::set<std::string> git_ignored;
  // check-ignore prints only the ignored paths, spelled as they were given, so being in this set
  // is git's verdict.
  for (auto& path : zelvo_testing::split_nul(*out)) git_ignored.insert(std::move(path));
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    const std::string path = "case" + std::to_string(i) + "/" + c.path;
    SCOPED_TRACE(testing::Message() << "patterns \"" << c.patterns << "\" path \"" << c.path << "\"");
    // The first check compares the table with git, the second our matcher with git, so a failure
    // shows which of them is off.
    EXPECT_EQ(git_ignored.contains(path), c.ignored);
    EXPECT_EQ(ignored_like_git(IgnoreFile::parse(c.patterns), c.path, c.is_dir), git_ignored.contains(path));
  }
}

TEST(IgnoreFile, ReportsTheLastMatchingPatternsVerdict) {
  const auto file = IgnoreFile::parse("*.log\n!keep.log\n");
  EXPECT_EQ(file.size(), 2U);
  EXPECT_EQ(file.match("a.log", false), IgnoreMatch::ignore);
  // A negated match is reported as `include` rather than `none`, so a caller can tell a path that
  // was let back in from one that no pattern mentions.
  EXPECT_EQ(file.match("keep.log", false), IgnoreMatch::include);
  EXPECT_EQ(file.match("a.txt", false), IgnoreMatch::none);
  // Blank lines, comments, a bare "!" and a bare "/" leave no pattern behind.
  EXPECT_TRUE(IgnoreFile::parse("# only a comment\n\n   \n!\n/\n").empty());
}

TEST(Wildmatch, GlobsMatchAsGitsMatcherDoes) {
  // With the pathname flag, "*" and "?" stop at a slash; with 0 they cross it, hence the paired
  // rows. "**" crosses slashes only when it fills a whole path component, so "a**b" matches "axxb"
  // but not "a/b". An unclosed bracket or a trailing backslash makes the pattern match nothing,
  // not even its own text.
  const struct {
    const char* pattern;
    const char* text;
    unsigned flags;
    bool matches;
  } cases[] = {
      {"foo", "foo", zelvo_common::wildmatch_pathname, true},
      {"foo", "fo", zelvo_common::wildmatch_pathname, false},
      {"f*", "foo/bar", zelvo_common::wildmatch_pathname, false},
      {"f*", "foo/bar", 0, true},
      {"*/bar", "foo/bar", zelvo_common::wildmatch_pathname, true},
      {"*/bar", "a/foo/bar", zelvo_common::wildmatch_pathname, false},
      {"**/bar", "a/foo/bar", zelvo_common::wildmatch_pathname, true},
      {"**/bar", "bar", zelvo_common::wildmatch_pathname, true},
      {"a/**", "a/b/c", zelvo_common::wildmatch_pathname, true},
      {"a/**", "a", zelvo_common::wildmatch_pathname, false},
      {"a**b", "a/b", zelvo_common::wildmatch_pathname, false},
      {"a**b", "axxb", zelvo_common::wildmatch_pathname, true},
      {"*.c", "x.c.c", zelvo_common::wildmatch_pathname, true},
      {"*a*b*", "xaybz", zelvo_common::wildmatch_pathname, true},
      {"*a*b*", "xbyaz", zelvo_common::wildmatch_pathname, false},
      {"[a-c]*[!0-9]", "b12x", zelvo_common::wildmatch_pathname, true},
      {"[a-c]*[!0-9]", "b123", zelvo_common::wildmatch_pathname, false},
      {"[[:xdigit:]][[:lower:]]", "Fq", zelvo_common::wildmatch_pathname, true},
      {"[[:punct:]]", "_", zelvo_common::wildmatch_pathname, true},
      {"[[:punct:]]", "a", zelvo_common::wildmatch_pathname, false},
      {"[[:alnum:]-]", "-", zelvo_common::wildmatch_pathname, true},
      {"[[:alpha:]", "a", zelvo_common::wildmatch_pathname, false},
      {"[[:alpha:]", "[", zelvo_common::wildmatch_pathname, false},
      {"[[]", "[", zelvo_common::wildmatch_pathname, true},
      {"[\\]]", "]", zelvo_common::wildmatch_pathname, true},
      {"\\[x]", "[x]", zelvo_common::wildmatch_pathname, true},
      {"x\\", "x\\", zelvo_common::wildmatch_pathname, false},
      {"*\\a", "ba", zelvo_common::wildmatch_pathname, true},
      {"?", "/", zelvo_common::wildmatch_pathname, false},
      {"?", "/", 0, true},
      {"", "", zelvo_common::wildmatch_pathname, true},
      {"*", "", zelvo_common::wildmatch_pathname, true},
      {"?", "", zelvo_common::wildmatch_pathname, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pattern \"" << c.pattern << "\" text \"" << c.text << "\"");
    EXPECT_EQ(wildmatch(c.pattern, c.text, c.flags), c.matches);
  }
}

}  // namespace
