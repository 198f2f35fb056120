#pragma once

// Writing the terminal front end's output: each piece in one go while holding the stream's
// lock. A reader that went away (a broken pipe) is ignored by the renderers and fatal to the
// stream-json writer; any other failure ends the program with "failed printing to stdout: "
// (or "stderr") and the error.

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

namespace zelvo_cli::output {

enum class BrokenPipe { Ignore, Fatal };

// Writes all of the text to the descriptor; the failure's "failed printing to <stream>: ..." text
// when the write fails, except for a broken pipe that is to be ignored.
std::expected<void, std::string> write_piece(int fd, std::string_view stream_name, std::string_view text,
                                             BrokenPipe broken_pipe);

// The same on standard output and standard error; a failure ends the program with its text on
// standard error.
void write_stdout(std::string_view text, BrokenPipe broken_pipe = BrokenPipe::Ignore);
void write_stderr(std::string_view text, BrokenPipe broken_pipe = BrokenPipe::Ignore);

// While one lives, the pieces for standard output and error go to these streams instead of the
// descriptors (a test's view of what a session prints, in the order it was printed; a long text
// gathered to be written at once). With one stream only standard output is taken; the capture
// that was in place before comes back when this one ends.
class OutputCapture {
 public:
  OutputCapture(std::ostream& out, std::ostream& err);
  explicit OutputCapture(std::ostream& out);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

 private:
  std::ostream* previous_out_ = nullptr;
  std::ostream* previous_err_ = nullptr;
};

}  // namespace zelvo_cli::output
