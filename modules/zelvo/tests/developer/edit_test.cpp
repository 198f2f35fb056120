/*
 * Runs the write and edit tools on real files in a temporary directory and compares both the exact
 * message and the bytes left on disk. The fixture passes that directory as the working directory
 * and keeps one tool state for all calls of a test. Most cases first put raw bytes in place, then
 * call a tool, then read the bytes back, so encoding, line endings and refusals are judged by
 * content. Directory listings show in addition that no temporary file stays behind. Some tests
 * depend on the user's privileges and skip themselves when those do not fit.
 */
#include "zelvo/agents/platform_extensions/developer/edit.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/environment.hpp"
#include "testing/hostile_files.hpp"
#include "testing/temp_dir.hpp"

namespace zelvo::developer {
namespace {

namespace fs = std::filesystem;
namespace hostile = zelvo_testing::hostile;
using namespace std::string_view_literals;
using zelvo_provider_types::mcp::CallToolResult;
using zelvo_testing::file_mode;
using zelvo_testing::read_file;

// A tool result reduced to what the tests compare: its text and whether it is an error.
struct Outcome {
  std::string text;
  bool is_error = false;
};

// The one text item of a tool result; a result of any other shape fails the test.
Outcome outcome(const CallToolResult& result) {
  EXPECT_EQ(result.content.size(), 1U);
  EXPECT_FALSE(result.structured_content.has_value());
  // EXPECT_EQ only records a failure, so this return is what keeps content[0] from being read in
  // an empty result.
  if (result.content.size() != 1) return {};
  const auto* text = std::get_if<zelvo_provider_types::mcp::TextContent>(&result.content[0]);
  EXPECT_NE(text, nullptr);
  // An unset is_error counts as success.
  return {text ? text->text : std::string(), result.is_error.value_or(false)};
}

// The names in a directory, to see that no temporary file is left behind.
std::set<std::string> entries(const fs::path& dir) {
  // A set makes the comparison independent of the order in which the directory is read.
  // Subdirectories are listed by name but not entered.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class FileTools : public ::testing::Test {
 protected:
  // A legacy code page for the files that are neither UTF-8 nor UTF-16, whatever the machine's.
  platform::ScopedEnv lc_all_{"LC_ALL", "zh_CN.GBK"};

  // The path is handed over as the test wrote it, with the temporary directory as the base for
  // relative paths. Messages can therefore be compared with the short name.
  Outcome write(std::string path, std::string content) {
    return outcome(write_file_tool(state_, FileWriteParams{std::move(path), std::move(content)}, dir_.path()));
  }
  Outcome edit(std::string path, std::string before, std::string after) {
    return outcome(
        edit_file_tool(state_, FileEditParams{std::move(path), std::move(before), std::move(after)}, dir_.path()));
  }
  // Views carry their own length, so the zero bytes of UTF-16 content reach the file.
  fs::path put(std::string_view name, std::string_view bytes) { return dir_.write(name, bytes); }
  std::string bytes_of(std::string_view name) { return read_file(dir_.path() / name); }

  FileToolsState state_;
  zelvo_testing::TempDir dir_;
};

TEST_F(FileTools, WriteCreatesMissingDirectoriesAndNamesThePathAsGiven) {
  const auto r = write("a/b/c.txt", "one\ntwo\nthree\n");
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.text, "Created a/b/c.txt (3 lines)");
  EXPECT_EQ(bytes_of("a/b/c.txt"), "one\ntwo\nthree\n");
  // A leftover temporary file beside c.txt would show up as a second entry.
  EXPECT_EQ(entries(dir_.path() / "a/b"), std::set<std::string>{"c.txt"});
}

TEST_F(FileTools, WriteCountsLines) {
  struct Case {
    std::string_view content;
    int lines;
  };
  // The count is the number of line feeds, plus one if text follows the last of them: "\n\n\nz"
  // has three and a tail, so 4, while "x\n" and "x" both give 1. A carriage return adds nothing.
  const Case cases[] = {{"", 0}, {"x", 1}, {"x\n", 1}, {"x\ny", 2}, {"\n", 1}, {"a\r\nb\r\n", 2}, {"\n\n\nz", 4}};
  int n = 0;
  for (const auto& c : cases) {
    // A fresh name for each case keeps the message at "Created"; writing over an existing file
    // says "Wrote".
    const auto name = "f" + std::to_string(n++) + ".txt";
    const auto r = write(name, std::string(c.content));
    EXPECT_EQ(r.text, "Created " + name + " (" + std::to_string(c.lines) + " lines)");
    EXPECT_EQ(bytes_of(name), c.content);
    EXPECT_TRUE(fs::is_regular_file(dir_.path() / name));
  }
}

TEST_F(FileTools, WriteKeepsTheEncodingOfTheFileItReplaces) {
  struct Case {
    std::string_view old_bytes;
    std::string_view new_bytes;  // of "\u4F60 ok\n"
    // The suffix expected in the message; it is empty when the result is UTF-8 without a byte
    // order mark.
    std::string_view note;
  };
  // The sv suffix keeps the embedded zero bytes, where a plain literal would end at the first one.
  // U+4F60 becomes 60 4F in little endian, 4F 60 in big endian, E4 BD A0 in UTF-8 and C4 E3 in
  // code page 936. The bytes BE C9 are not valid UTF-8, so they are read in the code page set by
  // the fixture's LC_ALL.
  const Case cases[] = {
      {"\xFF\xFEo\0l\0d\0"sv, "\xFF\xFE\x60\x4F \0o\0k\0\n\0"sv, " (encoded as UTF-16 LE)"},
      {"\xFE\xFF\0o\0l\0d"sv, "\xFE\xFF\x4F\x60\0 \0o\0k\0\n"sv, " (encoded as UTF-16 BE)"},
      {"\xEF\xBB\xBFold"sv, "\xEF\xBB\xBF\xE4\xBD\xA0 ok\n"sv, " (encoded as UTF-8 with BOM)"},
      {"\xBE\xC9"sv, "\xC4\xE3 ok\n"sv, " (encoded as code page 936)"},
      {"old"sv, "\xE4\xBD\xA0 ok\n"sv, ""},
      {"\x01\xFF\xFF\x00 binary"sv, "\xE4\xBD\xA0 ok\n"sv, ""},  // not text: the new content is UTF-8
  };
  for (const auto& c : cases) {
    // The old bytes must be put back for each case, since the write before has replaced them and
    // the encoding is taken from what is on disk.
    put("f.txt", c.old_bytes);
    const auto r = write("f.txt", "\u4F60 ok\n");
    EXPECT_FALSE(r.is_error) << r.text;
    EXPECT_EQ(r.text, "Wrote f.txt (1 lines)" + std::string(c.note));
    EXPECT_EQ(bytes_of("f.txt"), c.new_bytes) << c.note;
  }
}

TEST_F(FileTools, WriteRefusesContentTheFilesCodePageCannotHoldAndLeavesTheFile) {
  // These four bytes are two characters in code page 936 and are not valid UTF-8, so the file
  // counts as legacy text. U+1F600 has no place in that code page.
  put("gbk.txt", "\xC4\xE3\xBA\xC3");
  const auto r = write("gbk.txt", "smile \U0001F600");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text,
            "Failed to write gbk.txt: the existing file uses code page 936 and the new content contains characters "
            "that encoding cannot represent \u2014 use file_edit to change only the parts you need, or write to a new "
            "path (new files use UTF-8)");
  EXPECT_EQ(bytes_of("gbk.txt"), "\xC4\xE3\xBA\xC3");
  EXPECT_EQ(entries(dir_.path()), std::set<std::string>{"gbk.txt"});
}

