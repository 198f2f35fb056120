/*
 * Reads one small text file beneath a directory, opening one name at a time from the root down.
 * read_supporting_file first splits the relative path into plain names, so a refused path ends the
 * call before any directory is opened. It then opens the directory from its root, walks the parent
 * names, opens the last name as a file, and checks its type, size and encoding. Each open starts
 * from the handle the step before it gave, and a failure at any step is passed back as a
 * SupportingFileError.
 */
#include "zelvo/sources/supporting_file.hpp"

#include <span>
#include <string_view>

#include <fmt/format.h>

#include "platform/beneath.hpp"
#include "zelvo-common/unicode.hpp"

namespace zelvo::sources {
namespace {

using platform::BeneathHandle;
using platform::BeneathOpen;

std::unexpected<SupportingFileError> invalid_input(std::string_view message) {
  return std::unexpected(SupportingFileError{std::make_error_code(std::errc::invalid_argument), std::string(message)});
}

std::unexpected<SupportingFileError> invalid_data(std::string message) {
  return std::unexpected(SupportingFileError{std::make_error_code(std::errc::illegal_byte_sequence), std::move(message)});
}

std::unexpected<SupportingFileError> os_error(std::error_code code) {
  return std::unexpected(SupportingFileError{code, code.message()});
}

// Separates a path that must be refused from a failure of the system: walk_directories turns these
// two codes into invalid_argument and hands on others, such as a missing directory, unchanged.
bool is_link_or_not_directory(std::error_code code) {
  return code == std::errc::too_many_symbolic_link_levels || code == std::errc::not_a_directory;
}

// Steps from `dir` through `names` as directories; a link or a non-directory on the way is
// refused with `refusal`.
std::expected<BeneathHandle, SupportingFileError> walk_directories(BeneathHandle dir,
                                                                   std::span<const std::filesystem::path> names,
                                                                   std::string_view refusal) {
  for (const auto& name : names) {
    auto next = platform::open_beneath(dir, name, BeneathOpen::Directory);
    if (!next) return is_link_or_not_directory(next.error()) ? invalid_input(refusal) : os_error(next.error());
    // The new handle takes the place of its parent's, so only the deepest directory reached is
    // kept. With no names the loop does not run and the starting handle is returned.
    dir = std::move(*next);
  }
  return dir;
}

std::expected<BeneathHandle, SupportingFileError> open_trusted_directory(const std::filesystem::path& directory) {
  constexpr std::string_view kNotNormalized = "skill path must be an absolute normalized path";
  if (!directory.has_root_directory()) return invalid_input(kNotNormalized);
  std::vector<std::filesystem::path> below;
  // For a bare root such as "/" the rest is empty. relative_components would refuse that as naming
  // no file, so it is skipped and the root itself becomes the result.
  if (auto rest = directory.relative_path(); !rest.empty()) {
    auto names = relative_components(rest);
    if (!names) return std::unexpected(std::move(names.error()));
    below = std::move(*names);
  }
  auto root = platform::open_root_directory(directory);
  if (!root) {
    return root.error() == std::errc::not_a_directory ? invalid_input("skill path is not a directory")
                                                      : os_error(root.error());
  }
  // The directory's own name is walked too, so "/srv/x" steps through "srv" and then "x" under the
  // same check.
  return walk_directories(std::move(*root), below, "skill path ancestor is not a regular directory");
}

// The whole file of `size` bytes (as opened), refused when larger than `max_bytes` before and while
// reading (it may grow).
std::expected<std::string, SupportingFileError> read_text_capped(BeneathHandle& file, std::uint64_t size,
                                                                 std::uint64_t max_bytes) {
  const auto too_large = [max_bytes] {
    return invalid_data(fmt::format("supporting file exceeds the maximum encoded size of {} bytes", max_bytes));
  };
  if (size > max_bytes) return too_large();
  // Asks for one byte more than the limit, so a file that grew after its size was taken is
  // noticed: with 1048576 allowed, a read that gives 1048577 bytes fails the next check, while
  // exactly 1048576 passes.
  auto text = file.read_up_to(static_cast<std::size_t>(max_bytes) + 1);
  if (!text) return os_error(text.error());
  if (text->size() > max_bytes) return too_large();
  if (!zelvo_common::is_valid_utf8(*text)) return invalid_data("stream did not contain valid UTF-8");
  return std::move(*text);
}

}  // namespace

std::expected<std::vector<std::filesystem::path>, SupportingFileError> relative_components(
    const std::filesystem::path& path) {
  std::vector<std::filesystem::path> names;
  for (const auto& part : path) {
    // A trailing separator shows up as an empty element.
    if (part.empty() || part == ".") continue;
    // An absolute path yields its root as an element, so "/etc/x" stops here at "/". A ".." is
    // refused wherever it stands, even in "a/../b", because names are not resolved against each
    // other.
    if (part == ".." || part.has_root_name() || part.has_root_directory()) {
      return invalid_input("supporting file path must stay within the skill directory");
    }
    names.push_back(part);
  }
  // Callers rely on a successful result holding at least one name: read_supporting_file takes
  // back() and size() - 1 without checking.
  if (names.empty()) return invalid_input("supporting file path must name a file");
  return names;
}

std::expected<std::string, SupportingFileError> read_supporting_file(const std::filesystem::path& directory,
                                                                     const std::filesystem::path& relative) {
  auto names = relative_components(relative);
  if (!names) return std::unexpected(std::move(names.error()));
  auto dir = open_trusted_directory(directory);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // A view into names, which therefore has to stay alive until the file is opened. For
  // "docs/a/b.md" the walk takes "docs" and "a" and leaves "b.md"; for "b.md" the walk is empty
  // and the parent is the directory itself.
  const std::span<const std::filesystem::path> all(*names);
  auto parent = walk_directories(std::move(*dir), all.first(all.size() - 1),
                                 "supporting file path ancestor is not a regular directory");
  if (!parent) return std::unexpected(std::move(parent.error()));

  constexpr std::string_view kNotRegular = "supporting file is not a regular file";
  auto file = platform::open_beneath(*parent, all.back(), BeneathOpen::ReadFile);
  if (!file) {
    return file.error() == std::errc::too_many_symbolic_link_levels ? invalid_input(kNotRegular)
                                                                    : os_error(file.error());
  }
  // Type and size are asked of the opened handle, not looked up by name again, so they belong to
  // the file that is about to be read.
  auto info = file->info();
  if (!info) return os_error(info.error());
  if (!info->regular) return invalid_input(kNotRegular);
  return read_text_capped(*file, info->size, kSupportingFileMaxBytes);
}

}  // namespace zelvo::sources
