/*
 * Joins a relative path to the first base directory available.
 */
#include "zelvo/agents/platform_extensions/developer/tool_path.hpp"

#include <system_error>

namespace zelvo::developer {

std::filesystem::path resolve_tool_path(std::string_view path, const std::optional<std::filesystem::path>& working_dir) {
  std::filesystem::path given(path);
  if (given.is_absolute()) return given;
  if (working_dir) return *working_dir / given;
  // The overload with an error code reports a failure, such as a deleted current directory,
  // without throwing.
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  if (ec) return std::filesystem::path(".") / given;
  return current / given;
}

}  // namespace zelvo::developer