TEST_F(FileTools, WriteThatCannotCreateTheDirectoryShowsTheResolvedDirectory) {
  // A regular file stands where a directory is needed, so creating plain/sub must fail. This
  // message carries the full resolved path, unlike the write errors, which repeat the path as
  // given.
  put("plain", "x");
  const auto r = write("plain/sub/f.txt", "y");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "Failed to create directory " + (dir_.path() / "plain/sub").string() + ": " +
                        std::make_error_code(std::errc::not_a_directory).message());
}

TEST_F(FileTools, WriteOverADirectoryFails) {
  fs::create_directory(dir_.path() / "d");
  const auto r = write("d", "y");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "Failed to write d: " + std::make_error_code(std::errc::is_a_directory).message());
  EXPECT_TRUE(fs::is_directory(dir_.path() / "d"));
}

// Opening a pipe can wait for its other end, so a tool that opened one in the ordinary way could
// hang this test instead of failing it.
TEST_F(FileTools, APipeOrASocketIsNeitherReadNorReplaced) {
  for (const auto kind : {hostile::FileKind::Fifo, hostile::FileKind::Socket}) {
    const auto name = std::string(hostile::file_kind_name(kind));
    hostile::make_non_regular_file(kind, dir_.path() / name);
    const auto invalid = std::make_error_code(std::errc::invalid_argument).message();
    EXPECT_EQ(write(name, "x").text, "Failed to write " + name + ": " + invalid);
    const auto edited = edit(name, "a", "b");  // opening a socket fails, reading a pipe is refused
    EXPECT_TRUE(edited.is_error);
    EXPECT_TRUE(edited.text.starts_with("Failed to read " + name + ": ")) << edited.text;
    // symlink_status looks at the entry itself. A regular file here would mean that the pipe or
    // socket had been replaced by the new content.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(dir_.path() / name))) << name;
  }
  EXPECT_EQ(entries(dir_.path()), (std::set<std::string>{"fifo", "socket"}));
}

