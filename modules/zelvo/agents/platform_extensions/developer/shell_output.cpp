/*
 * Picks the shell and its arguments, and turns a command's output into texts of bounded size.
 * Utf8StreamDecoder makes valid UTF-8 of bytes however they are chunked. ShellText gathers a text
 * in memory until it passes a limit; then spill() opens a temporary file, flush() writes batches
 * to it, and finish() renames it and returns the tail. A spilled text's descriptor, path and first
 * error sit in a File shared with the blocking jobs; once an error is set, writing stops and
 * finish() reports it. Await each call on a ShellText before the next, since they share its
 * buffers, with finish() last.
 */
#include "zelvo/agents/platform_extensions/developer/shell_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <utility>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"

namespace zelvo::developer {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// A spilled text writes once this much has gathered, and copies between texts in pieces of this
// size: what a spilled text holds besides its tail.
constexpr std::size_t kWriteBatch = 256 * 1024;
// A spilled text keeps at least this much of its end in memory: enough for the tail the model
// sees, and for the recent lines that the combined text copies from a stream's text.
constexpr std::size_t kKeptEnd = 128 * 1024;

std::string default_shell_program() {
  if (platform::is_executable_file("/bin/bash")) return "/bin/bash";
  return "/bin/sh";
}

// A path such as "/opt/Pwsh.exe" gives "pwsh", the lower-case form that shell_arguments compares
// against. A program without a stem falls back to the default one, whose stem is never empty, so
// the recursion goes one level deep.
std::string kind_of(const std::string& program) {
  std::string stem = std::filesystem::path(program).stem().string();
  if (stem.empty()) return kind_of(default_shell_program());
  return zelvo_common::to_lower(stem);
}

// The tail the model sees of a cut text, from `text`: the whole text, or its last bytes when
// they are at least kTailBytes. The last 50 pieces, then at most the last 10,000 bytes of them,
// starting at a character.
std::string cut_tail(std::string_view text) {
  std::size_t start = 0;
  std::size_t seen = 0;
  // Scans backwards and stops just after the 50th line feed from the end, which leaves 49 line
  // feeds and so 50 pieces. A text that ends in a line feed spends one of the 50 on the empty
  // piece after it.
  for (std::size_t i = text.size(); i > 0; --i) {
    if (text[i - 1] == '\n' && ++seen == kTailLines) {
      start = i;
      break;
    }
  }
  std::string_view kept = text.substr(start);
  if (kept.size() > kTailBytes) {
    // Moves forward past continuation bytes (10xxxxxx), so the result never exceeds the limit; for
    // valid UTF-8 it may be up to three bytes shorter.
    std::size_t at = kept.size() - kTailBytes;
    while (at < kept.size() && (static_cast<unsigned char>(kept[at]) & 0xC0) == 0x80) ++at;
    kept = kept.substr(at);
  }
  return std::string(kept);
}

// Call only when a limit is exceeded: anything not over the line limit is reported as over the
// byte limit. With 2,500 pieces and 60,000 bytes the line limit is the one named.
std::string limit_message(std::uint64_t pieces, std::uint64_t bytes) {
  if (pieces > kMaxOutputLines) {
    return "Output exceeded " + std::to_string(kMaxOutputLines) + " line limit (" + std::to_string(pieces) +
           " lines total).";
  }
  return "Output exceeded " + std::to_string(kMaxOutputBytes) + " byte limit (" + std::to_string(bytes) +
         " bytes total).";
}

// Both bounds are inclusive. Pieces are line feeds plus one, so 2,000 lines that each end in a
// line feed make 2,001 pieces and are over.
bool within_limits(std::uint64_t pieces, std::uint64_t bytes) {
  return pieces <= kMaxOutputLines && bytes <= kMaxOutputBytes;
}

std::string write_failure(const std::string& error) { return "Failed to write output buffer: " + error; }

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Writes all of `bytes` to `fd`; the error's text on failure.
std::optional<std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal can interrupt a write before any byte goes out; the same bytes are then tried
    // again. A short write just drops the part written and loops.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error_text(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Lengths of UTF-8 sequences by lead byte (0: not a lead byte), and the range the byte after the
// lead must fall in.
std::size_t sequence_length(unsigned char lead) {
  // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 lie past U+10FFFF, so they
  // count as invalid. ASCII also gives 0, which is why decode() copies it out before asking.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// `position` is the number of bytes already held. Only the second byte has narrower ranges: after
// 0xE0 and 0xF0 they shut out overlong forms, after 0xED surrogates, and after 0xF4 values beyond
// U+10FFFF.
std::pair<unsigned char, unsigned char> continuation_range(unsigned char lead, std::size_t position) {
  if (position == 1) {
    switch (lead) {
      case 0xE0: return {0xA0, 0xBF};
      case 0xED: return {0x80, 0x9F};
      case 0xF0: return {0x90, 0xBF};
      case 0xF4: return {0x80, 0x8F};
      default: break;
    }
  }
  return {0x80, 0xBF};
}

}  // namespace

std::string shell_program() {
  if (auto value = platform::get_env("ZELVO_SHELL"); value && zelvo_common::is_valid_utf8(*value)) return *value;
  return default_shell_program();
}

std::string shell_kind() { return kind_of(shell_program()); }

std::vector<std::string> shell_arguments(std::string_view kind, std::string command) {
  if (kind == "powershell" || kind == "pwsh") return {"-NoProfile", "-NonInteractive", "-Command", std::move(command)};
  if (kind == "cmd") return {"/C", std::move(command)};
  return {"-c", std::move(command)};
}

std::string_view stream_name(ShellOutputStream stream) {
  return stream == ShellOutputStream::Stdout ? "stdout" : "stderr";
}

SplitOutput split_shell_output(const std::vector<ShellOutputLine>& lines) {
  SplitOutput out;
  // Flags rather than a test for empty text, because a stream's first line may itself be empty:
  // stdout lines "" and "a" must give "\na", not "a".
  bool first_out = true;
  bool first_err = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (i > 0) out.combined += '\n';
    out.combined += line.text;
    bool& first = line.stream == ShellOutputStream::Stdout ? first_out : first_err;
    std::string& text = line.stream == ShellOutputStream::Stdout ? out.stdout_text : out.stderr_text;
    if (!first) text += '\n';
    first = false;
    text += line.text;
  }
  return out;
}

