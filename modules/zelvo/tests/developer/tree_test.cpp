/*
 * Builds small directory trees on disk and compares the exact listing text that `list_tree`
 * returns, then tests the line counting and labels behind its numbers. Rows show directories
 * before files, indented by level, and a directory's number is the sum over the files the listing
 * reaches below it. The fixture points the home directory at an empty one, so ignore rules come
 * from the tests' own files. Most checks go through `outcome`, which reduces a result to its text
 * and error flag.
 */
#include "zelvo/agents/platform_extensions/developer/tree.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/environment.hpp"
#include "testing/hostile_files.hpp"
#include "testing/temp_dir.hpp"

namespace zelvo::developer {
namespace {

namespace fs = std::filesystem;
using zelvo_testing::TempDir;

// Produces exactly `n` lines, each ended by a line feed, so the expected count is simply the
// argument.
std::string lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// The one text item of a result, with its error flag.
std::pair<std::string, bool> outcome(const zelvo_provider_types::mcp::CallToolResult& r) {
  EXPECT_EQ(r.content.size(), 1U);
  EXPECT_FALSE(r.structured_content.has_value());
  const auto* text = r.content.empty() ? nullptr : std::get_if<zelvo_provider_types::mcp::TextContent>(&r.content[0]);
  EXPECT_NE(text, nullptr);
  return {text ? text->text : std::string(), r.is_error.value_or(false)};
}

class Tree : public testing::Test {
 protected:
  // A home of its own keeps the user's global excludes file out of the listings.
  TempDir home_;
  // Reads `home_`, so it has to be declared after it: members are initialised in order of
  // declaration.
  platform::ScopedEnv home_env_{"HOME", home_.path().string()};
  // Git looks for the global excludes file under this directory first, so it must be unset for the
  // home directory above to take effect.
  platform::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", std::nullopt};
  TempDir dir_;