TEST_F(FileTools, WriteAndEditKeepTheAccessMode) {
  // The modes differ in group and execute bits, which a newly created file would not get by
  // default. Keeping them takes an explicit step if the content goes through a new file.
  for (const unsigned mode : {0600U, 0640U, 0755U, 0620U}) {
    const auto path = put("m.txt", "alpha\n");
    fs::permissions(path, static_cast<fs::perms>(mode));
    EXPECT_FALSE(edit("m.txt", "alpha", "beta").is_error);
    EXPECT_EQ(file_mode(path), mode);
    EXPECT_FALSE(write("m.txt", "gamma\n").is_error);
    EXPECT_EQ(file_mode(path), mode);
    EXPECT_EQ(bytes_of("m.txt"), "gamma\n");
    fs::permissions(path, fs::perms::owner_all);
  }
}

TEST_F(FileTools, WriteAndEditKeepTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a privileged process can give a file to another user";
  const auto path = put("o.txt", "alpha\n");
  // User and group get different numbers, so a mix-up of the two would show as well.
  ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
  EXPECT_FALSE(edit("o.txt", "alpha", "beta").is_error);
  EXPECT_FALSE(write("o.txt", "gamma\n").is_error);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321U);
  EXPECT_EQ(st.st_gid, 8765U);
}

TEST_F(FileTools, WritingThroughASymbolicLinkChangesItsTargetAndKeepsTheLink) {
  fs::create_directory(dir_.path() / "real");
  // The target holds UTF-16 LE, so the encoding note in the messages proves that the existing
  // target was examined and not just the link.
  const auto target = put("real/t.txt", "\xFF\xFEo\0"sv);
  fs::create_symlink("real/t.txt", dir_.path() / "hop");  // relative to the link's directory
  // link points to hop by absolute path and hop points to the target by relative path, so both
  // kinds must be followed, one after the other.
  fs::create_symlink(dir_.path() / "hop", dir_.path() / "link");

  EXPECT_EQ(write("link", "new").text, "Wrote link (1 lines) (encoded as UTF-16 LE)");
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "link"));
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "hop"));
  EXPECT_EQ(read_file(target), "\xFF\xFEn\0e\0w\0"sv);

  // The edit sees the "new" written through the link above and turns it into "now". The order of
  // the two calls matters.
  EXPECT_EQ(edit("link", "ew", "ow").text, "Edited link (1 lines -> 1 lines) (file encoding: UTF-16 LE)");
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "link"));
  EXPECT_EQ(read_file(target), "\xFF\xFEn\0o\0w\0"sv);
  // The new content may not leave a temporary file beside the real target either.
  EXPECT_EQ(entries(dir_.path() / "real"), std::set<std::string>{"t.txt"});
}

