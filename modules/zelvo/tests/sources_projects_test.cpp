/*
 * Tests project sources kept as Markdown files in a store below a configurable root directory.
 * Each test builds a DataRoot, which points the root variable at a fresh temporary directory, and
 * then writes project files into it. Single files are turned into entries by source_from_markdown,
 * while list_projects finds the store through the variable, so the DataRoot has to stay alive
 * during those calls.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/environment.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/sources/projects.hpp"

using namespace zelvo::sources;
using zelvo_testing::TempDir;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The order of the members matters: root is initialized from dir.path(), so dir must be declared
// first. Destruction runs the other way, so the variable is released before the directory.
struct DataRoot {
  TempDir dir;
  platform::ScopedEnv root{"ZELVO_PATH_ROOT", dir.path().string()};
  fs::path project(std::string_view name, std::string_view text) const {
    return dir.write(fs::path("data") / "projects" / name, text);
  }
};

std::vector<std::string> names_of(const std::vector<SourceEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Sorting makes the comparison independent of the listing order. Upper case sorts before lower
  // case, so "GAMMA" comes before "alpha".
  std::ranges::sort(names);
  return names;
}

}  // namespace

TEST(Projects, EntryFromAProjectFile) {
  DataRoot env;
  const auto path = env.project("garden.md",
                                "---\nname: Garden Planner\ndescription: Beds and seeds\n"
                                "workingDirs:\n  - /home/tester/garden\n---\n\nPlant in May.\n");
  // The entry's name is the file name without its extension; the name in the front matter is kept
  // as the title property instead.
  SourceEntry expected;
  expected.type = SourceType::Project;
  expected.name = "garden";
  expected.description = "Beds and seeds";
  expected.content = "Plant in May.";
  expected.path = path.string();
  expected.global = true;
  expected.writable = true;
  expected.properties = {{"title", "Garden Planner"}, {"workingDirs", json::array({"/home/tester/garden"})}};
  EXPECT_EQ(source_from_markdown(path), expected);
  EXPECT_EQ(project_path("garden"), path);
}

TEST(Projects, TitleOnlyWhenItDiffersFromTheName) {
  DataRoot env;
  struct Case {
    std::string_view text;
    std::optional<std::string> title;
  };
  // The name is compared with "garden", the file's stem, and case counts: "garden" gives no title,
  // but "Garden" does.
  const Case cases[] = {
      {"---\nname: garden\n---\n", std::nullopt},
      {"---\ndescription: no name\n---\n", std::nullopt},
      // A title key of the front matter gives way to the name.
      {"---\nname: Garden\ntitle: Other\n---\n", "Garden"},
      {"---\ntitle: Kept\n---\n", "Kept"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so the stem stays "garden" throughout.
    auto entry = source_from_markdown(env.project("garden.md", c.text));
    ASSERT_TRUE(entry) << c.text;
    auto title = entry->properties.find("title");
    if (c.title) {
      ASSERT_NE(title, entry->properties.end()) << c.text;
      EXPECT_EQ(title->second, *c.title) << c.text;
    } else {
      EXPECT_EQ(title, entry->properties.end()) << c.text;
    }
  }
}

TEST(Projects, FileWithoutFrontMatterIsAllContent) {
  DataRoot env;
  auto entry = source_from_markdown(env.project("plain.md", "just notes\n---\nmore\n"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "plain");
  // One "---" line is not a complete front matter, so nothing is cut or trimmed, not even the last
  // newline.
  EXPECT_EQ(entry->content, "just notes\n---\nmore\n");
  EXPECT_EQ(entry->description, "");
  EXPECT_TRUE(entry->properties.empty());
}

TEST(Projects, ListingTakesLowerCaseMarkdownFilesOnly) {
  DataRoot env;
  env.project("alpha.md", "---\nname: Alpha\n---\n");
  env.project("beta.md", "beta notes");
  env.project("GAMMA.MD", "upper-case extension");
  env.project("delta.Md", "mixed-case extension");
  env.project("notes.txt", "not markdown");
  env.project("latin1.md", "caf\xe9");  // not text: rejected by the reader
  // The folder and the link both have a matching extension, so leaving them out depends on the
  // kind of directory entry and not on its name.
  fs::create_directories(env.dir.path() / "data" / "projects" / "folder.md");
  fs::create_symlink(env.dir.path() / "data" / "projects" / "beta.md",
                     env.dir.path() / "data" / "projects" / "link.md");
  auto projects = list_projects();
  ASSERT_TRUE(projects) << projects.error();
  EXPECT_EQ(names_of(*projects), (std::vector<std::string>{"alpha", "beta"}));

  env.project("GAMMA.md", "lower-case extension now");
  EXPECT_EQ(names_of(*list_projects()), (std::vector<std::string>{"GAMMA", "alpha", "beta"}));
}

TEST(Projects, MissingStoreIsEmptyAndAnUnreadableOneFails) {
  DataRoot env;
  auto none = list_projects();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Listing must not create the store as a side effect.
  EXPECT_FALSE(fs::exists(env.dir.path() / "data"));

  env.dir.write("data/projects", "a file where the folder should be");
  // The system's part of the message is built from the error code, so the test does not depend on
  // the platform's wording.
  EXPECT_EQ(list_projects().error(),
            "Failed to read projects dir: " + std::make_error_code(std::errc::not_a_directory).message());
}
