#pragma once

// The `developer` platform extension: the model's hands on the user's machine. It serves five
// tools in process, under their own names: write and edit (whole files and exact replacements,
// keeping a file's encoding), shell (one command in the user's shell, with a time limit and live
// output), tree (a directory's files with their line counts) and read_image.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-mcp/extension_client.hpp"

namespace zelvo::developer {

struct ShellToolState;

inline constexpr std::string_view kWriteTool = "write";
inline constexpr std::string_view kEditTool = "edit";
inline constexpr std::string_view kShellTool = "shell";
inline constexpr std::string_view kTreeTool = "tree";
inline constexpr std::string_view kReadImageTool = "read_image";

// The extension's instructions for the model.
std::string developer_instructions();

// The five tool definitions, in the order they are listed.
std::vector<zelvo_provider_types::mcp::Tool> developer_tools();

class DeveloperExtension final : public zelvo_mcp::ExtensionClient {
 public:
  // Fails with the system's error when the shell tool's temporary directory cannot be made.
  static std::expected<std::shared_ptr<DeveloperExtension>, std::error_code> create();

  explicit DeveloperExtension(std::shared_ptr<ShellToolState> shell);

  boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::ListToolsResult>> list_tools(
      std::string session_id, std::optional<std::string> cursor, zelvo_common::CancellationToken cancel) override;
  // Every failure, the dispatcher's own (unknown tool, unreadable arguments) and the tools', is a
  // result marked as an error; the call itself never fails.
  boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_provider_types::mcp::CallToolResult>> call_tool(
      const zelvo_mcp::ToolCallContext& context, std::string name, std::optional<nlohmann::ordered_json> arguments,
      zelvo_common::CancellationToken cancel) override;
  std::optional<zelvo_mcp::InitializeResult> get_info() const override;

 private:
  std::shared_ptr<ShellToolState> shell_;
};

}  // namespace zelvo::developer