TEST_F(FileTools, WritingThroughADanglingLinkCreatesItsTarget) {
  fs::create_symlink("later.txt", dir_.path() / "link");
  // The link exists but its target does not, so the message says "Created" and the relative target
  // is placed in the link's own directory.
  EXPECT_EQ(write("link", "x\n").text, "Created link (1 lines)");
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "link"));
  EXPECT_EQ(bytes_of("later.txt"), "x\n");
}

TEST_F(FileTools, AFailedWriteLeavesTheOldBytes) {
  // A file size limit fails the write of the new bytes, also for a privileged process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with "file too large" instead, and that is the error the messages
  // must carry.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  put("big.txt", "old\n");
  rlimit small = saved;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard limit
  // again. Both attempts exceed 1024 bytes: the write has 4096, the edit 4097 with the remaining
  // line feed.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string large(4096, 'x');
  const auto written = write("big.txt", large);
  const auto edited = edit("big.txt", "old", large);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit applies to the whole process, including any file the test runner writes, so limit
  // and handler are restored before the results are checked.
  std::signal(SIGXFSZ, old_handler);

  const auto too_large = std::make_error_code(std::errc::file_too_large).message();
  EXPECT_TRUE(written.is_error);
  EXPECT_EQ(written.text, "Failed to write big.txt: " + too_large);
  EXPECT_TRUE(edited.is_error);
  EXPECT_EQ(edited.text, "Failed to write big.txt: " + too_large);
  EXPECT_EQ(bytes_of("big.txt"), "old\n");
  EXPECT_EQ(entries(dir_.path()), std::set<std::string>{"big.txt"});
}

TEST_F(FileTools, AReadOnlyFileIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "a privileged process may write any file";
  const auto path = put("ro.txt", "old\n");
  // Replacing a file by renaming another over it needs write permission on the directory only. The
  // tools must therefore respect the file's own mode, and the edit can still read the file before
  // it is refused.
  fs::permissions(path, fs::perms::owner_read);
  const auto denied = std::make_error_code(std::errc::permission_denied).message();
  EXPECT_EQ(write("ro.txt", "new\n").text, "Failed to write ro.txt: " + denied);
  EXPECT_EQ(edit("ro.txt", "old", "new").text, "Failed to write ro.txt: " + denied);
  EXPECT_EQ(bytes_of("ro.txt"), "old\n");
  EXPECT_EQ(file_mode(path), 0400U);
}

TEST_F(FileTools, AFileInAnUnwritableDirectoryIsLeftAsItWas) {
  if (::geteuid() == 0) GTEST_SKIP() << "a privileged process may write any directory";
  put("ro/f.txt", "old\n");
  // Read and execute permission still allow f.txt to be found and opened, but the directory
  // accepts no new entries. The file's own mode is not changed, so the refusal comes from the
  // directory.
  fs::permissions(dir_.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  const auto written = write("ro/f.txt", "new\n");
  const auto edited = edit("ro/f.txt", "old", "new");
  // Write permission comes back before the checks, as the files in the directory could not be
  // deleted without it.
  fs::permissions(dir_.path() / "ro", fs::perms::owner_all);
  const auto denied = std::make_error_code(std::errc::permission_denied).message();
  EXPECT_EQ(written.text, "Failed to write ro/f.txt: " + denied);
  EXPECT_EQ(edited.text, "Failed to write ro/f.txt: " + denied);
  EXPECT_EQ(bytes_of("ro/f.txt"), "old\n");
}

TEST_F(FileTools, EditReplacesTheOneOccurrenceAndKeepsLineEndings) {
  put("crlf.txt", "one\r\ntwo\r\nthree\r\n");
  // The line counts describe the two texts, one line for "two" and two for its replacement. The
  // replacement brings its own \r\n, and the endings around it stay as they were.
  const auto r = edit("crlf.txt", "two", "2\r\nand a half");
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.text, "Edited crlf.txt (1 lines -> 2 lines)");
  EXPECT_EQ(bytes_of("crlf.txt"), "one\r\n2\r\nand a half\r\nthree\r\n");
}

