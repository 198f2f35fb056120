#pragma once

// The developer tools that write a whole text file and replace one exact piece of text in a
// file, keeping an existing file's encoding, access mode and owner. A file is replaced whole or
// not at all: the new bytes go to a temporary file beside it that is then renamed over it, and a
// symbolic link is followed to the file it names, so the link stays a link.

#include <filesystem>
#include <optional>
#include <string>

#include "zelvo-provider-types/mcp_types.hpp"

namespace zelvo::developer {

struct FileWriteParams {
  std::string path;
  std::string content;
};

struct FileEditParams {
  std::string path;
  std::string before;
  std::string after;
};

// The write and edit tools keep nothing between calls.
struct FileToolsState {};

// Creates or overwrites the file at `path` (relative to the call's working directory), creating
// missing parent directories. An existing file keeps its encoding when the content fits it.
zelvo_provider_types::mcp::CallToolResult write_file_tool(const FileToolsState& state, const FileWriteParams& params,
                                                          const std::optional<std::filesystem::path>& working_dir);

// Replaces the one occurrence of `before` in the file with `after`; no occurrence, or more than
// one, changes nothing and says why.
zelvo_provider_types::mcp::CallToolResult edit_file_tool(const FileToolsState& state, const FileEditParams& params,
                                                         const std::optional<std::filesystem::path>& working_dir);

}  // namespace zelvo::developer
