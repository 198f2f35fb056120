/*
 * Drives the request log end to end and checks the files it leaves on disk. A writer fills a file
 * with a name of its own; when it is finished or destroyed, the entry moves to llm_request.0.jsonl
 * and older entries shift up by one place. ZELVO_PATH_ROOT points at a fresh temporary directory
 * in each test, so the entries land in state/logs below it. The tests call request_log_drain()
 * before they look at the filed names.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/environment.hpp"
#include "zelvo/config/request_log.hpp"
#include "testing/temp_dir.hpp"

using namespace zelvo::config;
using zelvo_testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Returned as a set so that comparisons don't depend on directory order. Throws if the directory
// does not exist.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// dir must stay ahead of root: the variable is set from dir.path(), and members are initialised in
// declaration order.
struct LogRoot {
  TempDir dir;
  platform::ScopedEnv root{"ZELVO_PATH_ROOT", dir.path().string()};
  fs::path logs() const { return dir.path() / "state" / "logs"; }
};

// There is no explicit finish: the writer is destroyed on return, and that files the entry. A
// failed ASSERT leaves only this helper, not the calling test.
void log_request(std::size_t keep, std::string_view line) {
  auto writer = request_log_open(keep);
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->write_line(line));
}

}  // namespace

TEST(RequestLog, ElevenRequestsKeepTheNewestTen) {
  LogRoot env;
  // Request n ends at place 11 - n: request 11 at 0, request 2 at 9. Request 1 would need place 10
  // and is dropped.
  for (int i = 1; i <= 11; ++i) log_request(10, "request " + std::to_string(i));
  request_log_drain();
  std::set<std::string> expected;
  for (int i = 0; i <= 9; ++i) expected.insert("llm_request." + std::to_string(i) + ".jsonl");
  EXPECT_EQ(names_in(env.logs()), expected);
  EXPECT_EQ(zelvo_testing::read_file(env.logs() / "llm_request.0.jsonl"), "request 11\n");
  EXPECT_EQ(zelvo_testing::read_file(env.logs() / "llm_request.1.jsonl"), "request 10\n");
  EXPECT_EQ(zelvo_testing::read_file(env.logs() / "llm_request.9.jsonl"), "request 2\n");
}

TEST(RequestLog, OpenEntryIsBufferedUnderItsOwnName) {
  LogRoot env;
  auto writer = request_log_open(3);
  ASSERT_TRUE(writer) << writer.error();
  const auto name = writer->path().filename().string();
  // 12 characters of prefix, 36 in the middle and 6 of suffix make 54.
  ASSERT_EQ(name.size(), std::string("llm_request.").size() + 36 + std::string(".jsonl").size()) << name;
  EXPECT_TRUE(name.starts_with("llm_request.") && name.ends_with(".jsonl")) << name;
  EXPECT_EQ(writer->path().parent_path(), env.logs());
  EXPECT_EQ(writer->keep(), 3u);

  ASSERT_TRUE(writer->write(R"({"input":)"));
  ASSERT_TRUE(writer->write_line("1}"));
  EXPECT_EQ(fs::file_size(writer->path()), 0u);  // still in the buffer

  // Taken before the finish, to check afterwards that the entry no longer exists under this name.
  const auto temp = writer->path();
  request_log_finish(*writer);
  request_log_drain();
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(zelvo_testing::read_file(env.logs() / "llm_request.0.jsonl"), "{\"input\":1}\n");
  EXPECT_EQ(writer->write_line("late").error(), "logger is finished");

  // Finishing again, or dropping the finished writer, moves nothing.
  log_request(3, "second");
  request_log_finish(*writer);
  request_log_drain();
  EXPECT_EQ(zelvo_testing::read_file(env.logs() / "llm_request.0.jsonl"), "second\n");
  EXPECT_EQ(zelvo_testing::read_file(env.logs() / "llm_request.1.jsonl"), "{\"input\":1}\n");
}

TEST(RequestLog, KeepZeroDeletesTheEntry) {
  LogRoot env;
  log_request(1, "old");
  // Keeping 0 drops only the entry that ends: "old" is neither shifted nor deleted.
  log_request(0, "dropped");
  request_log_drain();
  EXPECT_EQ(names_in(env.logs()), std::set<std::string>{"llm_request.0.jsonl"});
  EXPECT_EQ(zelvo_testing::read_file(env.logs() / "llm_request.0.jsonl"), "old\n");
}

TEST(RequestLog, NothingIsFiledWhileAnExceptionUnwinds) {
  LogRoot env;
  // Declared outside the try block because the writer is gone by the time the file is checked.
  fs::path temp;
  try {
    auto writer = request_log_open(10);
    ASSERT_TRUE(writer);
    temp = writer->path();
    ASSERT_TRUE(writer->write_line("interrupted"));
    // The writer is destroyed during unwinding: its buffered line still reaches the file, but the
    // file keeps its own name.
    throw std::runtime_error("request failed");
  } catch (const std::runtime_error&) {
  }
  request_log_drain();
  EXPECT_EQ(names_in(env.logs()), std::set<std::string>{temp.filename().string()});
  EXPECT_EQ(zelvo_testing::read_file(temp), "interrupted\n");
}

TEST(RequestLog, FullBuffersAreWrittenOutBeforeTheEntryEnds) {
  LogRoot env;
  auto writer = request_log_open(10);
  ASSERT_TRUE(writer) << writer.error();
  // 100 bytes more than the buffer holds, so writing it forces text out. The newline after it
  // stays buffered with "tail".
  const std::string line(RequestLogWriter::kBufferSize + 100, 'x');
  ASSERT_TRUE(writer->write_line(line));
  ASSERT_TRUE(writer->write_line("tail"));
  request_log_drain();
  // The full buffer went out; the tail waits for the end of the entry.
  EXPECT_EQ(fs::file_size(writer->path()), line.size());
  request_log_finish(*writer);
  request_log_drain();
  EXPECT_EQ(zelvo_testing::read_file(env.logs() / "llm_request.0.jsonl"), line + "\ntail\n");
}

TEST(RequestLog, EntriesEndingTogetherOnManyThreadsAreAllFiled) {
  LogRoot env;
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Keeping 4 * 5 = 20 entries means none is dropped for age. The writer ends with each
        // pass, so filings from different threads can overlap.
        auto writer = request_log_open(kThreads * kEach);
        if (writer) (void)writer->write_line("entry " + std::to_string(t) + "." + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  request_log_drain();
  // Every entry holds a place of its own: none was lost to another's shift.
  std::set<std::string> lines;
  for (int i = 0; i < kThreads * kEach; ++i) {
    const auto path = env.logs() / ("llm_request." + std::to_string(i) + ".jsonl");
    ASSERT_TRUE(fs::exists(path)) << path;
    lines.insert(zelvo_testing::read_file(path));
  }
  // The set merges equal texts, so 20 distinct ones mean that no entry was filed twice or
  // overwritten.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  // Also shows that no file is left under a writer's own name.
  EXPECT_EQ(names_in(env.logs()).size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(RequestLog, OpenFailsWhenTheDirectoryCannotBeMade) {
  LogRoot env;
  env.dir.write("state/logs", "a file where the directory should be");
  auto writer = request_log_open(10);
  ASSERT_FALSE(writer);
  EXPECT_NE(writer.error().find(env.logs().string()), std::string::npos) << writer.error();
}

// The only test of this binary that runs the process-wide set-up.
TEST(RequestLog, SetupCreatesTheDirectoryOncePerProcess) {
  LogRoot first;
  EXPECT_EQ(request_log_setup(10), 10u);
  EXPECT_TRUE(fs::is_directory(first.logs()));

  LogRoot second;
  // The first call's 10 is returned although 4 is asked for, and the new root gets no directory.
  EXPECT_EQ(request_log_setup(4), 10u);
  EXPECT_FALSE(fs::exists(second.logs()));
}
