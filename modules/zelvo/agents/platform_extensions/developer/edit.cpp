#include "zelvo/agents/platform_extensions/developer/edit.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <expected>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-mcp/extension_client.hpp"
#include "zelvo/agents/platform_extensions/developer/text_encoding.hpp"
#include "zelvo/agents/platform_extensions/developer/tool_path.hpp"

namespace zelvo::developer {
namespace {

namespace fs = std::filesystem;
using zelvo_provider_types::mcp::CallToolResult;

constexpr std::string_view kFence = "```";
constexpr std::size_t kPreviewLines = 20;

CallToolResult success(std::string text) { return zelvo_mcp::text_tool_result(std::move(text), false); }
CallToolResult failure(std::string text) { return zelvo_mcp::text_tool_result(std::move(text), true); }

// Lines separated by line feeds; a final line feed starts no new line, so an empty text has none.
std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? feeds : feeds + 1;
}

// The lines of the text as line_count counts them, each without its line feed and without a
// carriage return before it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Lines `first` to `last` (1-based, both included), clipped to the file, joined by line feeds.
std::string join_lines(const std::vector<std::string_view>& lines, std::size_t first, std::size_t last) {
  first = std::max<std::size_t>(first, 1);
  last = std::min(last, lines.size());
  std::string out;
  for (std::size_t n = first; n <= last; ++n) {
    if (n > first) out += '\n';
    out += lines[n - 1];
  }
  return out;
}

// Whether the path's metadata (symbolic links followed) can be read: whether it names something.
bool has_metadata(const fs::path& path) {
  std::error_code ec;
  [[maybe_unused]] const auto status = fs::status(path, ec);
  return !ec;
}

std::string fenced(std::string_view body) { return fmt::format("{}\n{}\n{}", kFence, body, kFence); }

// The file a write lands in: symbolic links followed to the file they name, which need not exist
// yet. Renaming over that file keeps every link to it a link.
std::expected<fs::path, std::error_code> write_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) return path;
    if (ec) return std::unexpected(ec);
    if (status.type() != fs::file_type::symlink) return path;
    auto target = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(ec);
    path = target.is_absolute() ? std::move(target) : path.parent_path() / target;
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

// Replaces the file's bytes whole or not at all. An existing file keeps its access mode and, as
// far as the process may, its owner; a new one gets the usual 0666 less the umask. Only a regular
// file is replaced: a device or a pipe must not silently become one.
std::expected<void, std::error_code> replace_file(const fs::path& path, std::string_view bytes) {
  auto target = write_target(path);
  if (!target) return std::unexpected(target.error());
  platform::AtomicWriteOptions options;
  struct stat st {};
  if (::stat(target->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // The rename needs only the directory's permission; a file the process may not write to
    // stays as protected as a plain overwrite would leave it.
    if (::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) {
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    options.mode = static_cast<fs::perms>(st.st_mode & 07777);
    options.exact_mode = true;
    options.owner = platform::AtomicWriteOptions::Owner{st.st_uid, st.st_gid};
  } else {
    options.mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                   fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
  }
  return platform::write_file_atomically(*target, bytes, options);
}

// Where `needle` occurs: the count of non-overlapping occurrences from the left and the offsets
// of the first two. An empty needle occurs at every character boundary.
struct Occurrences {
  std::size_t count = 0;
  std::array<std::size_t, 2> first{};
};

Occurrences find_occurrences(std::string_view text, std::string_view needle) {
  Occurrences found;
  if (needle.empty()) {
    found.count = zelvo_common::char_count(text) + 1;
    found.first = {0, zelvo_common::char_prefix_size(text, 1)};
    return found;
  }
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    if (found.count < found.first.size()) found.first[found.count] = at;
    ++found.count;
  }
  return found;
}

std::size_t line_number_at(std::string_view text, std::size_t offset) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

// The file's lines around the first one that holds the first line of `before` (trimmed), or
// whose own trimmed text the trimmed first line holds; nothing when that first line is blank.
std::optional<std::string> suggestion(const std::vector<std::string_view>& lines, std::string_view before) {
  auto first = before.substr(0, before.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  first = zelvo_common::trim_whitespace(first);
  if (first.empty()) return std::nullopt;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(first) != std::string_view::npos ||
        first.find(zelvo_common::trim_whitespace(lines[i])) != std::string_view::npos) {
      const std::size_t line = i + 1;
      return join_lines(lines, line > 2 ? line - 2 : 1, line + 2);
    }
  }
  return std::nullopt;
}

