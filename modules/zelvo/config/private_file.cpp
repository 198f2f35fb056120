/*
 * Writes a file with owner-only access by replacing it in one step, after following at most one
 * symbolic link. Resolving first means the replacement lands on the link's target, and the link
 * itself stays in place.
 */
#include "zelvo/config/private_file.hpp"

#include <string>

#include "platform/files.hpp"

namespace zelvo::config {

namespace fs = std::filesystem;

namespace detail {

std::expected<fs::path, ConfigError> resolve_one_link(const fs::path& path, std::string_view too_many_prefix) {
  fs::path target = path;
  bool followed = false;
  while (true) {
    std::error_code ec;
    auto st = fs::symlink_status(target, ec);
    // Tested before ec, since a missing path can set ec as well. A file yet to be created, or a
    // link whose target does not exist yet, is a valid place to write.
    if (st.type() == fs::file_type::not_found) return target;
    if (ec) return std::unexpected(ConfigError::file(ec));
    if (st.type() != fs::file_type::symlink) return target;
    if (followed) {
      return std::unexpected(ConfigError::file(std::string(too_many_prefix) + path.string(),
                                               std::make_error_code(std::errc::invalid_argument)));
    }
    auto link = fs::read_symlink(target, ec);
    if (ec) return std::unexpected(ConfigError::file(ec));
    // A relative link counts from its own directory: /a/b/key pointing to ../c/key becomes
    // /a/b/../c/key, not a path under the working directory.
    target = link.is_absolute() ? link : target.parent_path() / link;
    followed = true;
  }
}

}  // namespace detail

std::expected<fs::path, ConfigError> resolve_private_file_path(const fs::path& path) {
  return detail::resolve_one_link(path, "Too many symlink levels (or a cycle) while resolving private file path: ");
}

std::expected<void, ConfigError> write_private_file(const fs::path& path, std::string_view bytes) {
  auto target = resolve_private_file_path(path);
  if (!target) return std::unexpected(std::move(target.error()));
  // A bare file name has an empty parent, and there is no directory to create for it.
  if (auto parent = target->parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(ConfigError::file(ec));
  }
  platform::AtomicWriteOptions options;
  options.unique_temp_prefix = ".tmp";
  options.exact_mode = true;
  options.mode = fs::perms::owner_read | fs::perms::owner_write;
  auto written = platform::replace_file_atomically(*target, bytes, options);
  if (!written) return std::unexpected(ConfigError::file(written.error().code));
  return {};
}

}  // namespace zelvo::config
