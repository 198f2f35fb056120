/*
 * Puts pieces of text on standard output or standard error, holding a mutex per stream so that
 * pieces from several threads do not mix. write_stdout and write_stderr flush the matching C++
 * stream and go through write_or_end, which either appends to a captured stream or calls
 * write_piece and ends the process on its error. An OutputCapture swaps the shared capture
 * pointers while it lives and puts the old ones back, so nested captures must end in the reverse
 * order of their creation.
 */
#include "zelvo-cli/session/output/stdout_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <mutex>
#include <system_error>

namespace zelvo_cli::output {

namespace {

// Any descriptor other than standard error shares the lock of standard output. The mutex is not
// recursive, so a holder must not call a writer for the same stream.
std::mutex& stream_lock(int fd) {
  static std::mutex out, err;
  return fd == STDERR_FILENO ? err : out;
}

std::ostream* captured_out = nullptr;
std::ostream* captured_err = nullptr;

[[noreturn]] void end_program(const std::string& message) {
  const std::string line = message + "\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
  // The output is gone; what the program would still print cannot reach anyone.
  std::_Exit(EXIT_FAILURE);
}

void write_or_end(int fd, std::string_view name, std::string_view text, BrokenPipe broken_pipe) {
  if (std::ostream* captured = fd == STDERR_FILENO ? captured_err : captured_out) {
    std::lock_guard lock(stream_lock(fd));
    *captured << text;
    return;
  }
  auto written = write_piece(fd, name, text, broken_pipe);
  if (!written) end_program(written.error());
}

}  // namespace

std::expected<void, std::string> write_piece(int fd, std::string_view stream_name, std::string_view text,
                                             BrokenPipe broken_pipe) {
  std::lock_guard lock(stream_lock(fd));
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // The rest of the text is dropped and the caller sees success.
    if (n < 0 && errno == EPIPE && broken_pipe == BrokenPipe::Ignore) return {};
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO is reported; without this case the loop could
      // repeat without end.
      const int code = n < 0 ? errno : EIO;
      return std::unexpected("failed printing to " + std::string(stream_name) + ": " +
                             std::error_code(code, std::system_category()).message());
    }
    // A short write is continued: 12 of 20 bytes written leaves 8 for the next round.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Text written through the C++ streams goes out first, so that both kinds of writer keep their
// order.
void write_stdout(std::string_view text, BrokenPipe broken_pipe) {
  std::cout.flush();
  write_or_end(STDOUT_FILENO, "stdout", text, broken_pipe);
}

void write_stderr(std::string_view text, BrokenPipe broken_pipe) {
  std::cerr.flush();
  write_or_end(STDERR_FILENO, "stderr", text, broken_pipe);
}

OutputCapture::OutputCapture(std::ostream& out, std::ostream& err)
    : previous_out_(captured_out), previous_err_(captured_err) {
  std::scoped_lock lock(stream_lock(STDOUT_FILENO), stream_lock(STDERR_FILENO));
  captured_out = &out;
  captured_err = &err;
}

// previous_err_ is saved although standard error is not redirected, because the destructor puts
// back both pointers.
OutputCapture::OutputCapture(std::ostream& out) : previous_out_(captured_out), previous_err_(captured_err) {
  std::lock_guard lock(stream_lock(STDOUT_FILENO));
  captured_out = &out;
}

OutputCapture::~OutputCapture() {
  std::scoped_lock lock(stream_lock(STDOUT_FILENO), stream_lock(STDERR_FILENO));
  captured_out = previous_out_;
  captured_err = previous_err_;
}

}  // namespace zelvo_cli::output
