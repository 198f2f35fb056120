/*
 * Checks the listing and deletion of app files in data/apps under a temporary root. Listing merges
 * the names from a cache, which a fake supplies, with the names of the HTML files on disk.
 * Deletion is tried with plain, missing and refused names, and the files left on disk are checked
 * afterwards, because success alone does not tell whether something was removed.
 */
#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "zelvo/config/app_files.hpp"
#include "testing/temp_dir.hpp"

using namespace zelvo::config;
using zelvo_testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Returns the same prepared result on each call, either names or an error, so that a test can
// choose what the cache reports.
class FakeAppCache final : public AppCache {
 public:
  explicit FakeAppCache(std::expected<std::vector<std::string>, std::string> names) : names_(std::move(names)) {}
  std::expected<std::vector<std::string>, std::string> cached_app_names() const override { return names_; }

 private:
  std::expected<std::vector<std::string>, std::string> names_;
};

struct DataRoot {
  TempDir dir;
  // Members are initialised in order of declaration, so `dir` has to stand before `root`, which
  // takes its path from it.
  platform::ScopedEnv root{"ZELVO_PATH_ROOT", dir.path().string()};
  fs::path apps() const { return dir.path() / "data" / "apps"; }
  fs::path app(std::string_view name) const {
    return dir.write(fs::path("data") / "apps" / name, "<html></html>");
  }
};

}  // namespace

TEST(AppFiles, ListingJoinsTheCacheAndTheHtmlFiles) {
  DataRoot env;
  env.app("clock.html");
  env.app("notes.html");
  env.app("upper.HTML");
  env.app("page.htm");
  env.app(".html");
  FakeAppCache cache(std::vector<std::string>{"notes", "weather"});
  // "notes" is both cached and on disk but appears once. The other three files are left out: the
  // ending must be exactly ".html" in lower case, with a name before it.
  EXPECT_EQ(list_app_names(cache), (std::set<std::string>{"clock", "notes", "weather"}));
}

TEST(AppFiles, ListingWithoutAnAppsFolderHasTheCachedApps) {
  DataRoot env;
  FakeAppCache cache(std::vector<std::string>{"weather"});
  EXPECT_EQ(list_app_names(cache), std::set<std::string>{"weather"});
  EXPECT_FALSE(fs::exists(env.apps()));
}

TEST(AppFiles, ListingFailures) {
  DataRoot env;
  FakeAppCache broken(std::unexpected(std::string("cache file is corrupt")));
  // A failure of the cache gets a prefix, while the folder's failure below is the bare system
  // text.
  EXPECT_EQ(list_app_names(broken).error(), "Failed to list apps: cache file is corrupt");

  env.dir.write("data/apps", "a file where the folder should be");
  FakeAppCache cache(std::vector<std::string>{});
  EXPECT_EQ(list_app_names(cache).error(), std::make_error_code(std::errc::not_a_directory).message());
}

TEST(AppFiles, DeletesOnlyTheExactEntry) {
  DataRoot env;
  const auto demo = env.app("demo.html");
  // Differs only in its first letter, which needs a file system that tells letter case apart.
  const auto other_case = env.app("Demo.html");
  ASSERT_TRUE(delete_app_file("demo"));
  EXPECT_FALSE(fs::exists(demo));
  EXPECT_TRUE(fs::exists(other_case));
  // Gone already, or never there.
  EXPECT_TRUE(delete_app_file("demo"));
  EXPECT_TRUE(delete_app_file("missing"));
}

TEST(AppFiles, NamesThatCouldLeaveTheFolderDeleteNothing) {
  DataRoot env;
  // The files each refused name would reach if it were taken as given.
  const std::vector<fs::path> bystanders = {
      env.app("a/b.html"), env.app("a\\b.html"), env.app("...html"), env.app("..html"),
      env.dir.write("data/x.html", "outside"), env.app("nul")};
  // Each name has its bystander: ".." plus ".html" is "...html", and "../x" leads to data/x.html.
  // The last name is given with its length of 4 to keep the NUL byte; cut off there, it would
  // reach the file "nul".
  for (std::string_view name : {std::string_view(".."), std::string_view("."), std::string_view("a/b"),
                                std::string_view("a\\b"), std::string_view("../x"), std::string_view("nul\0", 4)}) {
    // A refused name reports success just like a missing app, so only the check of the files below
    // shows that nothing was deleted.
    EXPECT_TRUE(delete_app_file(name)) << name;
  }
  for (const auto& file : bystanders) EXPECT_TRUE(fs::exists(file)) << file;
}

TEST(AppFiles, DeleteWithoutAnAppsFolderSucceedsAndAFolderOfThatNameFails) {
  DataRoot env;
  EXPECT_TRUE(delete_app_file("demo"));
  EXPECT_FALSE(fs::exists(env.apps()));

  // A folder with a matching name must give an error and stay, so deletion is limited to files.
  fs::create_directories(env.apps() / "folder.html");
  EXPECT_EQ(delete_app_file("folder").error(), std::make_error_code(std::errc::is_a_directory).message());
  EXPECT_TRUE(fs::is_directory(env.apps() / "folder.html"));
}
