/*
 * Checks that reading a file as UTF-8 returns its text unchanged, or an error that says what is
 * wrong with the file. The bad files are created in a temporary directory, and each read runs
 * under a time guard.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "testing/hostile_files.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/text_file.hpp"

namespace {

namespace hostile = zelvo_testing::hostile;
using zelvo_common::read_utf8_file;
using zelvo_testing::TempDir;

TEST(ReadUtf8File, FailuresSayWhatIsWrongWithTheFile) {
  TempDir dir;
  hostile::make_non_regular_file(hostile::FileKind::Fifo, dir.path() / "fifo");
  hostile::make_non_regular_file(hostile::FileKind::Device, dir.path() / "device");
  // A lone 0xE9 starts a three-byte UTF-8 sequence that never completes. The temporary stream
  // closes at the end of the statement, so the bytes are written before any read.
  std::ofstream(dir.path() / "latin1.txt", std::ios::binary) << "caf\xe9";
  std::ofstream(dir.path() / "good.txt", std::ios::binary) << "caf\xc3\xa9\n";
  const struct {
    const char* name;
    const char* message;
  } cases[] = {
      {"fifo", "not a regular file"},
      {"device", "not a regular file"},
      {"latin1.txt", "stream did not contain valid UTF-8"},
      {"missing.txt", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / c.name;
    // Starts out holding an empty string, so a callback that never assigns it fails the check
    // below.
    std::expected<std::string, zelvo_common::FileReadError> read;
    // Opening a FIFO that has no writer can block forever, hence the guard.
    EXPECT_TRUE(hostile::returns_in_time(path, [&] { read = read_utf8_file(path); }));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.message);
  }
  EXPECT_EQ(read_utf8_file(dir.path() / "good.txt").value(), "caf\xc3\xa9\n");
}

}  // namespace
