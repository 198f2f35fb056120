/*
 * Checks opening files one path component at a time, on a small real tree in the temporary
 * directory. Each test builds the tree, walks to its root handle and opens single names from
 * there. The expectations cover reading in pieces, the exact error codes for links, wrong kinds
 * and missing names, and the refusal of names or roots of the wrong form.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "platform/beneath.hpp"

namespace fs = std::filesystem;
using platform::BeneathOpen;

namespace {

struct TempTree {
  TempTree() {
    std::string tmpl = (fs::temp_directory_path() / "zelvo-beneath-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "dir" / "sub");
    std::ofstream(root / "dir" / "file.txt", std::ios::binary) << "0123456789";
    // Both links lead to targets that open under their real names, so a refusal can only come from
    // the link.
    fs::create_directory_symlink(root / "dir", root / "dir_link");
    fs::create_symlink(root / "dir" / "file.txt", root / "dir" / "file_link");
  }
  ~TempTree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The handle of `root` itself, reached from "/".
  platform::BeneathHandle open_root() const {
    auto handle = platform::open_root_directory(root);
    EXPECT_TRUE(handle);
    // Dropping the leading "/" leaves single names, the only form open_beneath takes: /tmp/x is
    // opened as "tmp", then "x".
    for (const auto& part : root.relative_path()) {
      auto next = platform::open_beneath(*handle, part, BeneathOpen::Directory);
      EXPECT_TRUE(next) << part;
      handle = std::move(next);
    }
    return std::move(*handle);
  }
  fs::path root;
};

}  // namespace

TEST(Beneath, WalksDownAndReadsAFile) {
  TempTree tree;
  auto top = tree.open_root();
  auto dir = platform::open_beneath(top, "dir", BeneathOpen::Directory);
  ASSERT_TRUE(dir);
  auto file = platform::open_beneath(*dir, "file.txt", BeneathOpen::ReadFile);
  ASSERT_TRUE(file);
  auto info = file->info();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->regular);
  EXPECT_FALSE(info->directory);
  EXPECT_EQ(info->size, 10u);
  EXPECT_EQ(file->read_up_to(4), "0123");
  // Each read goes on where the last ended: four bytes, the remaining six although 100 are asked
  // for, then an empty string at the end.
  EXPECT_EQ(file->read_up_to(100), "456789");
  EXPECT_EQ(file->read_up_to(100), "");
}

TEST(Beneath, NeverFollowsALinkAndRefusesWrongKinds) {
  TempTree tree;
  auto top = tree.open_root();
  const auto loop = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(platform::open_beneath(top, "dir_link", BeneathOpen::Directory).error(), loop);
  auto dir = platform::open_beneath(top, "dir", BeneathOpen::Directory);
  ASSERT_TRUE(dir);
  EXPECT_EQ(platform::open_beneath(*dir, "file_link", BeneathOpen::ReadFile).error(), loop);
  EXPECT_EQ(platform::open_beneath(*dir, "file.txt", BeneathOpen::Directory).error(),
            std::make_error_code(std::errc::not_a_directory));
  EXPECT_EQ(platform::open_beneath(*dir, "missing", BeneathOpen::ReadFile).error(),
            std::make_error_code(std::errc::no_such_file_or_directory));
  // A directory opened for reading is opened; the caller sees what it is.
  auto sub = platform::open_beneath(*dir, "sub", BeneathOpen::ReadFile);
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->info()->directory);
}

TEST(Beneath, TakesOnlySingleNamesAndAbsoluteRoots) {
  TempTree tree;
  auto top = tree.open_root();
  const auto invalid = std::make_error_code(std::errc::invalid_argument);
  // This path exists below the root, so the error is about the slash and not a missing file.
  EXPECT_EQ(platform::open_beneath(top, "dir/file.txt", BeneathOpen::ReadFile).error(), invalid);
  EXPECT_EQ(platform::open_beneath(top, "", BeneathOpen::Directory).error(), invalid);
  EXPECT_EQ(platform::open_root_directory("relative/dir").error(), invalid);
}