TEST_F(FileTools, EditKeepsTheFilesEncoding) {
  struct Case {
    std::string_view old_bytes;
    std::string_view new_bytes;  // after replacing "b" with "\u4F60"
    // The encoding as the message names it. Edit writes "file encoding:" where write says "encoded
    // as".
    std::string_view name;
  };
  // The literals are split after some hex escapes because a following a or b would be read as
  // another hex digit. In the first case the pair 62 00 for "b" becomes 60 4F, while the byte
  // order mark, the "a" and the line ending stay.
  const Case cases[] = {
      {"\xFF\xFE" "a\0b\0\r\0\n\0"sv, "\xFF\xFE" "a\0\x60\x4F\r\0\n\0"sv, "UTF-16 LE"},
      {"\xFE\xFF\0a\0b\0\r\0\n"sv, "\xFE\xFF\0a\x4F\x60\0\r\0\n"sv, "UTF-16 BE"},
      {"\xEF\xBB\xBF" "ab\r\n"sv, "\xEF\xBB\xBF" "a\xE4\xBD\xA0\r\n"sv, "UTF-8 with BOM"},
      {"a\xBA\xC3" "b\r\n"sv, "a\xBA\xC3\xC4\xE3\r\n"sv, "code page 936"},
  };
  for (const auto& c : cases) {
    put("e.txt", c.old_bytes);
    const auto r = edit("e.txt", "b", "\u4F60");
    EXPECT_EQ(r.text, "Edited e.txt (1 lines -> 1 lines) (file encoding: " + std::string(c.name) + ")");
    EXPECT_EQ(bytes_of("e.txt"), c.new_bytes) << c.name;
  }
}

TEST_F(FileTools, RefusedEditsLeaveTheFileAsItWas) {
  struct Case {
    std::string_view locale;
    std::string_view name;
    std::string_view bytes;
    std::string_view before, after;
    std::string message;
  };
  // The first edit finds its text, as BA C3 is U+597D, but the replacement cannot be encoded. In
  // the second, one byte after the UTF-16 mark is only half a unit, and a UTF-8 locale offers no
  // legacy code page. In the third, a lone FF is no character in code page 936.
  const Case cases[] = {
      {"zh_CN.GBK", "gbk.txt", "\xC4\xE3\xBA\xC3", "\u597D", "\U0001F600",
       "Failed to edit gbk.txt: edited content cannot be written back as code page 936: text contains characters "
       "that code page 936 cannot represent"},
      {"C.UTF-8", "blob.bin", "\xFF\xFE\x01", "a", "b",
       "Failed to edit blob.bin: file is not decodable as UTF-8, UTF-16, or this system's legacy code page \u2014 it "
       "may be binary or use an unsupported encoding"},
      {"zh_CN.GBK", "blob.bin", "\xFF", "a", "b",
       "Failed to edit blob.bin: file is not decodable as UTF-8, UTF-16, or this system's legacy code page \u2014 it "
       "may be binary or use an unsupported encoding"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each case runs under its own locale in place of the fixture's.
    const platform::ScopedEnv locale("LC_ALL", std::string(c.locale));
    put(c.name, c.bytes);
    const auto r = edit(std::string(c.name), std::string(c.before), std::string(c.after));
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, c.message);
    EXPECT_EQ(bytes_of(c.name), c.bytes);
  }
}

TEST_F(FileTools, EditOfAMissingFileFailsAndCreatesNothing) {
  const auto r = edit("sub/none.txt", "a", "b");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "Failed to read sub/none.txt: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  // Unlike write, edit must not create the missing directory sub.
  EXPECT_TRUE(entries(dir_.path()).empty());
}

TEST_F(FileTools, EditThatFindsNothingSuggestsALineAndShowsThePreview) {
  put("g.txt", "alpha\nbeta\ngamma\ndelta\nepsilon\nzeta\n");
  const auto r = edit("g.txt", "  gamma ray \nmore", "x");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text,
            "No match found for the specified text.\n\nDid you mean:\n```\nalpha\nbeta\ngamma\ndelta\nepsilon\n```"
            "\n\nFile preview:\n```\nalpha\nbeta\ngamma\ndelta\nepsilon\nzeta\n```");
  EXPECT_EQ(bytes_of("g.txt"), "alpha\nbeta\ngamma\ndelta\nepsilon\nzeta\n");
}

