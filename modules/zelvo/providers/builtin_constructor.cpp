/*
 * Queries the working directory through an error code, so failure yields "." and not an exception.
 */
#include "zelvo/providers/builtin_constructor.hpp"

#include <system_error>

namespace zelvo::providers {

std::filesystem::path current_dir_or_dot() {
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  if (ec) return std::filesystem::path(".");
  return current;
}

}  // namespace zelvo::providers
