/*
 * Exercises temporary files that live as long as the handle that owns them. The tests create files
 * in a scratch directory and often count its entries afterwards, so that a leftover shows up. They
 * tell apart a handle that is destroyed, one that is moved from, one whose file is kept and one
 * whose file is removed early.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/environment.hpp"
#include "platform/temp_file.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using platform::TempFile;

namespace {

// Whether `name` is `prefix`, six ASCII letters or digits, then `suffix`. (The regex matchers of
// the test framework are not used: the POSIX regex functions they call are not glibc's in every
// binary that links the regex engine.)
bool is_temp_name(const std::string& name, std::string_view prefix, std::string_view suffix) {
  // Comes first: it keeps the loop below inside the name and stops prefix and suffix from
  // overlapping. For zelvo_prompt_ and .md the length must be 13 + 6 + 3 = 22.
  if (name.size() != prefix.size() + 6 + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  for (std::size_t i = prefix.size(); i < prefix.size() + 6; ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(TempFile, NewFileWithPrefixSixRandomCharactersAndSuffixRemovedWithItsHandle) {
  zelvo_testing::TempDir dir;
  fs::path path;
  {
    auto file = TempFile::create_in(dir.path(), "zelvo_prompt_", ".md", "# heading\n");
    ASSERT_TRUE(file.has_value()) << file.error().message();
    path = file->path();
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_TRUE(is_temp_name(path.filename().string(), "zelvo_prompt_", ".md")) << path;
    EXPECT_EQ(content_of(path), "# heading\n");
    // Exactly owner read and write: no access for group or others.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(TempFile, NamesAreUnique) {
  zelvo_testing::TempDir dir;
  std::vector<TempFile> files;
  std::set<fs::path> names;
  for (int i = 0; i < 200; ++i) {
    auto file = TempFile::create_in(dir.path(), ".tmp", ".yaml");
    ASSERT_TRUE(file.has_value()) << file.error().message();
    names.insert(file->path());
    // Keeping the handles keeps the files, so 200 names have to differ at the same time; a dropped
    // handle would free its name for reuse.
    files.push_back(std::move(*file));
  }
  EXPECT_EQ(names.size(), 200u);
  EXPECT_EQ(entries(dir.path()), 200u);
  files.clear();
  EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(TempFile, KeptFileStays) {
  zelvo_testing::TempDir dir;
  fs::path kept;
  {
    auto file = TempFile::create_in(dir.path(), "zelvo-", ".txt", "code");
    ASSERT_TRUE(file.has_value());
    kept = file->keep();
    // keep() gives up the removal, not the path: the handle still reports it.
    EXPECT_EQ(kept, file->path());
  }
  EXPECT_EQ(content_of(kept), "code");
}

TEST(TempFile, MovesHandOverTheFile) {
  zelvo_testing::TempDir dir;
  auto created_first = TempFile::create_in(dir.path(), "a", "");
  auto created_second = TempFile::create_in(dir.path(), "b", "");
  ASSERT_TRUE(created_first.has_value());
  ASSERT_TRUE(created_second.has_value());
  // Held in optionals so that reset() can end a handle's life at a chosen step.
  std::optional<TempFile> first(std::move(*created_first));
  std::optional<TempFile> second(std::move(*created_second));
  const fs::path first_path = first->path();
  const fs::path second_path = second->path();
  {
    TempFile moved(std::move(*first));
    EXPECT_EQ(moved.path(), first_path);
    // The target's own file goes when another is moved into it.
    *second = std::move(moved);
    EXPECT_FALSE(fs::exists(second_path));
    EXPECT_TRUE(fs::exists(first_path));
  }
  // The moved-from handles own nothing any more; the last owner removes the file.
  EXPECT_TRUE(fs::exists(first_path));
  // first was moved from, so ending it must not touch the file that second now owns.
  first.reset();
  EXPECT_TRUE(fs::exists(first_path));
  second.reset();
  EXPECT_FALSE(fs::exists(first_path));
}

TEST(TempFile, RemoveDeletesAtOnce) {
  zelvo_testing::TempDir dir;
  auto created = TempFile::create_in(dir.path(), "r", ".x", "bytes");
  ASSERT_TRUE(created.has_value());
  std::optional<TempFile> file(std::move(*created));
  const fs::path path = file->path();
  EXPECT_TRUE(file->remove().has_value());
  EXPECT_FALSE(fs::exists(path));
  // Gone already: removing again is no error, and the handle leaves a new file of that name alone.
  EXPECT_TRUE(file->remove().has_value());
  // The temporary stream closes at the end of this statement, so the new file is complete before
  // the handle goes.
  std::ofstream(path) << "someone else's";
  file.reset();
  EXPECT_TRUE(fs::exists(path));
}

TEST(TempFile, CreateUsesTheSystemTemporaryDirectory) {
  zelvo_testing::TempDir dir;
  {
    // Declared before the file, so the variable's scope ends after the file has been removed.
    platform::ScopedEnv tmpdir("TMPDIR", dir.path().string());
    EXPECT_EQ(platform::temp_directory(), dir.path());
    auto file = TempFile::create(".tmp", ".yaml", "- a\n");
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(file->path().parent_path(), dir.path());
  }
  EXPECT_EQ(entries(dir.path()), 0u);
  // An absent value and an empty one both lead to /tmp.
  for (std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    platform::ScopedEnv tmpdir("TMPDIR", unset);
    EXPECT_EQ(platform::temp_directory(), fs::path("/tmp"));
  }
}

TEST(TempFile, MissingDirectoryFailsAndLeavesNothing) {
  zelvo_testing::TempDir dir;
  // create_in() does not make the missing directory; the count below would show it.
  auto file = TempFile::create_in(dir.path() / "missing", "p", ".s", "x");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(entries(dir.path()), 0u);
}
