/*
 * Tests reading files named by a relative path beneath a skill directory, and reading a source
 * file by its full path. The relative path is first split into plain components; the read then
 * refuses links, anything but regular files, oversized files and text in a wrong encoding.
 * Failures carry both a message and an error code, and the tests compare messages where one code
 * covers several causes.
 */
#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "zelvo/sources/markdown_source.hpp"
#include "zelvo/sources/supporting_file.hpp"

using namespace zelvo::sources;
using zelvo_testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutside = "supporting file path must stay within the skill directory";
constexpr std::string_view kNoName = "supporting file path must name a file";
constexpr std::string_view kNotRegular = "supporting file is not a regular file";

// The "read: " prefix keeps the text of an unexpected success from passing for an error message,
// and shows it when the test fails.
std::string message_of(const std::expected<std::string, SupportingFileError>& r) {
  return r ? "read: " + *r : r.error().message;
}

}  // namespace

TEST(SupportingFile, RelativeComponents) {
  using Names = std::vector<fs::path>;
  EXPECT_EQ(relative_components("./notes.md"), Names{"notes.md"});
  EXPECT_EQ(relative_components("a/./b.md/"), (Names{"a", "b.md"}));
  // A ".." is refused wherever it stands, even in "a/../b.md", which would end up inside the
  // directory again.
  for (const char* refused : {"../x.md", "a/../b.md", "/x.md"}) {
    EXPECT_EQ(relative_components(refused).error().message, kOutside) << refused;
    EXPECT_EQ(relative_components(refused).error().code, std::errc::invalid_argument) << refused;
  }
  for (const char* empty : {"", "."}) EXPECT_EQ(relative_components(empty).error().message, kNoName) << empty;
}

TEST(SupportingFile, ReadsBeneathTheDirectory) {
  TempDir dir;
  dir.write("skill/notes.md", "notes");
  dir.write("skill/sub/deep.md", "deep");
  EXPECT_EQ(read_supporting_file(dir.path() / "skill", "./notes.md"), "notes");
  EXPECT_EQ(read_supporting_file(dir.path() / "skill", "sub/deep.md"), "deep");
  EXPECT_EQ(read_supporting_file(dir.path() / "skill", "missing.md").error().code, std::errc::no_such_file_or_directory);
}

TEST(SupportingFile, RefusesLinksAndWhatIsNotAFile) {
  TempDir dir;
  const auto skill = dir.path() / "skill";
  dir.write("skill/notes.md", "notes");
  dir.write("elsewhere/secret.md", "secret");
  fs::create_directories(skill / "folder.md");
  // The three links cover the three places where one can stand: the file itself, a folder on the
  // way to it, and the skill directory.
  fs::create_symlink(dir.path() / "elsewhere" / "secret.md", skill / "link.md");
  fs::create_directory_symlink(dir.path() / "elsewhere", skill / "linked");
  fs::create_directory_symlink(skill, dir.path() / "skill_link");

  EXPECT_EQ(message_of(read_supporting_file(skill, "link.md")), kNotRegular);
  EXPECT_EQ(message_of(read_supporting_file(skill, "folder.md")), kNotRegular);
  // The file behind the link is a regular one, so the refusal is due to the linked folder alone.
  EXPECT_EQ(message_of(read_supporting_file(skill, "linked/secret.md")),
            "supporting file path ancestor is not a regular directory");
  EXPECT_EQ(message_of(read_supporting_file(dir.path() / "skill_link", "notes.md")),
            "skill path ancestor is not a regular directory");
  EXPECT_EQ(message_of(read_supporting_file("skills/demo", "notes.md")), "skill path must be an absolute normalized path");
  // This path leads back to the same directory, yet its ".." is enough to refuse it.
  EXPECT_EQ(message_of(read_supporting_file(skill / ".." / "skill", "notes.md")), kOutside);
}

TEST(SupportingFile, SizeAndEncodingLimits) {
  TempDir dir;
  dir.write("limit.md", std::string(kSupportingFileMaxBytes, 'a'));
  // The limit itself is still allowed; one byte more is refused.
  dir.write("over.md", std::string(kSupportingFileMaxBytes + 1, 'a'));
  dir.write("latin1.md", "caf\xe9");
  EXPECT_EQ(read_supporting_file(dir.path(), "limit.md")->size(), kSupportingFileMaxBytes);
  auto over = read_supporting_file(dir.path(), "over.md");
  // The number is written out here, so a change of kSupportingFileMaxBytes has to be made in this
  // text too.
  EXPECT_EQ(message_of(over), "supporting file exceeds the maximum encoded size of 1048576 bytes");
  // Too large and wrongly encoded files share this code, so only the message tells them apart.
  EXPECT_EQ(over.error().code, std::errc::illegal_byte_sequence);
  EXPECT_EQ(read_supporting_file(dir.path(), "latin1.md").error().code, std::errc::illegal_byte_sequence);
}

TEST(SourceFile, ReadsInsideTheCanonicalParent) {
  TempDir dir;
  dir.write("real/p.md", "project");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  // A link on the way to the folder is resolved first; the file itself is never a link.
  EXPECT_EQ(read_source_file(dir.path() / "alias" / "p.md"), "project");
  // The target is a regular file in the same folder, and the link is refused all the same.
  fs::create_symlink(dir.path() / "real" / "p.md", dir.path() / "real" / "q.md");
  EXPECT_EQ(message_of(read_source_file(dir.path() / "real" / "q.md")), kNotRegular);
  EXPECT_EQ(message_of(read_source_file(dir.path() / "real" / "..")), "source path has no file name");
}
