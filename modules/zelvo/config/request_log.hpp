#pragma once

// The files of the per-request logs in the `logs` folder of the state directory. Each logged
// model request writes its lines into a file of its own ("llm_request." + UUID + ".jsonl");
// when the writer is dropped the file becomes "llm_request.0.jsonl" and the older ones move one
// number up, so that the newest `keep` requests stay on disk.
//
// Opening an entry touches the disk and belongs on a blocking thread. After that a writer never
// waits on the disk: lines gather in its 8 KiB buffer, and full buffers, the last flush and the
// filing run in order on one strand of the blocking threads. A write that fails there is reported
// by the writer's next write.

#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zelvo::config {

class RequestLogWriter {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Out of line: the state is complete only there.
  RequestLogWriter(RequestLogWriter&&) noexcept;
  RequestLogWriter& operator=(RequestLogWriter&&) = delete;
  RequestLogWriter(const RequestLogWriter&) = delete;
  RequestLogWriter& operator=(const RequestLogWriter&) = delete;
  // Files the entry (request_log_finish).
  ~RequestLogWriter();

  // Appends through the buffer; after the entry was finished, fails with "logger is finished",
  // and after a write-out of the buffer failed, with that failure's text.
  std::expected<void, std::string> write(std::string_view bytes);
  // `line` and a line break.
  std::expected<void, std::string> write_line(std::string_view line);

  // The file being written, under its UUID name.
  const std::filesystem::path& path() const;
  std::size_t keep() const;

 private:
  struct State;
  explicit RequestLogWriter(std::shared_ptr<State> state);
  friend std::expected<RequestLogWriter, std::string> request_log_open(std::size_t keep);
  friend void request_log_finish(RequestLogWriter& writer);

  std::shared_ptr<State> state_;
};

// Creates the log directory, once per process: later calls return the first call's outcome.
std::expected<std::size_t, std::string> request_log_setup(std::size_t keep);

// Creates the log directory if needed and a new, empty entry file.
std::expected<RequestLogWriter, std::string> request_log_open(std::size_t keep);

// Marks the entry finished and hands its filing to the blocking threads: the rest of the buffer is
// written, and the file moves to "llm_request.0.jsonl" after the older ones shift back (keep 0
// deletes it instead). Does nothing when the entry was finished before. While an exception is
// unwinding the thread, or when a write fails, the file keeps its UUID name. Failures are dropped.
void request_log_finish(RequestLogWriter& writer);

// Waits until every write and filing handed to the blocking threads so far is done. For the end
// of the program and for tests; never from an io_context thread.
void request_log_drain();

}  // namespace zelvo::config
