#pragma once

// The check of a working directory a client names for a session.

#include <expected>
#include <filesystem>

#include "zelvo-jsonrpc/message.hpp"

namespace zelvo::acp {

// Invalid params "cwd must be an absolute path", or "invalid directory path" when the path cannot
// be examined or is not a directory.
std::expected<void, zelvo_jsonrpc::ErrorObject> validate_working_dir(const std::filesystem::path& path);

}  // namespace zelvo::acp
