/*
 * Checks atomic file replacement, advisory file locks and guarded reading against a real file
 * system. Replacement goes through a temporary file, with a fixed or a unique name, that is
 * renamed over the target, so the tests look both at the target and at what is left beside it
 * after success and failure. The lock and writer tests use separate open files or forked
 * processes, since the rules they check only show between competing holders. The read tests cover
 * size limits and paths that are not regular files. Each test works in its own temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <vector>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "testing/hostile_files.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace hostile = zelvo_testing::hostile;
using zelvo_testing::read_file;
using zelvo_testing::file_mode;
using zelvo_testing::TempDir;

TEST(WriteFileAtomically, ReplacesTheFileAndLeavesNoTemporary) {
  TempDir dir;
  auto target = dir.path() / "config.yaml";
  ASSERT_TRUE(platform::write_file_atomically(target, "a: 1\n"));
  ASSERT_TRUE(platform::write_file_atomically(target, "b: 2\n"));
  // The second write must replace the longer history whole; both texts have the same length, so
  // only the content tells them apart.
  EXPECT_EQ(read_file(target), "b: 2\n");
  // Nothing is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  platform::AtomicWriteOptions secret;
  secret.temp_path = dir.path() / "secrets.tmp";
  // These bits are still subject to the umask, as exact_mode is not set; a usual umask takes
  // nothing from the owner's bits.
  secret.mode = fs::perms::owner_read | fs::perms::owner_write;
  ASSERT_TRUE(platform::write_file_atomically(dir.path() / "secrets.yaml", "k: v\n", secret));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "secrets.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Several processes replace one file at once, sharing a fixed temporary name or each using its
// own: every write succeeds, and the file always holds one writer's whole text.
TEST(WriteFileAtomically, ConcurrentWritersNeverMixOrFail) {
  for (bool shared_temp : {true, false}) {
    TempDir dir;
    auto target = dir.path() / "config.yaml";
    constexpr int kWriters = 4;
    constexpr int kRounds = 40;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
      // The children share the directory made above. They must leave through _exit, or the
      // destructor of TempDir and the rest of the test run would be carried out a second time in
      // the child.
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Each writer fills 32 KiB with a letter of its own, from "a" to "d", so a file mixed from
        // two writers holds two different letters.
        std::string text(32 * 1024, static_cast<char>('a' + w));
        platform::AtomicWriteOptions options;
        // With one fixed name all four writers compete for the same temporary file as well as for
        // the target; otherwise they compete only for the target.
        if (shared_temp) options.temp_path = dir.path() / "config.tmp";
        for (int i = 0; i < kRounds; ++i) {
          if (!platform::write_file_atomically(target, text, options)) ::_exit(1);
        }
        ::_exit(0);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "shared temp: " << shared_temp;
    }
    auto text = read_file(target);
    // The size is checked first, as the next check reads the first character and would miss a file
    // that was merely cut short.
    ASSERT_EQ(text.size(), 32u * 1024) << "shared temp: " << shared_temp;
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
  }
}

TEST(WriteFileAtomically, FailureLeavesTheOldFile) {
  TempDir dir;
  auto target = dir.path() / "config.yaml";
  ASSERT_TRUE(platform::write_file_atomically(target, "old\n"));
  platform::AtomicWriteOptions bad;
  // The temporary file cannot be created in a directory that does not exist, so the write fails
  // before it reaches the target.
  bad.temp_path = dir.path() / "missing-dir" / "x.tmp";
  auto r = platform::write_file_atomically(target, "new\n", bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(target), "old\n");
}

TEST(ReplaceFileAtomically, ExactModeIgnoresTheUmaskAndAnOlderTemporaryFile) {
  TempDir dir;
  platform::AtomicWriteOptions secret;
  secret.exact_mode = true;
  secret.mode = fs::perms::owner_read | fs::perms::owner_write;
  // The umask belongs to the whole process. It is put back before the result is asserted, because
  // a failed ASSERT leaves the test at once and would pass the changed umask on to later tests.
  auto old_umask = ::umask(0);
  auto unique = platform::replace_file_atomically(dir.path() / "a.yaml", "k: v\n", secret);
  ::umask(old_umask);
  ASSERT_TRUE(unique);
  EXPECT_EQ(file_mode(dir.path() / "a.yaml"), 0600u);

  // A fixed temporary name that someone left world-readable is narrowed before anything is written.
  auto temp = dir.path() / "b.tmp";
  // The stream is a temporary object, closed at the end of this statement, so the text is on file
  // before the mode is changed and the name is used again.
  std::ofstream(temp) << "left over";
  ::chmod(temp.c_str(), 0644);
  secret.temp_path = temp;
  ASSERT_TRUE(platform::replace_file_atomically(dir.path() / "b.yaml", "k: v\n", secret));
  EXPECT_EQ(file_mode(dir.path() / "b.yaml"), 0600u);
  // The old text was longer than the new one, so this also shows that the reused file was emptied
  // first.
  EXPECT_EQ(read_file(dir.path() / "b.yaml"), "k: v\n");
}

TEST(ReplaceFileAtomically, ANamedTemporaryIsLeftForTheNextWriteToReuse) {
  TempDir dir;
  auto blocked = dir.path() / "config.yaml";
  // A file cannot be renamed over a directory, which makes the last step fail after the temporary
  // file has been written in full.
  fs::create_directories(blocked / "inside");
  platform::AtomicWriteOptions named;
  named.temp_path = dir.path() / "config.tmp";
  auto r = platform::replace_file_atomically(blocked, "first, longer text\n", named);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, platform::AtomicWriteError::Step::Rename);
  // Unlike a unique temporary file, one named by the caller stays behind with its content when the
  // rename fails.
  EXPECT_EQ(read_file(dir.path() / "config.tmp"), "first, longer text\n");
  fs::remove_all(blocked);
  // The new text has 6 bytes and the leftover 19, so a write that did not truncate would leave the
  // old tail behind.
  ASSERT_TRUE(platform::replace_file_atomically(blocked, "short\n", named));
  EXPECT_EQ(read_file(blocked), "short\n");
  EXPECT_FALSE(fs::exists(dir.path() / "config.tmp"));
}

TEST(FileLock, TryLockFailsAtOnceWhileAnotherHolderHasTheLock) {
  TempDir dir;
  auto path = dir.path() / "x.lock";
  auto held = platform::FileLock::acquire(path, platform::FileLock::Mode::Exclusive);
  ASSERT_TRUE(held);
  // Two separate opens compete for the lock even within one process, so no second process is
  // needed here.
  auto other = platform::FileLock::open(path);
  ASSERT_TRUE(other);
  auto busy = other->try_lock(platform::FileLock::Mode::Exclusive);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), std::errc::operation_would_block);
  { auto released = std::move(*held); }
  // The lock was moved into an object that ended with the block above, and that released it; the
  // handle that failed before can now take it without being opened again.
  EXPECT_TRUE(other->try_lock(platform::FileLock::Mode::Exclusive));
}

TEST(FileLock, SerialisesProcesses) {
  TempDir dir;
  auto lock_path = dir.path() / "x.lock";
  auto log = dir.path() / "log";
  // The pipe carries the signal that the parent holds the lock. The child closes its copy of the
  // write end, so if the parent goes away without writing, the read returns end of file and the
  // child exits with 1 where it would otherwise wait forever.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Fork before taking the lock: a child would otherwise inherit the locked descriptor.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    ::close(ready[1]);
    if (::read(ready[0], &c, 1) != 1) ::_exit(1);
    // The parent holds the lock now; this waits until it is released.
    auto l = platform::FileLock::acquire(lock_path, platform::FileLock::Mode::Exclusive);
    // The temporary stream is flushed when it is destroyed at the end of the statement; _exit
    // would not flush a stream that was still open.
    std::ofstream(log, std::ios::app) << (l ? "child\n" : "error\n");
    ::_exit(0);
  }
  ::close(ready[0]);
  {
    auto lock = platform::FileLock::acquire(lock_path, platform::FileLock::Mode::Exclusive);
    ASSERT_TRUE(lock);
    auto moved = std::move(*lock);  // moving keeps the lock held
    ASSERT_EQ(::write(ready[1], "x", 1), 1);
    // Gives the child time to reach its own acquire. If the lock did not hold it back, its line
    // would come first in the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Written and closed while the lock is still held, since the block ends only after this
    // statement.
    std::ofstream(log, std::ios::app) << "parent\n";
  }
  ::close(ready[1]);
  int status = 0;
  // The log is complete only once the child has ended.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(read_file(log), "parent\nchild\n");
}

TEST(WriteFileAtomically, UniqueTemporaryIsRemovedOnFailure) {
  TempDir dir;
  auto target = dir.path() / "permission.yaml";
  platform::AtomicWriteOptions unique;
  unique.unique_temp_prefix = ".tmp";
  ASSERT_TRUE(platform::write_file_atomically(target, "a: 1\n", unique));
  EXPECT_EQ(read_file(target), "a: 1\n");

  // A directory in the target's place makes the final rename fail.
  auto blocked = dir.path() / "blocked";
  // The content makes this directory impossible to replace by a rename.
  fs::create_directories(blocked / "inside");
  auto r = platform::write_file_atomically(blocked, "b: 2\n", unique);
  ASSERT_FALSE(r);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Sorted before the comparison, as a directory is listed in no fixed order. A leftover temporary
  // file would show up as a third name.
  EXPECT_EQ(names, (std::vector<std::string>{"blocked", "permission.yaml"}));
}

TEST(FileLock, OpenDoesNotLockUntilAsked) {
  TempDir dir;
  auto lock_path = dir.path() / "x.lock";
  // Probes the lock through a descriptor of its own and without waiting; if the probe gets the
  // lock, closing the descriptor gives it back. It opens without O_CREAT, so it may be called only
  // once FileLock::open has made the file: on a missing file flock would fail for another reason
  // and the lock would look free.
  auto held_elsewhere = [&] {
    int fd = ::open(lock_path.c_str(), O_RDWR);
    bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
  };
  auto file = platform::FileLock::open(lock_path);
  ASSERT_TRUE(file);
  EXPECT_FALSE(held_elsewhere());
  ASSERT_TRUE(file->lock(platform::FileLock::Mode::Exclusive));
  EXPECT_TRUE(held_elsewhere());

  auto missing = platform::FileLock::open(dir.path() / "no-dir" / "x.lock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(ReadRegularFile, ReadsAFileAndALinkToOne) {
  TempDir dir;
  std::string bytes = "first line\n";
  bytes.append(200000, 'x');  // more than one read's worth
  const auto file = dir.path() / "notes.txt";
  std::ofstream(file, std::ios::binary) << bytes;
  fs::create_symlink(file, dir.path() / "link.txt");
  // The link is followed to its target, so both paths must give the same bytes.
  for (const auto& path : {file, dir.path() / "link.txt"}) {
    auto read = platform::read_regular_file(path);
    ASSERT_TRUE(read.has_value()) << path << ": " << read.error().message();
    EXPECT_EQ(*read, bytes);
  }
  EXPECT_EQ(platform::read_regular_file(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(ReadRegularFile, ABoundedReadStopsAtItsCeilingOrRefusesByTheRecordedSize) {
  TempDir dir;
  std::string bytes(150000, 'a');
  // The repeating alphabet makes a skipped or doubled block visible: byte 69999, the last one of
  // the 70000-byte read, is an "h", as 69999 % 26 is 7.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  const auto file = dir.path() / "data.bin";
  std::ofstream(file, std::ios::binary) << bytes;
  struct Case {
    // Compared with the size the file system records, before the content counts: a file of 150000
    // bytes passes a limit of 150000 and is refused at 149999.
    std::uint64_t refuse_above;
    // Cuts the result without an error, so a caller that must notice a longer file has to compare
    // the length with recorded_size.
    std::size_t max_bytes;
    std::optional<std::size_t> read;  // none: refused by the recorded size
  };
  const Case cases[] = {
      {150000, 150001, 150000},  // the whole file, the ceiling not reached
      {150000, 150000, 150000},
      {200000, 70000, 70000},  // cut at the ceiling, across reads of the loop
      {149999, 150000, std::nullopt},
      {0, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.refuse_above) + " / " + std::to_string(c.max_bytes));
    auto read = platform::read_regular_file_bounded(file, c.refuse_above, c.max_bytes);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    // The size is reported for refused files too. A refusal is a successful result without bytes,
    // not an error.
    EXPECT_EQ(read->recorded_size, bytes.size());
    ASSERT_EQ(read->bytes.has_value(), c.read.has_value());
    if (c.read) {
      EXPECT_EQ(*read->bytes, bytes.substr(0, *c.read));
    }
  }
  EXPECT_EQ(platform::read_regular_file_bounded(dir.path() / "missing", 10, 11).error(),
            std::errc::no_such_file_or_directory);
  EXPECT_EQ(platform::read_regular_file_bounded(dir.path(), 10, 11).error(), std::errc::is_a_directory);
}

TEST(ReadRegularFile, RefusesEveryOtherKindOfFileWithoutWaiting) {
  TempDir dir;
  for (auto kind : hostile::kNonRegularFileKinds) {
    SCOPED_TRACE(std::string(hostile::file_kind_name(kind)));
    const auto at = dir.path() / std::string(hostile::file_kind_name(kind));
    hostile::make_non_regular_file(kind, at);
    // Starts out holding an empty string, so if the call never stores its result the check below
    // fails and does not pass by accident.
    std::expected<std::string, std::error_code> read;
    // Opening some kinds of file can wait for another process, as a FIFO does for a writer; the
    // time limit turns such a hang into a failure.
    EXPECT_TRUE(hostile::returns_in_time(at, [&] { read = platform::read_regular_file(at); }));
    ASSERT_FALSE(read.has_value()) << "read " << read->size() << " bytes";
    // A socket cannot even be opened; everything else is opened and refused by its kind.
    const auto expected = kind == hostile::FileKind::Directory ? std::errc::is_a_directory
                          : kind == hostile::FileKind::Socket  ? std::errc::no_such_device_or_address
                                                               : std::errc::invalid_argument;
    EXPECT_EQ(read.error(), expected) << read.error().message();
  }
}

TEST(ReplaceFileAtomically, GivesTheFileTheOwnerAskedForAsFarAsThatIsAllowed) {
  TempDir dir;
  const auto target = dir.path() / "owned.txt";
  platform::AtomicWriteOptions options;
  // Numeric IDs need no matching account, so the test does not depend on the users of the machine.
  options.owner = platform::AtomicWriteOptions::Owner{4321, 8765};
  // The set-user-ID and set-group-ID bits on top of 0755.
  options.mode = static_cast<fs::perms>(06755);
  options.exact_mode = true;
  // Without the privilege the owner cannot change; the write must still succeed.
  ASSERT_TRUE(platform::replace_file_atomically(target, "x", options));
  EXPECT_EQ(read_file(target), "x");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Only root may give a file away, so the full owner and mode are checked just there; for others
  // the file keeps the user who runs the test.
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 4321U);
    EXPECT_EQ(st.st_gid, 8765U);
    // The mode is set after the owner, whose change would have cleared the set-ID bits.
    EXPECT_EQ(st.st_mode & 07777, 06755U);
  } else {
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}