  // An empty `sub` lists the test directory itself.
  std::pair<std::string, bool> tree(std::uint32_t depth = 2, const fs::path& sub = {}) const {
    return outcome(list_tree(sub.empty() ? dir_.path() : dir_.path() / sub, depth));
  }
};

TEST_F(Tree, ListsDirectoriesFirstWithTotalsThenFilesWithTheirCounts) {
  dir_.write("README.md", lines(12));
  dir_.write("src/main.rs", lines(1500));
  fs::create_directories(dir_.path() / "src/util");
  // Labels are cut to whole thousands, so both the 1500 line file and its directory show 1K.
  EXPECT_EQ(tree(), std::make_pair(std::string("src/  [1K]\n  util/  [0]\n  main.rs  [1K]\nREADME.md  [12]\n"), false));
}

TEST_F(Tree, PathsThatAreNotDirectoriesAreErrors) {
  dir_.write("file.txt", "x\n");
  // The link exists but its target does not. Existence is judged by the target, so it gets the
  // same message as a missing path.
  fs::create_symlink(dir_.path() / "gone", dir_.path() / "broken");
  const struct {
    const char* name;
    const char* prefix;
  } cases[] = {
      {"missing", "Path does not exist: "},
      {"broken", "Path does not exist: "},
      {"file.txt", "Path is not a directory: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_.path() / c.name;
    EXPECT_EQ(outcome(list_tree(path, 2)), std::make_pair(c.prefix + path.string(), true));
  }
}

TEST_F(Tree, NothingToListSaysEmptyDirectory) {
  EXPECT_EQ(tree(), std::make_pair(std::string("(empty directory)"), false));
  dir_.write(".hidden", "x\n");
  dir_.write(".git/config", "");
  dir_.write(".gitignore", "*.log\n");
  dir_.write("a.log", "x\n");
  // Names starting with a dot are hidden and `a.log` is ignored, so the directory holds files but
  // reads like an empty one, and that is not an error.
  EXPECT_EQ(tree(), std::make_pair(std::string("(empty directory)"), false));
}

TEST_F(Tree, DepthOneShowsTheTopDirectoriesEntriesAndStopsThere) {
  dir_.write("a/b/file.txt", "1\n");
  dir_.write("a/f.txt", lines(3));
  dir_.write("a/b/c/d/deep.txt", lines(5));
  // Depth 1 still shows the entries of the top directories. Totals cover only what is reached: `a`
  // counts the 3 lines of `f.txt`, while `b` shows 0 because its file lies deeper. At depth 2 that
  // file adds 1, giving 4.
  EXPECT_EQ(tree(1).first, "a/  [3]\n  b/  [0]\n  f.txt  [3]\n");
  EXPECT_EQ(tree(2).first, "a/  [4]\n  b/  [1]\n    c/  [0]\n    file.txt  [1]\n  f.txt  [3]\n");
  // Zero means no limit, so the 5 lines of `deep.txt` now count as well: 5 + 1 + 3 = 9 for `a`.
  EXPECT_EQ(tree(0).first, "a/  [9]\n  b/  [6]\n    c/  [5]\n      d/  [5]\n        deep.txt  [5]\n    file.txt  [1]\n  f.txt  [3]\n");
  // The largest depth must act like no limit, which would break if adding one to it wrapped round
  // to zero.
  EXPECT_EQ(tree(std::numeric_limits<std::uint32_t>::max()).first, tree(0).first);
}

TEST_F(Tree, NamesSortBytewiseAndNonUtf8NamesShowReplacementCharacters) {
  for (const char* f : {"alpha/x", "Zeta/y", "a.txt", "B.txt", "caf\xe9.txt"}) dir_.write(f, "1\n");
  // Capitals have lower byte values, so `Zeta` comes before `alpha` and `B.txt` before `a.txt`,
  // with directories and files sorted separately. The lone byte E9 is not valid UTF-8 and shows as
  // one U+FFFD.
  EXPECT_EQ(tree().first, "Zeta/  [1]\n  y  [1]\nalpha/  [1]\n  x  [1]\nB.txt  [1]\na.txt  [1]\ncaf\xEF\xBF\xBD.txt  [1]\n");
}

TEST_F(Tree, IgnoredEntriesAndLinksDoNotAppearOtherFilesAreNotRead) {
  // No `.git` directory is made here, so the ignore file has to work outside a repository.
  dir_.write(".gitignore", "build/\n");
  dir_.write("build/out.o", lines(50));
  dir_.write("src/lib.c", lines(7));
  fs::create_symlink(dir_.path() / "src/lib.c", dir_.path() / "link.c");
  fs::create_directory_symlink(dir_.path() / "src", dir_.path() / "link_dir");
  zelvo_testing::hostile::make_non_regular_file(zelvo_testing::hostile::FileKind::Fifo, dir_.path() / "pipe");
  std::pair<std::string, bool> got;
  // Opening a pipe for reading normally blocks until a writer appears. The time check turns such a
  // hang into a failure; the pipe must be listed with a count of 0 instead.
  EXPECT_TRUE(zelvo_testing::hostile::returns_in_time(dir_.path() / "pipe", [&] { got = tree(); }));
  EXPECT_EQ(got, std::make_pair(std::string("src/  [7]\n  lib.c  [7]\npipe  [0]\n"), false));
  // A root reached through a link is listed like the directory itself.
  EXPECT_EQ(outcome(list_tree(dir_.path() / "link_dir", 2)), std::make_pair(std::string("lib.c  [7]\n"), false));
}

TEST_F(Tree, UnreadablePartsCountNothingAndDoNotFailTheListing) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  dir_.write("locked/inside.txt", lines(4));
  dir_.write("sealed.txt", lines(9));
  dir_.write("open.txt", lines(2));
  fs::permissions(dir_.path() / "locked", fs::perms::none);
  fs::permissions(dir_.path() / "sealed.txt", fs::perms::none);
  const auto got = tree();
  // Access is given back before the check, because the temporary directory cannot be emptied while
  // `locked` is closed. `sealed.txt` needs no such step: deleting a file depends on the
  // permissions of its directory.
  fs::permissions(dir_.path() / "locked", fs::perms::owner_all);
  EXPECT_EQ(got, std::make_pair(std::string("locked/  [0]\nopen.txt  [2]\nsealed.txt  [0]\n"), false));
}

TEST(LineCountLabel, ThousandsAreCutDown) {
  // Whole division without rounding, so 1999 is still 1K. There is no larger unit: 1234567 becomes
  // 1234K.
  const std::pair<std::uint64_t, const char*> cases[] = {{0, "[0]"},       {12, "[12]"},    {999, "[999]"},
                                                         {1000, "[1K]"},   {1999, "[1K]"},  {2000, "[2K]"},
                                                         {2999, "[2K]"},   {1234567, "[1234K]"}};
  for (const auto& [n, label] : cases) EXPECT_EQ(line_count_label(n), label) << n;
}

TEST(LineCounter, CountsLinesOfValidUtf8AndZeroOtherwise) {
  TempDir dir;
  // Reads go in pieces of 256 KiB: put multi-byte characters across those edges.
  std::string straddling(256 * 1024 - 1, 'a');
  straddling += "\xE2\x82\xAC\n";  // a euro sign starting one byte before the edge
  straddling += std::string(256 * 1024 - 3, 'b') + "\xF0\x9F\x98\x80" + "\nend";
  // The sequence starts on the last byte of the first piece and goes on in the second, so that it
  // is incomplete shows only at the end of the file.
  std::string cut_at_edge(256 * 1024 - 1, 'a');
  cut_at_edge += "\xE2\x82";  // a sequence that never ends
  // The 70000 lines take more than two pieces, so many lines have been counted before the bad byte
  // arrives. That count must be thrown away.
  std::string bad_late = lines(70000) + "\xFF";

  const struct {
    const char* name;
    std::string content;
    std::uint64_t lines;
  } cases[] = {
      {"two_lines", "a\nb", 2},
      {"two_lines_lf", "a\nb\n", 2},
      {"one_lf", "\n", 1},
      {"empty", "", 0},
      {"crlf", "a\r\nb\r\n", 2},
      {"lone_cr", "a\rb", 1},
      {"utf8", "caf\xC3\xA9\nna\xC3\xAFve", 2},
      {"latin1", "caf\xE9\n", 0},
      {"surrogate", "\xED\xA0\x80\n", 0},
      {"overlong", "\xC0\xAF\n", 0},
      {"truncated_end", "abc\xE2\x82", 0},
      {"straddling", straddling, 3},
      {"cut_at_edge", cut_at_edge, 0},
      {"bad_late", bad_late, 0},
      {"big", lines(100000), 100000},
  };
  // One counter serves all the files, so anything carried over from a file that ended inside a
  // sequence would spoil the next result.
  LineCounter counter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write(c.name, c.content);
    EXPECT_EQ(counter.count_file(path.c_str()), c.lines);
    // `count_lines` is compared only for contents with a count above zero, which leaves out the
    // invalid ones and the empty file.
    if (c.lines != 0) {
      EXPECT_EQ(count_lines(c.content), c.lines);
    }
  }
  // A missing file and a directory both count as 0 instead of raising an error, which is what lets
  // a listing go on past unreadable entries.
  EXPECT_EQ(counter.count_file((dir.path() / "missing").c_str()), 0U);
  EXPECT_EQ(counter.count_file(dir.path().c_str()), 0U);
}

}  // namespace
}  // namespace zelvo::developer
