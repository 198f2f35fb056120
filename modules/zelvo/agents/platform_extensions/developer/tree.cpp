/*
 * Lists a directory as an indented text tree with line counts. list_tree checks the path, then
 * walks it once, filling nested TreeDir nodes and counting each regular file through one shared
 * LineCounter. Only after the walk are the directory totals summed from the bottom up, and
 * rendering comes last because it prints those totals.
 */
#include "zelvo/agents/platform_extensions/developer/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "zelvo-common/ignore_walk.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-mcp/extension_client.hpp"

namespace zelvo::developer {

namespace {

// Room before the read area for the bytes of a UTF-8 sequence cut by the previous read.
constexpr std::size_t kCarryRoom = 4;
constexpr std::size_t kReadSize = std::size_t{256} * 1024;

// The maps keep names sorted in the listing. Each child lives in its own allocation, so pointers
// to it held during the walk stay valid while more entries are added.
struct TreeDir {
  std::map<std::string, std::unique_ptr<TreeDir>, std::less<>> dirs;
  std::map<std::string, std::uint64_t, std::less<>> files;
  std::uint64_t total = 0;

  TreeDir& subdir(std::string name) {
    auto it = dirs.find(name);
    // An existing node is reused, so two directory names that look the same after display_name
    // share one node.
    if (it == dirs.end()) it = dirs.emplace(std::move(name), std::make_unique<TreeDir>()).first;
    return *it->second;
  }
};

std::uint64_t count_line_feeds(const char* p, std::size_t n) {
  std::uint64_t count = 0;
  const char* end = p + n;
  while (p < end) {
    const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (hit == nullptr) break;
    ++count;
    p = static_cast<const char*>(hit) + 1;
  }
  return count;
}

// Offset of the first byte with the high bit set, eight bytes at a time.
std::size_t ascii_prefix(const char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    // Copying the word avoids an unaligned read. The mask tests the high bit of all eight bytes,
    // and the byte loop below then finds the exact position.
    std::memcpy(&word, p + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

std::string display_name(std::string_view name) {
  return zelvo_common::is_valid_utf8(name) ? std::string(name) : zelvo_common::to_valid_utf8(name);
}

// A directory with files of 3 and 4 lines and a subdirectory of 5 gets the total 12.
std::uint64_t sum_tree_lines(TreeDir& dir) {
  std::uint64_t total = 0;
  for (const auto& [name, lines] : dir.files) total += lines;
  for (auto& [name, sub] : dir.dirs) total += sum_tree_lines(*sub);
  dir.total = total;
  return total;
}

void render_tree(const TreeDir& dir, std::size_t level, std::string& out) {
  for (const auto& [name, sub] : dir.dirs) {
    out.append(level * 2, ' ');
    out += name;
    out += "/  ";
    out += line_count_label(sub->total);
    out.push_back('\n');
    render_tree(*sub, level + 1, out);
  }
  for (const auto& [name, lines] : dir.files) {
    out.append(level * 2, ' ');
    out += name;
    out += "  ";
    out += line_count_label(lines);
    out.push_back('\n');
  }
}

}  // namespace

std::string line_count_label(std::uint64_t lines) {
  char text[32];
  text[0] = '[';
  // A 64-bit number has at most 20 digits, so it fits, and two places are held back for "K" and
  // "]". The division cuts off: 999 gives "[999]" and 1999 gives "[1K]".
  char* end = std::to_chars(text + 1, text + sizeof text - 2, lines < 1000 ? lines : lines / 1000).ptr;
  if (lines >= 1000) *end++ = 'K';
  *end++ = ']';
  return std::string(text, end);
}

std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  // "a\nb" and "a\nb\n" both count as 2.
  return count_line_feeds(text.data(), text.size()) + (text.back() == '\n' ? 0 : 1);
}

LineCounter::LineCounter() : buffer_(kCarryRoom + kReadSize) {}

std::uint64_t LineCounter::count_file(const char* path) {
  // O_NONBLOCK: a FIFO put in the file's place since the walk saw it must not stall the open.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 0;
  }
  char* const data = buffer_.data() + kCarryRoom;
  std::uint64_t line_feeds = 0;
  std::size_t carry = 0;  // bytes of an unfinished UTF-8 sequence, just before `data`
  // This start value makes an empty file count as 0 lines, since no unfinished last line is added.
  char last = '\n';
  bool valid = true;
  for (;;) {
    const ssize_t n = ::read(fd, data, kReadSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      valid = false;
      break;
    }
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    // Only the new bytes are searched. Carried bytes belong to an unfinished sequence and were
    // searched with the previous read.
    line_feeds += count_line_feeds(data, size);
    last = data[size - 1];

    const char* const start = data - carry;
    const std::size_t length = carry + size;
    // The fast scan is skipped after a carry, because the carried bytes are not ASCII and it would
    // stop at once.
    std::size_t good = carry == 0 ? ascii_prefix(start, length) : 0;
    if (good < length) good += zelvo_common::utf8_valid_prefix(std::string_view(start + good, length - good));
    const std::size_t rest = length - good;
    // An unfinished sequence has at most three bytes, so four or more left over mean malformed
    // text. A shorter malformed rest is carried on and fails at a later read or at the end.
    if (rest >= kCarryRoom) {
      valid = false;
      break;
    }
    // The rest is placed to end exactly at data, so the next read continues it without a gap.
    std::memmove(data - rest, start + good, rest);
    carry = rest;
  }
  ::close(fd);
  // A carry left at the end means that the file stops in the middle of a character.
  if (!valid || carry != 0) return 0;
  return line_feeds + (last == '\n' ? 0 : 1);
}

zelvo_provider_types::mcp::CallToolResult list_tree(const std::filesystem::path& dir, std::uint32_t depth) {
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);
  if (ec || !std::filesystem::exists(status)) {
    return zelvo_mcp::text_tool_result("Path does not exist: " + zelvo_common::to_valid_utf8(dir.native()), true);
  }
  if (!std::filesystem::is_directory(status)) {
    return zelvo_mcp::text_tool_result("Path is not a directory: " + zelvo_common::to_valid_utf8(dir.native()), true);
  }

