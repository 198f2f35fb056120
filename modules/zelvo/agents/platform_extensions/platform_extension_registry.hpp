#pragma once

// The program's in-process platform extensions: one fixed table of the twelve it knows, with the
// texts shown to users and to the model, the switches other parts consult, and the constructor of
// each. An extension this build does not have yet carries no constructor; it is never installed
// into the tables that the configuration, the tool lister and the extension manager read, so the
// model never sees it, and a configuration that names it fails to start with a clear error.
//
// Also here: what platform extensions share (their server information, the session's provider,
// platform notifications on tool results).

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo-mcp/extension_client.hpp"
#include "zelvo-provider-types/mcp_types.hpp"

namespace zelvo_provider_types {
class Provider;
}
namespace zelvo::session {
class SessionStore;
}

namespace zelvo::agents {

class ExtensionManager;
class ProviderManager;

// What every constructor receives; each gets its own copy.
struct PlatformExtensionHandles {
  std::shared_ptr<ProviderManager> provider_manager;
  std::shared_ptr<session::SessionStore> session_store;
  // The manager that starts the extension; it does not keep the manager alive.
  std::weak_ptr<ExtensionManager> extension_manager;
};

// Makes the extension's client for one start; none declines (the extension is not started).
using PlatformExtensionConstructor =
    std::function<std::shared_ptr<zelvo_mcp::ExtensionClient>(PlatformExtensionHandles handles)>;

struct PlatformExtensionEntry {
  std::string name;
  std::string display_name;
  std::string description;
  // None: the extension is not available in this build.
  PlatformExtensionConstructor constructor;
  bool enabled_by_default = false;
  bool bare_tool_names = false;
  bool unlisted = false;
};

// The twelve entries by key, built on first use and never changed.
const std::map<std::string, PlatformExtensionEntry, std::less<>>& platform_extension_registry();

// The entry of a name (through name_to_key); none when the name is not a platform extension.
const PlatformExtensionEntry* find_platform_extension(std::string_view name);

// Puts the entries this build has into the configuration's registry and the start factories.
// Idempotent; the agent's services call it before they read the configuration.
void install_platform_extensions();

// The shared provider of the session, or the display text of what stopped it (an unknown session,
// a provider that cannot be made).
boost::asio::awaitable<std::expected<std::shared_ptr<zelvo_provider_types::Provider>, std::string>>
resolve_session_provider(const PlatformExtensionHandles& handles, std::string session_id);

// The result with {"method": "platform_event", "params": {"app_name", "extension": "apps",
// "event_type"}} under "platform_notification" in its meta map (added, or replacing only that key).
zelvo_provider_types::mcp::CallToolResult attach_platform_notification(zelvo_provider_types::mcp::CallToolResult result,
                                                                       std::string_view event_type,
                                                                       std::string_view app_name);

}  // namespace zelvo::agents
