/*
 * Accepts a client's directory path only if it is absolute and names an existing directory, and
 * reports anything else as invalid params.
 */
#include "zelvo/acp/server/working_dir.hpp"

#include <system_error>

#include "zelvo/acp/server/acp_error.hpp"

namespace zelvo::acp {

std::expected<void, zelvo_jsonrpc::ErrorObject> validate_working_dir(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(invalid_params(nlohmann::ordered_json("cwd must be an absolute path")));
  std::error_code ec;
  // The error_code overload reports file system trouble through `ec` instead of throwing.
  if (!std::filesystem::is_directory(path, ec) || ec) {
    return std::unexpected(invalid_params(nlohmann::ordered_json("invalid directory path")));
  }
  return {};
}

}  // namespace zelvo::acp