std::string no_match_message(std::string_view text, std::string_view before) {
  const auto lines = split_lines(text);
  std::string message = "No match found for the specified text.";
  if (auto snippet = suggestion(lines, before)) {
    message += "\n\nDid you mean:\n";
    message += fenced(*snippet);
  }
  std::string preview;
  if (text.empty()) {
    preview = "(file is empty)";
  } else {
    preview = join_lines(lines, 1, kPreviewLines);
    if (lines.size() > kPreviewLines) preview += fmt::format("\n... ({} more lines)", lines.size() - kPreviewLines);
  }
  message += "\n\nFile preview:\n";
  message += fenced(preview);
  return message;
}

std::string several_matches_message(std::string_view text, const Occurrences& found) {
  const auto lines = split_lines(text);
  std::string message =
      fmt::format("Found {} matches. Please provide more context to identify a unique match:\n", found.count);
  for (std::size_t k = 0; k < found.first.size(); ++k) {
    const auto line = line_number_at(text, found.first[k]);
    message += fmt::format("\nMatch {} (line {}):\n{}", k + 1, line, fenced(join_lines(lines, line - 1, line + 1)));
  }
  if (found.count > 2) message += fmt::format("\n\n...and {} more", found.count - 2);
  return message;
}

}  // namespace

CallToolResult write_file_tool(const FileToolsState& /*state*/, const FileWriteParams& params,
                               const std::optional<fs::path>& working_dir) {
  const auto resolved = resolve_tool_path(params.path, working_dir);
  if (const auto parent = resolved.parent_path(); !parent.empty() && !has_metadata(parent)) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return failure(fmt::format("Failed to create directory {}: {}", parent.string(), ec.message()));
  }

  std::string_view verb = "Created";
  std::string note;
  std::string encoded;
  std::string_view bytes = params.content;
  if (has_metadata(resolved)) {
    verb = "Wrote";
    // An old content that cannot be read or is not text is simply replaced by UTF-8.
    const auto old_bytes = platform::read_regular_file(resolved);
    const auto old_encoding = old_bytes ? detect_text_encoding(*old_bytes) : std::nullopt;
    if (old_encoding && *old_encoding != TextEncoding::utf8()) {
      auto reencoded = encode_text(params.content, *old_encoding);
      if (!reencoded) {
        return failure(fmt::format(
            "Failed to write {}: the existing file uses {} and the new content contains characters that encoding "
            "cannot represent \u2014 use file_edit to change only the parts you need, or write to a new path (new "
            "files use UTF-8)",
            params.path, encoding_name(*old_encoding)));
      }
      encoded = std::move(*reencoded);
      bytes = encoded;
      note = fmt::format(" (encoded as {})", encoding_name(*old_encoding));
    }
  }

  if (auto written = replace_file(resolved, bytes); !written) {
    return failure(fmt::format("Failed to write {}: {}", params.path, written.error().message()));
  }
  return success(fmt::format("{} {} ({} lines){}", verb, params.path, line_count(params.content), note));
}

CallToolResult edit_file_tool(const FileToolsState& /*state*/, const FileEditParams& params,
                              const std::optional<fs::path>& working_dir) {
  const auto resolved = resolve_tool_path(params.path, working_dir);
  auto bytes = platform::read_regular_file(resolved);
  if (!bytes) return failure(fmt::format("Failed to read {}: {}", params.path, bytes.error().message()));
  auto decoded = decode_text_file(*bytes);
  if (!decoded) {
    return failure(fmt::format(
        "Failed to edit {}: file is not decodable as UTF-8, UTF-16, or this system's legacy code page \u2014 it may "
        "be binary or use an unsupported encoding",
        params.path));
  }
  bytes->clear();
  bytes->shrink_to_fit();

  const auto found = find_occurrences(decoded->text, params.before);
  if (found.count == 0) return failure(no_match_message(decoded->text, params.before));
  if (found.count > 1) return failure(several_matches_message(decoded->text, found));

  const auto encoding = decoded->encoding;
  std::string edited = std::move(decoded->text);
  edited.replace(found.first[0], params.before.size(), params.after);

  std::string encoded;
  if (encoding != TextEncoding::utf8()) {
    auto reencoded = encode_text(edited, encoding);
    if (!reencoded) {
      return failure(fmt::format("Failed to edit {}: edited content cannot be written back as {}: {}", params.path,
                                 encoding_name(encoding), reencoded.error()));
    }
    encoded = std::move(*reencoded);
  }
  if (auto written = replace_file(resolved, encoding == TextEncoding::utf8() ? edited : encoded); !written) {
    return failure(fmt::format("Failed to write {}: {}", params.path, written.error().message()));
  }

  std::string message = fmt::format("Edited {} ({} lines -> {} lines)", params.path, line_count(params.before),
                                    line_count(params.after));
  if (encoding != TextEncoding::utf8()) message += fmt::format(" (file encoding: {})", encoding_name(encoding));
  return success(std::move(message));
}

}  // namespace zelvo::developer
