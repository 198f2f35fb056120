#include "zelvo/agents/platform_extensions/developer/tool_path.hpp"

#include <gtest/gtest.h>

namespace zelvo::developer {
namespace {

TEST(ToolPath, RelativePathsJoinTheWorkingDirectoryAbsoluteOnesStay) {
  const std::optional<std::filesystem::path> proj("/proj");
  EXPECT_EQ(resolve_tool_path("src", proj), std::filesystem::path("/proj/src"));
  EXPECT_EQ(resolve_tool_path("/etc/hosts", proj), std::filesystem::path("/etc/hosts"));
  // Neither normalised nor checked: the tool that opens it reports what is wrong.
  EXPECT_EQ(resolve_tool_path("../a//b/", proj), std::filesystem::path("/proj/../a//b/"));
  EXPECT_EQ(resolve_tool_path("missing.txt", std::nullopt), std::filesystem::current_path() / "missing.txt");
}

}  // namespace
}  // namespace zelvo::developer