std::expected<LimitedOutput, std::string> limit_shell_output(std::string_view text, std::string_view file_name,
                                                             const std::filesystem::path& dir) {
  const std::uint64_t pieces = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (within_limits(pieces, text.size())) return LimitedOutput{std::string(text), std::nullopt, std::nullopt};
  const auto path = dir / std::filesystem::path(std::string(file_name));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(write_failure(system_error_text(errno)));
  auto failed = write_all(fd, text);
  // The close runs even after a failed write, so the descriptor is not leaked, but the write's
  // error takes precedence.
  if (::close(fd) != 0 && !failed) failed = system_error_text(errno);
  if (failed) return std::unexpected(write_failure(*failed));
  return LimitedOutput{cut_tail(text), path, limit_message(pieces, text.size())};
}

void Utf8StreamDecoder::decode(std::string_view bytes, std::string& out) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // Finishes a sequence begun earlier, perhaps in a previous call. E2 82 at the end of one call
    // and AC at the start of the next give one three-byte character. pending_[0] is a lead of
    // length 2 to 4, so the four-byte buffer cannot overflow.
    if (pending_size_ > 0) {
      auto [low, high] = continuation_range(pending_[0], pending_size_);
      if (b < low || b > high) {
        // The sequence so far is one ill-formed subsequence; the byte starts anew.
        out += kReplacement;
        pending_size_ = 0;
        // The byte is not consumed, so it is examined again with nothing pending: E2 82 41 gives
        // one U+FFFD and then "A".
        continue;
      }
      pending_[pending_size_++] = b;
      ++i;
      if (pending_size_ == sequence_length(pending_[0])) {
        out.append(reinterpret_cast<const char*>(pending_), pending_size_);
        pending_size_ = 0;
      }
      continue;
    }
    const std::size_t start = i;
    while (i < n && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    if (i > start) out.append(bytes.data() + start, i - start);
    if (i == n) break;
    const auto lead = static_cast<unsigned char>(bytes[i]);
    ++i;
    // A stray continuation byte or impossible lead is replaced on its own, one U+FFFD for each
    // byte.
    if (sequence_length(lead) == 0) {
      out += kReplacement;
      continue;
    }
    pending_[0] = lead;
    pending_size_ = 1;
  }
}