TEST_F(FileTools, SuggestionRules) {
  struct Case {
    std::string_view name;
    std::string_view file;
    std::string_view before;
    // The suggested lines, or nothing when the message must go straight from its first sentence to
    // the preview.
    std::optional<std::string_view> snippet;
  };
  const Case cases[] = {
      {"a line holds the first line", "one\ntwo\nthree\nfour\nfive\nsix\n", "hre\nnothing", "one\ntwo\nthree\nfour\nfive"},
      {"clipped at the top", "one\ntwo\nthree\nfour\n", "ne x", std::nullopt},
      {"clipped at the top, found", "one\ntwo\nthree\nfour\n", "on\nzzz", "one\ntwo\nthree"},
      {"clipped at the end", "one\ntwo\nthree\nfour\n", "fou\nzzz", "two\nthree\nfour"},
      {"the file's trimmed line inside the first line", "x\n  two  \ny\n", "a two b", "x\n  two  \ny"},
      {"the carriage return of before is dropped", "one\ntwo\n", "tw\r\nzzz", "one\ntwo"},
      {"a crlf file's lines", "one\r\ntwo\r\n", "tw\nzzz", "one\ntwo"},
      {"a blank first line gives none", "one\n\ntwo\n", "\ntwo x", std::nullopt},
      {"a white first line gives none", "one\n\ntwo\n", "  \t\ntwo x", std::nullopt},
      {"a blank file line qualifies", "aa\nbb\ncc\n\ndd\nee\nff\n", "zz", "bb\ncc\n\ndd\nee"},
      {"nothing qualifies", "aa\nbb\n", "zz", std::nullopt},
  };
  for (const auto& c : cases) {
    put("s.txt", c.file);
    const auto r = edit("s.txt", std::string(c.before), "x");
    EXPECT_TRUE(r.is_error) << c.name;
    const auto preview_at = r.text.find("\n\nFile preview:\n");
    ASSERT_NE(preview_at, std::string::npos) << c.name;
    // What stands before the preview is compared as a whole, so an unexpected suggestion fails the
    // test just as a missing one does.
    const auto head = r.text.substr(0, preview_at);
    if (c.snippet) {
      EXPECT_EQ(head, "No match found for the specified text.\n\nDid you mean:\n```\n" + std::string(*c.snippet) + "\n```")
          << c.name;
    } else {
      EXPECT_EQ(head, "No match found for the specified text.") << c.name;
    }
  }
}

TEST_F(FileTools, PreviewShowsTwentyLines) {
  const auto numbered = [](int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
  };
  // Cuts off any suggestion before the preview. If there is no preview, substr throws and the test
  // fails.
  const auto preview = [](const std::string& r) { return r.substr(r.find("File preview:\n")); };
  put("p.txt", numbered(25));
  auto first20 = numbered(20);
  // The preview joins its lines with line feeds, and the one after the last shown line belongs to
  // the closing fence or the count of further lines.
  first20.pop_back();
  EXPECT_EQ(preview(edit("p.txt", "zz", "x").text), "File preview:\n```\n" + first20 + "\n... (5 more lines)\n```");
  put("p.txt", numbered(20));
  // Exactly twenty lines fit, so no count of further lines may appear.
  EXPECT_EQ(preview(edit("p.txt", "zz", "x").text), "File preview:\n```\n" + first20 + "\n```");
  put("p.txt", "");
  // An empty file has no lines at all, so not even the rule for blank lines yields a suggestion.
  EXPECT_EQ(edit("p.txt", "zz", "x").text,
            "No match found for the specified text.\n\nFile preview:\n```\n(file is empty)\n```");
}

