/*
 * Lists and deletes app files by walking the apps folder, with each_entry as the shared loop and
 * error path. The listing merges file names with those of the cache, while deletion looks for one
 * exact file name and stops there. Nothing here creates the folder, so both check for it first and
 * treat its absence as having no files.
 */
#include "zelvo/config/app_files.hpp"

#include <filesystem>

#include "zelvo/config/app_dirs.hpp"

namespace zelvo::config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppExtension = ".html";

std::expected<fs::path, std::string> apps_dir() {
  auto data = data_dir();
  if (!data) return data;
  return *data / "apps";
}

// Follows symbolic links; an error while querying the path also counts as not present.
bool is_present(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// Calls `visit` with each entry of `dir` until it returns true; a failure to read the directory
// or an entry is the operating system's error.
template <class F>
std::expected<void, std::string> each_entry(const fs::path& dir, F&& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A failed open or increment sets `ec` and ends the loop, so the check after it tells an error
  // from the normal end.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (visit(*it)) return {};
  }
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace

std::expected<std::set<std::string>, std::string> list_app_names(const AppCache& cache) {
  auto cached = cache.cached_app_names();
  if (!cached) return std::unexpected("Failed to list apps: " + cached.error());
  // The set merges duplicates: a cached "x" and a file x.html give one name.
  std::set<std::string> names(cached->begin(), cached->end());

  auto dir = apps_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!is_present(*dir)) return names;
  auto listed = each_entry(*dir, [&](const fs::directory_entry& entry) {
    // The comparison is case-sensitive and only the last extension is cut: "a.b.html" gives "a.b",
    // and a file named just ".html" has no extension and is skipped.
    if (entry.path().extension() == kAppExtension) names.insert(entry.path().stem().string());
    return false;
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return names;
}

std::expected<void, std::string> delete_app_file(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set; without it the view would end after the
  // backslash.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos || name == "." || name == "..") {
    return {};
  }
  auto dir = apps_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!is_present(*dir)) return {};

  const std::string candidate = std::string(name) + std::string(kAppExtension);
  // Starts as success, so finding no match is success too. It is kept apart from `searched`, which
  // carries only failures to read the folder.
  std::expected<void, std::string> removed;
  auto searched = each_entry(*dir, [&](const fs::directory_entry& entry) {
    // Comparing with the stored name demands the exact spelling, even on a file system that
    // ignores case.
    if (entry.path().filename() != candidate) return false;
    std::error_code ec;
    // Like unlink: a directory of that name is not removed.
    if (entry.symlink_status(ec).type() == fs::file_type::directory) ec = std::make_error_code(std::errc::is_a_directory);
    // fs::remove would also delete an empty directory, hence the check before it. A symbolic link
    // is removed itself, not its target.
    if (!ec) fs::remove(entry.path(), ec);
    if (ec) removed = std::unexpected(ec.message());
    // Ends the walk at once, so the iterator is not advanced after the removal.
    return true;
  });
  if (!searched) return searched;
  return removed;
}

}  // namespace zelvo::config
