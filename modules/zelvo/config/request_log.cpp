#include "zelvo/config/request_log.hpp"

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/uuid.hpp"
#include "zelvo/config/app_dirs.hpp"

namespace zelvo::config {
namespace fs = std::filesystem;

namespace {

std::string last_error_text() { return std::error_code(errno, std::generic_category()).message(); }

fs::path numbered_log(const fs::path& dir, std::size_t index) {
  return dir / fmt::format("llm_request.{}.jsonl", index);
}

std::expected<fs::path, std::string> create_logs_dir() {
  auto dir = logs_dir();
  if (!dir) return dir;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create directory {}: {}", dir->string(), ec.message()));
  return dir;
}

// The one strand that every entry's file work runs on, in the order it was handed over; filings
// of entries that end at the same time therefore never shift the numbered files together.
class LogWork {
 public:
  template <class F>
  void hand_over(F work) {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    boost::asio::post(strand_, [this, work = std::move(work)]() mutable {
      work();
      std::lock_guard lock(mutex_);
      if (--pending_ == 0) idle_.notify_all();
    });
  }

  // The end of the process waits for the entries still being written.
  ~LogWork() { drain(); }

  void drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand_ =
      boost::asio::make_strand(zelvo_common::blocking_threads().get_executor());
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
};

LogWork& log_work() {
  static LogWork work;
  return work;
}

}  // namespace

struct RequestLogWriter::State {
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  // Touched only on the strand once the writer exists.
  std::unique_ptr<std::FILE, Close> file;
  fs::path path;
  std::size_t keep = 0;
  // The writer's side.
  bool finished = false;
  std::string buffer;
  // Set on the strand, read by the writer.
  std::mutex failure_mutex;
  std::optional<std::string> failure;

  // On the strand: writes `bytes` out, remembering the first failure.
  bool write_out(std::string_view bytes) {
    {
      std::lock_guard lock(failure_mutex);
      if (failure) return false;
    }
    if (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size()) return true;
    std::lock_guard lock(failure_mutex);
    failure = last_error_text();
    return false;
  }

  // On the strand: the last bytes, then the move into the numbered files.
  void file_entry(std::string_view rest) {
    if (!write_out(rest) || std::fflush(file.get()) != 0) return;
    std::error_code ignored;
    const auto dir = path.parent_path();
    if (keep == 0) {
      fs::remove(path, ignored);
    } else {
      for (std::size_t i = keep - 1; i >= 1; --i) fs::rename(numbered_log(dir, i - 1), numbered_log(dir, i), ignored);
      fs::rename(path, numbered_log(dir, 0), ignored);
    }
    file.reset();
  }
};

RequestLogWriter::RequestLogWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

RequestLogWriter::RequestLogWriter(RequestLogWriter&&) noexcept = default;

RequestLogWriter::~RequestLogWriter() {
  if (state_) request_log_finish(*this);
}

std::expected<void, std::string> RequestLogWriter::write(std::string_view bytes) {
  auto& state = *state_;
  if (state.finished) return std::unexpected(std::string("logger is finished"));
  {
    std::lock_guard lock(state.failure_mutex);
    if (state.failure) return std::unexpected(*state.failure);
  }
  state.buffer.append(bytes);
  if (state.buffer.size() >= kBufferSize) {
    log_work().hand_over([shared = state_, full = std::exchange(state.buffer, std::string())] {
      shared->write_out(full);
    });
  }
  return {};
}

std::expected<void, std::string> RequestLogWriter::write_line(std::string_view line) {
  if (auto written = write(line); !written) return written;
  return write("\n");
}

const fs::path& RequestLogWriter::path() const { return state_->path; }

std::size_t RequestLogWriter::keep() const { return state_->keep; }

std::expected<std::size_t, std::string> request_log_setup(std::size_t keep) {
  static const std::expected<std::size_t, std::string> outcome = [keep]() -> std::expected<std::size_t, std::string> {
    auto dir = create_logs_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    return keep;
  }();
  return outcome;
}

std::expected<RequestLogWriter, std::string> request_log_open(std::size_t keep) {
  auto dir = create_logs_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto state = std::make_shared<RequestLogWriter::State>();
  state->path = *dir / ("llm_request." + zelvo_common::new_uuid_v4() + ".jsonl");
  state->keep = keep;
  state->file.reset(std::fopen(state->path.c_str(), "wb"));
  if (!state->file) {
    return std::unexpected(fmt::format("Failed to create {}: {}", state->path.string(), last_error_text()));
  }
  // The writer buffers; the file itself writes what it is given.
  std::setvbuf(state->file.get(), nullptr, _IONBF, 0);
  state->buffer.reserve(RequestLogWriter::kBufferSize);
  return RequestLogWriter(std::move(state));
}

void request_log_finish(RequestLogWriter& writer) {
  auto& state = *writer.state_;
  if (state.finished) return;
  state.finished = true;
  // Filing an entry while an exception unwinds would shift the other logs for a request that
  // never finished; the file keeps its UUID name and what was written instead.
  const bool unwinding = std::uncaught_exceptions() > 0;
  log_work().hand_over([shared = writer.state_, rest = std::exchange(state.buffer, std::string()), unwinding] {
    if (unwinding) {
      shared->write_out(rest);
    } else {
      shared->file_entry(rest);
    }
  });
}

void request_log_drain() { log_work().drain(); }

}  // namespace zelvo::config