  zelvo_common::IgnoreWalkOptions options;
  // A depth of 2 sets the limit to 3. The largest value is left without a limit, as adding 1 would
  // wrap to 0.
  if (depth != 0 && depth != std::numeric_limits<std::uint32_t>::max()) options.max_depth = depth + 1;

  TreeDir root;
  // The walk is depth first, so the chain of open directories is the parents of the next entry.
  std::vector<TreeDir*> open_dirs{&root};
  LineCounter counter;
  zelvo_common::walk_ignoring(dir, options, [&](const zelvo_common::WalkEntry& entry) {
    // Depth 0 is the listed directory itself. A depth beyond the chain has no recorded parent to
    // attach to.
    if (entry.error || entry.depth == 0 || entry.depth > open_dirs.size()) return true;
    // This only ever shortens the chain. After an entry in a/b the chain is root, a, b; an entry
    // at depth 1 cuts it back to root.
    open_dirs.resize(entry.depth);
    TreeDir& parent = *open_dirs.back();
    switch (entry.type) {
      case zelvo_common::WalkEntryType::directory:
        open_dirs.push_back(&parent.subdir(display_name(entry.name)));
        break;
      case zelvo_common::WalkEntryType::file:
        parent.files.insert_or_assign(display_name(entry.name), counter.count_file(entry.path.data()));
        break;
      case zelvo_common::WalkEntryType::other:
        // FIFOs, sockets and devices are listed but never read: a read could wait forever.
        parent.files.insert_or_assign(display_name(entry.name), 0);
        break;
      case zelvo_common::WalkEntryType::symlink:
        break;
    }
    return true;
  });

  sum_tree_lines(root);
  std::string text;
  render_tree(root, 0, text);
  if (text.empty()) text = "(empty directory)";
  return zelvo_mcp::text_tool_result(std::move(text), false);
}

}  // namespace zelvo::developer