TEST_F(FileTools, EditWithSeveralMatchesShowsTheFirstTwo) {
  put("m.txt", "x = 1\nfoo()\ny = 2\nz = 3\nfoo()\n");
  // Each match is shown with one line before and one after it. The second stands on the last line,
  // so nothing follows it.
  EXPECT_EQ(edit("m.txt", "foo()", "bar()").text,
            "Found 2 matches. Please provide more context to identify a unique match:\n"
            "\nMatch 1 (line 2):\n```\nx = 1\nfoo()\ny = 2\n```"
            "\nMatch 2 (line 5):\n```\nz = 3\nfoo()\n```");
  put("m.txt", "foo foo\nfoo\n");
  const auto three = edit("m.txt", "foo", "bar");
  EXPECT_TRUE(three.is_error);
  EXPECT_EQ(three.text,
            "Found 3 matches. Please provide more context to identify a unique match:\n"
            "\nMatch 1 (line 1):\n```\nfoo foo\nfoo\n```"
            "\nMatch 2 (line 1):\n```\nfoo foo\nfoo\n```"
            "\n\n...and 1 more");
  EXPECT_EQ(bytes_of("m.txt"), "foo foo\nfoo\n");
  // Occurrences do not overlap: "aaaa" holds "aa" twice.
  put("m.txt", "aaaa");
  // The search goes on after the end of a match, so the hits are at offsets 0 and 2 and not at 1.
  // The eight characters compared include the space after the digit, which rules out a longer
  // number.
  EXPECT_EQ(edit("m.txt", "aa", "b").text.substr(0, 8), "Found 2 ");
}

TEST_F(FileTools, AnEmptyBeforeMatchesAtEveryCharacterBoundary) {
  struct Case {
    std::string_view file;
    std::size_t matches;
    int second_line;
  };
  const Case cases[] = {{"abc", 4, 1}, {"\u65E5\u672C", 3, 1}, {"\nx", 3, 2}, {"\U0001F600", 2, 1}};
  for (const auto& c : cases) {
    put("b.txt", c.file);
    const auto r = edit("b.txt", "", "x");
    EXPECT_TRUE(r.is_error);
    EXPECT_TRUE(r.text.starts_with("Found " + std::to_string(c.matches) + " matches.")) << r.text;
    EXPECT_NE(r.text.find("\nMatch 2 (line " + std::to_string(c.second_line) + "):\n"), std::string::npos) << r.text;
    EXPECT_EQ(bytes_of("b.txt"), c.file);
  }
  // An empty file has just one boundary, so the empty search text is unique there and the edit
  // goes through. This is how edit can fill an empty file.
  put("b.txt", "");
  EXPECT_EQ(edit("b.txt", "", "new\ncontent").text, "Edited b.txt (0 lines -> 2 lines)");
  EXPECT_EQ(bytes_of("b.txt"), "new\ncontent");
}

TEST_F(FileTools, LineFeedsDoNotMatchCarriageReturnLineFeeds) {
  put("w.txt", "one\r\ntwo\r\n");
  // Line endings are not converted for the search. A caller has to write \r\n in the search text
  // to match across lines of such a file.
  const auto r = edit("w.txt", "one\ntwo", "x");
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(r.text.starts_with("No match found for the specified text.")) << r.text;
  EXPECT_EQ(bytes_of("w.txt"), "one\r\ntwo\r\n");
}

TEST_F(FileTools, DeletingTextCountsNoLines) {
  put("d.txt", "keep\ndrop\nme\nkeep\n");
  // The removed text ends in a line feed and counts as two lines; the empty replacement counts as
  // none.
  EXPECT_EQ(edit("d.txt", "drop\nme\n", "").text, "Edited d.txt (2 lines -> 0 lines)");
  EXPECT_EQ(bytes_of("d.txt"), "keep\nkeep\n");
}

TEST_F(FileTools, MessagesNameThePathAsGivenWhateverItResolvesTo) {
  put("f.txt", "a\n");
  // The path is not shortened by its text alone: sub does not exist, so going through it and back
  // fails even though f.txt is there.
  EXPECT_EQ(edit("./sub/../f.txt", "a", "b").text, "Failed to read ./sub/../f.txt: " +
                                                        std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_EQ(edit("./f.txt", "a", "b").text, "Edited ./f.txt (1 lines -> 1 lines)");
  const auto absolute = (dir_.path() / "f.txt").string();
  // An absolute path is used as it is and not placed under the working directory.
  EXPECT_EQ(write(absolute, "c").text, "Wrote " + absolute + " (1 lines)");
  EXPECT_EQ(bytes_of("f.txt"), "c");
}

}  // namespace
}  // namespace zelvo::developer
