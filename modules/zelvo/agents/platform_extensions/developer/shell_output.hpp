#pragma once

// Which program runs the shell tool's commands, and how what a command wrote becomes the texts the
// model sees: stdout, stderr and the two combined, each kept whole when it is short, or cut to its
// tail with the whole text saved to a file in the tool's spill directory.
//
// A command may write far more than fits in memory, so the texts are built as the bytes arrive
// (ShellText): a text within the limits stays in memory; once over, it goes to a temporary file and
// only the tail the model will see is kept. The result is the same as limit_shell_output applied to
// the whole text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zelvo::developer {

// The program that runs commands: ZELVO_SHELL when set to valid UTF-8 (even empty), else
// /bin/bash, or /bin/sh where bash cannot be run.
std::string shell_program();
// The lower-cased file stem of shell_program(); that of the default program when it has none.
std::string shell_kind();
// The arguments after the program for `command` under a shell of `kind`.
std::vector<std::string> shell_arguments(std::string_view kind, std::string command);

enum class ShellOutputStream { Stdout, Stderr };
// "stdout" or "stderr".
std::string_view stream_name(ShellOutputStream stream);

struct ShellOutputLine {
  ShellOutputStream stream;
  std::string text;
};

struct SplitOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::string combined;
};
// Lines of each stream and of both, joined with line feeds in arrival order.
SplitOutput split_shell_output(const std::vector<ShellOutputLine>& lines);

inline constexpr std::size_t kMaxOutputLines = 2000;
inline constexpr std::size_t kMaxOutputBytes = 50000;
inline constexpr std::size_t kTailLines = 50;
inline constexpr std::size_t kTailBytes = 10000;

struct LimitedOutput {
  std::string text;
  std::optional<std::filesystem::path> saved_path;
  std::optional<std::string> limit_message;
  bool operator==(const LimitedOutput&) const = default;
};

// The text whole when it has at most 2000 pieces (line-feed separated) and 50,000 bytes; else
// the whole text saved as `dir`/`file_name` and its tail kept, with the message of the limit
// exceeded. Fails with "Failed to write output buffer: " + the system's error.
std::expected<LimitedOutput, std::string> limit_shell_output(std::string_view text, std::string_view file_name,
                                                             const std::filesystem::path& dir);

// UTF-8 decoding of a byte stream that arrives in pieces: every maximal ill-formed subsequence
// becomes U+FFFD, also when a sequence is split between two pieces.
class Utf8StreamDecoder {
 public:
  // Appends the valid text of `bytes` to `out`; an incomplete sequence at the end is held back.
  void decode(std::string_view bytes, std::string& out);
  // Ends the stream: a held-back sequence becomes U+FFFD.
  void finish(std::string& out);

 private:
  unsigned char pending_[4] = {};
  std::size_t pending_size_ = 0;
};

// One output text (stdout, stderr or combined) built as its bytes arrive, with memory bounded by
// the limits: within them the text is held whole; past them it is written to a temporary file in
// the spill directory and only its end is held. Writes go to the blocking threads.
class ShellText {
 public:
  explicit ShellText(std::filesystem::path spill_dir);
  ~ShellText();
  ShellText(const ShellText&) = delete;
  ShellText& operator=(const ShellText&) = delete;

  // Appends bytes to the text.
  boost::asio::awaitable<void> append(std::string_view bytes);
  // Appends bytes [offset, offset + size) of `source`'s text (which must already hold them).
  boost::asio::awaitable<void> append_from(ShellText& source, std::uint64_t offset, std::uint64_t size);

  std::uint64_t size() const { return size_; }
  std::uint64_t pieces() const { return line_feeds_ + 1; }
  bool empty() const { return size_ == 0; }
  // Bytes held in memory (the whole text, or the tail and unwritten bytes of a spilled one).
  std::size_t retained_bytes() const;

  // The limit rule over the whole text: kept whole, or the saved file (the temporary one moved to
  // `dir`/`file_name`, replacing it) with the tail and the message. Ends the text.
  boost::asio::awaitable<std::expected<LimitedOutput, std::string>> finish(std::string file_name);

  struct File;

 private:
  boost::asio::awaitable<void> spill();
  boost::asio::awaitable<void> flush();
  void keep_tail(std::string_view bytes);

  std::filesystem::path spill_dir_;
  std::uint64_t size_ = 0;
  std::uint64_t line_feeds_ = 0;
  std::string whole_;  // the text while it is within the limits
  std::shared_ptr<File> file_;
  std::string unwritten_;  // bytes of a spilled text waiting for the next write
  std::string tail_;       // the last bytes of a spilled text (at least 128 KiB of them once so many)
};

}  // namespace zelvo::developer
