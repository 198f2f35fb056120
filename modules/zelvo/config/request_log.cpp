#include "zelvo/config/request_log.hpp"

#include <cerrno>
#include <exception>

#include <fmt/format.h>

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

}  // namespace

struct RequestLogWriter::State {
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> file;
  fs::path path;
  std::size_t keep = 0;
  bool finished = false;
  char buffer[kBufferSize];
};

RequestLogWriter::RequestLogWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

RequestLogWriter::RequestLogWriter(RequestLogWriter&&) noexcept = default;

RequestLogWriter::~RequestLogWriter() {
  if (state_) request_log_finish(*this);
}

std::expected<void, std::string> RequestLogWriter::write(std::string_view bytes) {
  if (state_->finished) return std::unexpected(std::string("logger is finished"));
  if (std::fwrite(bytes.data(), 1, bytes.size(), state_->file.get()) != bytes.size()) {
    return std::unexpected(last_error_text());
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
  auto state = std::make_unique<RequestLogWriter::State>();
  state->path = *dir / ("llm_request." + zelvo_common::new_uuid_v4() + ".jsonl");
  state->keep = keep;
  state->file.reset(std::fopen(state->path.c_str(), "wb"));
  if (!state->file) {
    return std::unexpected(fmt::format("Failed to create {}: {}", state->path.string(), last_error_text()));
  }
  std::setvbuf(state->file.get(), state->buffer, _IOFBF, RequestLogWriter::kBufferSize);
  return RequestLogWriter(std::move(state));
}

void request_log_finish(RequestLogWriter& writer) {
  auto& state = *writer.state_;
  // Filing an entry while an exception unwinds would shift the other logs for a request that
  // never finished; the file keeps its UUID name instead.
  if (std::uncaught_exceptions() > 0 || state.finished) return;
  state.finished = true;
  if (std::fflush(state.file.get()) != 0) return;

  std::error_code ignored;
  const auto dir = state.path.parent_path();
  if (state.keep == 0) {
    fs::remove(state.path, ignored);
  } else {
    for (std::size_t i = state.keep - 1; i >= 1; --i) fs::rename(numbered_log(dir, i - 1), numbered_log(dir, i), ignored);
    fs::rename(state.path, numbered_log(dir, 0), ignored);
  }
  state.file.reset();
}

}  // namespace zelvo::config
