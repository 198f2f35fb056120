#pragma once

// The tree tool: a directory listed as an indented tree with the line count of every file and the
// total of every directory, leaving out what ignore files exclude.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-provider-types/mcp_types.hpp"

namespace zelvo::developer {

struct TreeParams {
  std::string path;
  std::uint32_t depth = 2;
};

struct TreeToolState {};

// The listing of `dir` (already resolved against the call's working directory): one text item,
// "(empty directory)" when nothing is listed. `depth` 0 lists everything; otherwise entries at
// most depth + 1 levels below `dir`. A missing path or one that is not a directory is an error
// result; unreadable parts of the tree never are.
zelvo_provider_types::mcp::CallToolResult list_tree(const std::filesystem::path& dir, std::uint32_t depth);

// "[N]" below 1000, otherwise "[" N / 1000 "K]".
std::string line_count_label(std::uint64_t lines);

// Lines of a text: each line feed ends one, and a last line without one counts too.
std::uint64_t count_lines(std::string_view text);

// Counts the lines of whole files through one reusable buffer, without holding a file in memory.
class LineCounter {
 public:
  LineCounter();

  // The lines of the regular file at `path` (a NUL-terminated native path); 0 when the file cannot
  // be read, is not a regular file or is not valid UTF-8. Links are not followed.
  std::uint64_t count_file(const char* path);

 private:
  std::vector<char> buffer_;
};

}  // namespace zelvo::developer
