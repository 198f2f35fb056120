/*
 * Checks an ignore-aware directory walk against real trees built in a temporary directory. The
 * tests write ignore files and ordinary files, run the walk through `walk`, which copies what the
 * visitor is given, and compare either that list or the set of paths `listed` makes of it. The
 * fixture points HOME at an empty directory and clears XDG_CONFIG_HOME before a test body runs, so
 * expected lists depend only on files the test wrote. Later tests cover order, depth, links and
 * errors, and the last one takes its expected list from git itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "git_probe.hpp"
#include "platform/environment.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/ignore_walk.hpp"

namespace {

namespace fs = std::filesystem;
using zelvo_common::IgnoreWalkOptions;
using zelvo_common::walk_ignoring;
using zelvo_common::WalkEntry;
using zelvo_common::WalkEntryType;
using zelvo_testing::TempDir;

// Holds its own copy of the path and reduces the error to a flag, so a record stays usable after
// the visitor has returned.
struct Seen {
  std::string relative;
  std::uint32_t depth;
  WalkEntryType type;
  bool error;
};

// The visitor returns true for each entry, so the walk runs to its end. The vector keeps the order
// of the calls, which the readdir order test relies on.
std::vector<Seen> walk(const fs::path& root, const IgnoreWalkOptions& options = {}) {
  std::vector<Seen> seen;
  walk_ignoring(root, options, [&](const WalkEntry& e) {
    seen.push_back(Seen{std::string(e.relative), e.depth, e.type, static_cast<bool>(e.error)});
    return true;
  });
  return seen;
}

// What the walk lists, directories with a trailing "/", errors left out.
std::set<std::string> listed(const fs::path& root, const IgnoreWalkOptions& options = {}) {
  // The set drops the order, so tests need not know how the file system sorts names. The trailing
  // slash is what tells a directory `build/` from a plain file `build` in the expected lists.
  std::set<std::string> out;
  for (const auto& s : walk(root, options)) {
    if (!s.error) out.insert(s.relative + (s.type == WalkEntryType::directory ? "/" : ""));
  }
  return out;
}

// Every test runs with a home directory of its own, so that the user's global excludes file
// plays no part unless a test writes one.
class IgnoreWalk : public testing::Test {
 protected:
  // The directories are declared before the environment settings because `home_env_` reads the
  // path of `home_` while it is constructed. Members are destroyed in reverse, so the settings go
  // before the directory they point to.
  TempDir home_;
  TempDir dir_;
  platform::ScopedEnv home_env_{"HOME", home_.path().string()};
  platform::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", std::nullopt};

  void SetUp() override {
    // Ignore files of parent directories count, so a repository above the temporary directory
    // would bring rules that no test wrote. Skipping in SetUp also keeps the test body from
    // running.
    if (zelvo_common::find_git_repository(dir_.path())) GTEST_SKIP() << "the temporary directory lies inside a git repository";
  }
  // Creates missing parents too and accepts a directory that already exists. It returns the
  // absolute path, ready to be used as the root of a walk.
  fs::path mkdir(const fs::path& relative) const {
    fs::create_directories(dir_.path() / relative);
    return dir_.path() / relative;
  }
};

TEST_F(IgnoreWalk, NestedIgnoreFilesAndHiddenEntriesOutsideARepository) {
  // `build/` matches directories only, so the top directory goes with its contents while the file
  // `sub/build` stays. `!keep.log` lies in `sub` and acts only below it: `sub/keep.log` comes
  // back, but the top `keep.log` stays ignored. The dot names are left out because hidden entries
  // are skipped by default.
  dir_.write(".gitignore", "*.log\nbuild/\n");
  dir_.write("sub/.gitignore", "!keep.log\n");
  for (const char* f : {"a.txt", "a.log", "keep.log", "sub/keep.log", "sub/x.log", "build/out.txt", "sub/build", ".hidden/file",
                        ".dotfile", "sub/.env"}) {
    dir_.write(f, "x\n");
  }
  EXPECT_EQ(listed(dir_.path()), (std::set<std::string>{"a.txt", "sub/", "sub/keep.log", "sub/build"}));

  IgnoreWalkOptions plain;
  plain.git_ignore = false;
  plain.skip_hidden = false;
  // A superset is enough here: with both filters off the other files are listed as well, and only
  // those the first walk left out are of interest.
  EXPECT_THAT(listed(dir_.path(), plain), testing::IsSupersetOf({"a.log", "build/", "build/out.txt", ".hidden/", ".hidden/file", ".gitignore"}));
}

TEST_F(IgnoreWalk, DotIgnoreComesBeforeTheGitignoreOfItsDirectoryAndDeeperFilesWin) {
  // `a.txt` is ignored by .gitignore and taken back by .ignore beside it, so .ignore has the last
  // word within one directory. `sub/x.md` is ignored by the top .ignore and taken back by the
  // .gitignore in `sub`, so depth counts for more than the kind of file. `sub/c.txt` has no
  // exception and stays out.
  dir_.write(".gitignore", "*.txt\n");
  dir_.write(".ignore", "!a.txt\n*.md\n");
  dir_.write("sub/.gitignore", "!*.md\n");
  for (const char* f : {"a.txt", "b.txt", "y.md", "sub/x.md", "sub/c.txt"}) dir_.write(f, "");
  EXPECT_EQ(listed(dir_.path()), (std::set<std::string>{"a.txt", "sub/", "sub/x.md"}));

  // Without .ignore both of its lines lose effect: `y.md` appears and `a.txt` is ignored again by
  // `*.txt`.
  IgnoreWalkOptions no_dot_ignore;
  no_dot_ignore.dot_ignore = false;
  EXPECT_EQ(listed(dir_.path(), no_dot_ignore), (std::set<std::string>{"y.md", "sub/", "sub/x.md"}));
}

TEST_F(IgnoreWalk, IgnoreFilesOfTheRootsParentsApplyWithTheirOwnAnchors) {
  // The walk starts in `sub`, but these patterns stay relative to the directory above.
  // `/anchored.txt` therefore does not match `sub/anchored.txt`, whereas `sub/deep.txt` does match
  // the file that the walk itself reports as `deep.txt`.
  dir_.write(".gitignore", "*.gen\n/anchored.txt\nsub/deep.txt\n");
  for (const char* f : {"sub/a.gen", "sub/anchored.txt", "sub/deep.txt", "sub/ok.txt"}) dir_.write(f, "");
  EXPECT_EQ(listed(dir_.path() / "sub"), (std::set<std::string>{"anchored.txt", "ok.txt"}));

  IgnoreWalkOptions no_parents;
  no_parents.parent_ignores = false;
  EXPECT_EQ(listed(dir_.path() / "sub", no_parents), (std::set<std::string>{"a.gen", "anchored.txt", "deep.txt", "ok.txt"}));
}

TEST_F(IgnoreWalk, ARepositoryEndsTheParentsAndBringsItsInfoExclude) {
  // This file lies above the repository, so its `*.x` must not reach inside: `src/a.x` is listed
  // in both walks below.
  dir_.write(".gitignore", "*.x\n");
  mkdir("repo/.git/info");
  dir_.write("repo/.git/info/exclude", "*.ex\n/top-only\n");
  dir_.write("repo/.gitignore", "*.y\n");
  for (const char* f : {"repo/src/a.x", "repo/src/a.y", "repo/src/b.ex", "repo/src/top-only", "repo/top-only"}) dir_.write(f, "");

  // Starting below the top of the repository still brings in its .gitignore and info/exclude,
  // which remove `a.y` and `b.ex`. `/top-only` is anchored at the top of the work tree, so it
  // hides `repo/top-only` but not `src/top-only`.
  EXPECT_EQ(listed(dir_.path() / "repo" / "src"), (std::set<std::string>{"a.x", "top-only"}));
  EXPECT_EQ(listed(dir_.path() / "repo"), (std::set<std::string>{"src/", "src/a.x", "src/top-only"}));

  // Only `b.ex` returns, since `a.y` is ignored by .gitignore and not by the exclude file.
  IgnoreWalkOptions no_exclude;
  no_exclude.git_exclude = false;
  EXPECT_EQ(listed(dir_.path() / "repo" / "src", no_exclude), (std::set<std::string>{"a.x", "b.ex", "top-only"}));
}

TEST_F(IgnoreWalk, ANestedRepositoryKeepsOnlyItsOwnIgnoreFiles) {
  dir_.write(".gitignore", "*.x\n");
  dir_.write("outer/.git/info/exclude", "*.w\n");
  dir_.write("outer/.gitignore", "*.y\n");
  dir_.write("outer/inner/.git/info/exclude", "*.z\n");
  dir_.write("outer/plain/.gitignore", "*.v\n");
  // Each suffix belongs to one ignore file: x above the outer repository, y and w in the outer
  // one, z in the inner one, v in `plain`. In `inner` only z disappears, because the rules of the
  // outer repository end there. `plain` is an ordinary directory, so it inherits y and adds v, and
  // `c.z` stays because the inner rules do not spread to a sibling.
  for (const char* f : {"outer/a.x", "outer/a.y", "outer/a.w", "outer/inner/b.x", "outer/inner/b.y", "outer/inner/b.w",
                        "outer/inner/b.z", "outer/inner/b.v", "outer/plain/c.v", "outer/plain/c.y", "outer/plain/c.z"}) {
    dir_.write(f, "");
  }
  EXPECT_EQ(listed(dir_.path() / "outer"), (std::set<std::string>{"a.x", "inner/", "inner/b.x", "inner/b.y", "inner/b.w",
                                                                  "inner/b.v", "plain/", "plain/c.z"}));
}

TEST_F(IgnoreWalk, ALinkedWorkTreeUsesTheExcludeFileOfItsCommonDirectory) {
  mkdir("main/.git/info");
  mkdir("main/.git/worktrees/wt");
  dir_.write("main/.git/info/exclude", "*.wt\n");
  // Both links are relative and are followed in turn. The .git file leads from `wt` to
  // `main/.git/worktrees/wt`, and `../..` from there leads to `main/.git`, whose info/exclude
  // holds `*.wt`.
  dir_.write("main/.git/worktrees/wt/commondir", "../..\n");
  dir_.write("wt/.git", "gitdir: ../main/.git/worktrees/wt\n");
  dir_.write("wt/a.wt", "");
  dir_.write("wt/a.txt", "");

  // `nested` is never created, so `..` has to be resolved from the text of the path; asking the
  // file system for it would fail.
  const auto repo = zelvo_common::find_git_repository(dir_.path() / "wt" / "nested" / "..");
  ASSERT_TRUE(repo.has_value());
  EXPECT_EQ(repo->work_tree, dir_.path() / "wt");
  EXPECT_EQ(repo->git_dir, dir_.path() / "main/.git/worktrees/wt");
  EXPECT_EQ(repo->common_dir, dir_.path() / "main/.git");
  EXPECT_EQ(listed(dir_.path() / "wt"), (std::set<std::string>{"a.txt"}));
}

TEST_F(IgnoreWalk, TheGlobalExcludesFileComesFromTheUsersConfiguration) {
  for (const char* f : {"a.glob", "a.mine", "a.xdg", "a.txt"}) dir_.write(f, "");
  mkdir("repo/.git");
  for (const char* f : {"repo/b.glob", "repo/b.txt"}) dir_.write(f, "");

  // Default place under the home directory, inside a repository and outside one.
  home_.write(".config/git/ignore", "*.glob\n");
  // The global file applies outside a repository as well: `a.glob` is missing although `dir_`
  // itself has no .git.
  EXPECT_EQ(listed(dir_.path()), (std::set<std::string>{"a.mine", "a.txt", "a.xdg", "repo/", "repo/b.txt"}));
  EXPECT_EQ(listed(dir_.path() / "repo"), (std::set<std::string>{"b.txt"}));
  IgnoreWalkOptions no_global;
  no_global.git_global = false;
  EXPECT_THAT(listed(dir_.path(), no_global), testing::Contains("a.glob"));

  // XDG_CONFIG_HOME moves the default.
  {
    // The setting lasts to the end of this block. While it holds, the file under .config is not
    // read, so the .glob files come back and `a.xdg` goes.
    platform::ScopedEnv xdg("XDG_CONFIG_HOME", (home_.path() / "xdg").string());
    home_.write("xdg/git/ignore", "*.xdg\n");
    EXPECT_EQ(zelvo_common::global_excludes_file(), home_.path() / "xdg/git/ignore");
    EXPECT_EQ(listed(dir_.path()), (std::set<std::string>{"a.glob", "a.mine", "a.txt", "repo/", "repo/b.glob", "repo/b.txt"}));
  }

  // core.excludesFile of ~/.gitconfig replaces the default.
  home_.write(".gitconfig", "[user]\n\tname = x\n[Core]\n\texcludesFile = \"~/my excludes\" ; comment\n");
  // To find this name the reader has to match `Core` and `excludesFile` whatever their case, take
  // off the quotes, keep the space, expand `~` and drop the comment after the value. The file
  // under .config still exists, so the return of `a.glob` shows that it was replaced and not added
  // to.
  home_.write("my excludes", "*.mine\n");
  EXPECT_EQ(zelvo_common::global_excludes_file(), home_.path() / "my excludes");
  EXPECT_EQ(listed(dir_.path()), (std::set<std::string>{"a.glob", "a.txt", "a.xdg", "repo/", "repo/b.glob", "repo/b.txt"}));
}

TEST_F(IgnoreWalk, DepthLimitReportsTheLastLevelsDirectoriesWithoutTheirContents) {
  dir_.write("a/b/c/file", "");
  dir_.write("a/top", "");
  IgnoreWalkOptions options;
  // Entries directly in the root have depth 1. With a limit of 2, `a/b` is reported but not
  // opened, so `a/b/c` at depth 3 never appears.
  options.max_depth = 2;
  const auto seen = walk(dir_.path(), options);
  std::set<std::pair<std::string, std::uint32_t>> got;
  for (const auto& s : seen) got.emplace(s.relative, s.depth);
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::uint32_t>>{{"a", 1}, {"a/b", 2}, {"a/top", 2}}));
  // An empty limit means no limit: `a/b/c/file` lies at depth 4.
  options.max_depth.reset();
  EXPECT_THAT(listed(dir_.path(), options), testing::Contains("a/b/c/file"));
}

TEST_F(IgnoreWalk, LinksAreReportedAndNeverFollowed) {
  dir_.write("real/inside.txt", "");
  dir_.write("file.txt", "");
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "link_dir");
  fs::create_symlink(dir_.path() / "file.txt", dir_.path() / "link_file");
  fs::create_symlink(dir_.path() / "missing", dir_.path() / "broken");
  // A named pipe is neither file, directory nor link, which makes it the case for `other`.
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  std::map<std::string, WalkEntryType> types;
  for (const auto& s : walk(dir_.path())) types[s.relative] = s.type;
  // The map is compared as a whole, so an entry such as `link_dir/inside.txt` would fail the test
  // just as a wrong type would.
  EXPECT_EQ(types, (std::map<std::string, WalkEntryType>{{"real", WalkEntryType::directory},
                                                         {"real/inside.txt", WalkEntryType::file},
                                                         {"file.txt", WalkEntryType::file},
                                                         {"link_dir", WalkEntryType::symlink},
                                                         {"link_file", WalkEntryType::symlink},
                                                         {"broken", WalkEntryType::symlink},
                                                         {"fifo", WalkEntryType::other}}));
  // A root that is itself a link is walked.
  EXPECT_EQ(listed(dir_.path() / "link_dir"), (std::set<std::string>{"inside.txt"}));
}

TEST_F(IgnoreWalk, EntriesComeInReaddirOrderEachDirectoryBeforeTheNextSibling) {
  // The files are dealt out by `i % 4`, which gives four directories of ten files each.
  for (int i = 0; i < 40; ++i) dir_.write("d" + std::to_string(i % 4) + "/f" + std::to_string(i), "");
  std::vector<std::string> expected;
  // Builds the expected order separately with readdir: all names of a directory are collected and
  // the stream is closed, then each name is added, followed at once by its contents if it is a
  // directory. It is a std::function because it calls itself.
  std::function<void(const fs::path&, const std::string&)> list = [&](const fs::path& at, const std::string& prefix) {
    DIR* d = ::opendir(at.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      // This also drops `.` and `..`, without which the recursion would not end.
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& n : names) {
      expected.push_back(prefix + n);
      if (fs::is_directory(at / n)) list(at / n, prefix + n + "/");
    }
  };
  list(dir_.path(), "");
  std::vector<std::string> got;
  for (const auto& s : walk(dir_.path())) got.push_back(s.relative);
  EXPECT_EQ(got, expected);
  // Four directories and forty files. The count keeps two equally short lists from passing.
  EXPECT_EQ(got.size(), 44U);
}

TEST_F(IgnoreWalk, ErrorsAreEntriesAndTheVisitorCanStopTheWalk) {
  // A root that cannot be opened is reported to the visitor as a single entry of depth 0 instead
  // of being thrown.
  const auto missing = walk(dir_.path() / "missing");
  ASSERT_EQ(missing.size(), 1U);
  EXPECT_TRUE(missing[0].error);
  EXPECT_EQ(missing[0].depth, 0U);

  dir_.write("a/x", "");
  dir_.write("b/y", "");
  int calls = 0;
  // The first call returns true and the second false. The tree has four entries, so a count of
  // exactly 2 shows that nothing is visited after the refusal.
  walk_ignoring(dir_.path(), {}, [&](const WalkEntry&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);

  // A directory that is gone by the time the walk opens it: its entry, then an error entry.
  dir_.write("gone/z", "");
  std::vector<Seen> seen_gone;
  // The directory is removed from within its own visit, which falls between reporting it and
  // opening it. The check on `e.error` keeps the removal from being repeated for the error entry
  // that follows under the same path.
  walk_ignoring(dir_.path(), {}, [&](const WalkEntry& e) {
    seen_gone.push_back(Seen{std::string(e.relative), e.depth, e.type, static_cast<bool>(e.error)});
    if (e.relative == "gone" && !e.error) fs::remove_all(std::string(e.path));
    return true;
  });
  std::vector<std::string> gone_entries;
  for (const auto& s : seen_gone) {
    if (s.relative.starts_with("gone")) gone_entries.push_back(s.relative + (s.error ? " error" : ""));
  }
  EXPECT_EQ(gone_entries, (std::vector<std::string>{"gone", "gone error"}));
  EXPECT_THAT(listed(dir_.path()), testing::IsSupersetOf({"a/x", "b/y"}));

  // Root may read a directory whatever its mode, so the error expected below would not occur. The
  // skip stands here so that the checks above run for root too.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  mkdir("locked");
  dir_.write("locked/secret", "");
  fs::permissions(dir_.path() / "locked", fs::perms::none);
  const auto seen = walk(dir_.path());
  // The permissions come back before anything is checked, so that the directory can be read and
  // removed again whatever the outcome.
  fs::permissions(dir_.path() / "locked", fs::perms::owner_all);
  std::vector<std::string> errors;
  for (const auto& s : seen) {
    // `locked` appears twice in the walk, once as a directory and once as an error; only the
    // second is collected, hence the single name expected below.
    if (s.error) errors.push_back(s.relative);
    EXPECT_NE(s.relative, "locked/secret");
  }
  EXPECT_EQ(errors, std::vector<std::string>{"locked"});
}

// The files the walk lists in a repository are the untracked files git does not ignore.
TEST_F(IgnoreWalk, ListsWhatGitListsAsUntrackedAndNotIgnored) {
  if (!zelvo_testing::git_available()) GTEST_SKIP() << "git is not installed";
  const fs::path repo = mkdir("repo");
  ASSERT_TRUE(zelvo_testing::run_git(repo, home_.path(), "init -q").has_value());
  dir_.write("repo/.gitignore", "*.o\n/out/\ndocs/**/draft*\n!important.o\ntmp*/\n");
  dir_.write("repo/src/.gitignore", "!keep.o\ngen/\n*.bak\n");
  dir_.write("repo/src/sub/.gitignore", "!*.bak\n");
  dir_.write("repo/.git/info/exclude", "*.secret\n");
  home_.write(".config/git/ignore", "*.swp\n");
  for (const char* f : {"a.c", "a.o", "important.o", "out/x", "src/out/y", "src/keep.o", "src/z.o", "src/gen/g.c", "src/sub/gen/h.c",
                        "src/sub/b.bak", "src/c.bak", "docs/a/b/draft1.md", "docs/draft2.md", "docs/final.md", "tmp1/x", "tmpfile",
                        "x.secret", "y.swp", "Zeta/A.txt", "[weird].txt", "sp ace.txt", "src/sub/deeper/k.o"}) {
    dir_.write(fs::path("repo") / f, "");
  }
  // With -z the paths are separated by NUL bytes and not quoted, so names with spaces or brackets
  // can be compared as they are.
  const auto out = zelvo_testing::run_git(repo, home_.path(), "ls-files --others --exclude-standard -z");
  ASSERT_TRUE(out.has_value());
  std::set<std::string> from_git;
  for (auto& path : zelvo_testing::split_nul(*out)) {
    // Git lists hidden files such as the .gitignore files themselves, while the walk skips them by
    // default. Paths with a dot at the start or after a slash are therefore taken out.
    if (path.find("/.") == std::string::npos && !path.starts_with('.')) from_git.insert(std::move(path));
  }
  std::set<std::string> files;
  for (const auto& s : walk(repo)) {
    // Git names files only, so the directories the walk reports are left out of the comparison.
    if (s.type == WalkEntryType::file) files.insert(s.relative);
  }
  EXPECT_EQ(files, from_git);
  // Names some files that must be present, so that two equally incomplete lists do not pass.
  EXPECT_THAT(files, testing::IsSupersetOf({"important.o", "src/out/y", "src/keep.o", "src/sub/b.bak", "tmpfile"}));
}

}  // namespace