void Utf8StreamDecoder::finish(std::string& out) {
  if (pending_size_ > 0) out += kReplacement;
  pending_size_ = 0;
}

// --- texts that spill to disk ---------------------------------------------------------------

struct ShellText::File {
  // Runs when the last holder lets go, which may be a blocking job that outlives the text, so the
  // descriptor stays open while a job uses it.
  ~File() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::filesystem::path path;
  std::optional<std::string> error;
};

ShellText::ShellText(std::filesystem::path spill_dir) : spill_dir_(std::move(spill_dir)) {}

ShellText::~ShellText() {
  // A text that was never finished leaves no temporary file behind.
  if (file_ && !file_->path.empty()) {
    std::error_code ec;
    std::filesystem::remove(file_->path, ec);
  }
}

// Before a spill only whole_ has bytes, afterwards only the other two. Recent bytes may sit in
// both unwritten_ and tail_ and are then counted twice, as they are held twice.
std::size_t ShellText::retained_bytes() const { return whole_.size() + unwritten_.size() + tail_.size(); }

void ShellText::keep_tail(std::string_view bytes) {
  if (bytes.size() >= kKeptEnd) {
    tail_.assign(bytes.substr(bytes.size() - kKeptEnd));
    return;
  }
  tail_.append(bytes);
  // Trims only once the tail passes 256 KiB, cutting it back to 128 KiB, so the cost of shifting
  // bytes is spread over many appends.
  if (tail_.size() > 2 * kKeptEnd) tail_.erase(0, tail_.size() - kKeptEnd);
}

boost::asio::awaitable<void> ShellText::append(std::string_view bytes) {
  while (!bytes.empty()) {
    // In pieces, so that a text still in memory never holds much more than the limit.
    const std::string_view piece = bytes.substr(0, kWriteBatch / 4);
    bytes.remove_prefix(piece.size());
    size_ += piece.size();
    line_feeds_ += static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n'));
    if (!file_) {
      whole_.append(piece);
      // The check follows each piece of at most 64 KiB, so whole_ peaks at 50,000 + 65,536 =
      // 115,536 bytes before it spills.
      if (!within_limits(pieces(), size_)) co_await spill();
      continue;
    }
    keep_tail(piece);
    // After a file error the counts and the tail still advance, but nothing more is queued for
    // writing.
    if (!file_->error) unwritten_.append(piece);
    if (unwritten_.size() >= kWriteBatch) co_await flush();
  }
}

