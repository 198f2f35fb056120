#pragma once

// The generated apps, one HTML file per app named after it, in the `apps` folder of the data
// directory.

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::config {

// The cache of apps that extensions provide, which the app service keeps; the listing reads the
// names of the apps it holds.
class AppCache {
 public:
  virtual ~AppCache() = default;
  virtual std::expected<std::vector<std::string>, std::string> cached_app_names() const = 0;
};

// The names of the cached apps and of the app files ("x.html" gives "x"). A failure of the
// cache is "Failed to list apps: " and its cause; a directory that cannot be read, the
// operating system's error.
std::expected<std::set<std::string>, std::string> list_app_names(const AppCache& cache);

// Deletes the app's file. A name that could reach outside the folder (a separator, a NUL, "."
// or "..") is refused silently, with success; so is a file that does not exist. Only an entry
// of the folder whose name is exactly the app's name and ".html" is deleted.
std::expected<void, std::string> delete_app_file(std::string_view name);

}  // namespace zelvo::config
