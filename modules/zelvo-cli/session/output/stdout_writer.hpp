#pragma once

// Writing the terminal front end's output: each piece in one go while holding the stream's
// lock. A reader that went away (a broken pipe) is ignored by the renderers and fatal to the
// stream-json writer; any other failure ends the program with "failed printing to stdout: "
// (or "stderr") and the error.

#include <expected>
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

}  // namespace zelvo_cli::output
