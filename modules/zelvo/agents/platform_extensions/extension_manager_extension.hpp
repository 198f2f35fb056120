#pragma once

// The `extensionmanager` platform extension: lets the model find extensions it could still switch
// on or off and ask for one to be enabled or disabled in its session. It never starts or stops an
// extension itself: manage_extensions answers with an extension mutation in its result's
// metadata, which the session's extension manager applies once the call has returned.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-mcp/extension_client.hpp"
#include "zelvo/config/platform_extensions.hpp"

namespace zelvo::config {
class Config;
}
namespace zelvo::session {
class SessionStore;
}

namespace zelvo::agents {

namespace mcp = zelvo_provider_types::mcp;

inline constexpr std::string_view kExtensionManagerKey = "extensionmanager";
inline constexpr std::string_view kManageExtensionsTool = "manage_extensions";
inline constexpr std::string_view kSearchAvailableExtensionsTool = "search_available_extensions";

class ExtensionManagerExtension final : public zelvo_mcp::ExtensionClient {
 public:
  struct Options {
    std::shared_ptr<session::SessionStore> store;
    // Where configured extensions are found; none: only the program's own extensions.
    const config::Config* config = nullptr;
    std::vector<std::string> builtin_names;
  };
  explicit ExtensionManagerExtension(Options options);

  // Four tools; manage_extensions only for a session that can be read and is no sub-agent's.
  boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::ListToolsResult>> list_tools(
      std::string session_id, std::optional<std::string> cursor, zelvo_common::CancellationToken cancel) override;
  // Every failure is a result with one text item marked as an error.
  boost::asio::awaitable<zelvo_mcp::RequestResult<mcp::CallToolResult>> call_tool(
      const zelvo_mcp::ToolCallContext& context, std::string name, std::optional<nlohmann::ordered_json> arguments,
      zelvo_common::CancellationToken cancel) override;
  std::optional<zelvo_mcp::InitializeResult> get_info() const override;

 private:
  boost::asio::awaitable<mcp::CallToolResult> manage_extensions(const zelvo_mcp::ToolCallContext& context,
                                                                std::optional<nlohmann::ordered_json> arguments);
  boost::asio::awaitable<mcp::CallToolResult> search_available_extensions(const zelvo_mcp::ToolCallContext& context);

  Options options_;
};

}  // namespace zelvo::agents