// Takes the bytes from the cheapest place: the source's whole text, its tail, or its file. The
// source must not change while this waits, because the first case passes a view into its memory.
boost::asio::awaitable<void> ShellText::append_from(ShellText& source, std::uint64_t offset, std::uint64_t size) {
  if (size == 0) co_return;
  if (!source.file_) {
    co_await append(std::string_view(source.whole_).substr(offset, size));
    co_return;
  }
  // Offset in the source's text of the first byte of its tail. With 1,000,000 bytes written and a
  // 200,000-byte tail, offsets from 800,000 on are served from memory.
  const std::uint64_t tail_start = source.size_ - source.tail_.size();
  if (offset >= tail_start) {
    // Recent bytes (a line of ordinary length): still in memory.
    const std::string tail_copy = source.tail_.substr(offset - tail_start, size);
    co_await append(tail_copy);
    co_return;
  }
  // Bytes still queued are not in the file yet; without this flush the reads below could hit its
  // end early.
  co_await source.flush();
  auto file = source.file_;
  std::uint64_t done = 0;
  while (done < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kWriteBatch, size - done));
    const std::uint64_t at = offset + done;
    auto read = [file, at, want]() -> std::expected<std::string, std::string> {
          if (file->error) return std::unexpected(*file->error);
          std::string buffer(want, '\0');
          std::size_t got = 0;
          while (got < want) {
            // pread takes its own offset and leaves the file position alone, so the source's later
            // writes still go to the end.
            ssize_t n = ::pread(file->fd, buffer.data() + got, want - got, static_cast<off_t>(at + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(system_error_text(errno));
            if (n == 0) return std::unexpected(std::string("unexpected end of the output file"));
            got += static_cast<std::size_t>(n);
          }
          return buffer;
    };
    std::expected<std::string, std::string> piece = co_await zelvo_common::run_blocking(std::move(read));
    if (!piece) {
      // What this text should hold is lost: its shaping reports the failure.
      if (!file_) co_await spill();
      if (!file_->error) file_->error = piece.error();
      // Counts the bytes that could not be copied, so size() still covers the whole requested
      // range.
      size_ += size - done;
      co_return;
    }
    co_await append(*piece);
    done += want;
  }
}

boost::asio::awaitable<void> ShellText::spill() {
  file_ = std::make_shared<File>();
  // Must come before the move below empties whole_. The text is still shorter than 128 KiB here,
  // so the tail starts out as all of it.
  keep_tail(whole_);
  unwritten_ = std::move(whole_);
  whole_ = std::string();
  auto file = file_;
  const auto dir = spill_dir_;
  auto open = [file, dir] {
    std::string pattern = (dir / "partial-XXXXXX").string();
    // Replaces the XXXXXX in `pattern` with the name it created, which is why the path is stored
    // afterwards.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
      file->error = system_error_text(errno);
      return;
    }
    file->fd = fd;
    file->path = pattern;
  };
  co_await zelvo_common::run_blocking(std::move(open));
  if (file_->error) unwritten_.clear();
  co_await flush();
}

boost::asio::awaitable<void> ShellText::flush() {
  if (!file_ || unwritten_.empty()) co_return;
  if (file_->error) {
    unwritten_.clear();
    co_return;
  }
  auto file = file_;
  // Takes the batch out before suspending, so the job owns its bytes and unwritten_ is already
  // empty for what comes next.
  std::string batch = std::exchange(unwritten_, std::string());
  auto write = [file, batch = std::move(batch)] {
    if (auto failed = write_all(file->fd, batch)) file->error = *failed;
  };
  co_await zelvo_common::run_blocking(std::move(write));
}

boost::asio::awaitable<std::expected<LimitedOutput, std::string>> ShellText::finish(std::string file_name) {
  if (!file_) co_return LimitedOutput{std::exchange(whole_, std::string()), std::nullopt, std::nullopt};
  co_await flush();
  auto file = file_;
  const auto target = spill_dir_ / file_name;
  auto close_and_move = [file, target] {
    if (file->fd >= 0) {
      if (::close(file->fd) != 0 && !file->error) file->error = system_error_text(errno);
      // Keeps the File destructor from closing the same descriptor number again.
      file->fd = -1;
    }
    if (file->error) return;
    std::error_code ec;
    std::filesystem::rename(file->path, target, ec);
    if (ec) {
      file->error = ec.message();
      return;
    }
    // The file now belongs to the caller under its final name; an empty path tells the text's
    // destructor there is nothing to remove. After a failure the path stays set and the temporary
    // file is deleted.
    file->path.clear();
  };
  co_await zelvo_common::run_blocking(std::move(close_and_move));
  if (file_->error) co_return std::unexpected(write_failure(*file_->error));
  // The tail is enough for the same cut as the whole text: it is either the entire text or at
  // least 128 KiB, far more than the 10,000 bytes cut_tail can return.
  co_return LimitedOutput{cut_tail(tail_), target, limit_message(pieces(), size_)};
}

}  // namespace zelvo::developer
