#pragma once

// One session's view of its running extensions and their tools as the model sees them (each
// name prefixed with its extension's key), and the dispatch of a tool call to the extension
// that owns it. A lease is made for one session and shared by the operations of its turns; the
// tool-execution operation keeps it in the session's lease slot.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-mcp/extension_client.hpp"
#include "zelvo/agents/machine/operation.hpp"
#include "zelvo/agents/tool_call.hpp"
#include "zelvo/config/extension_config.hpp"
#include "zelvo/hooks/plugin_hooks.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/tracing/span.hpp"

namespace zelvo::agents {

class ExtensionManager;
class ToolConfirmationEntry;

namespace mcp = zelvo_provider_types::mcp;

// One running extension as a lease holds it: its tools as its server listed them.
struct ExtensionEntry {
  std::string key;  // config::name_to_key(name)
  std::string name;
  config::ExtensionConfig config;
  std::shared_ptr<zelvo_mcp::ExtensionClient> client;
  std::vector<mcp::Tool> tools;
};

// A tool as the model sees it, with the extension that serves it.
struct LeaseTool {
  std::shared_ptr<const ExtensionEntry> extension;
  mcp::Tool tool;              // prefixed name
  std::string extension_tool;  // the name the extension knows
};

// "<extension key>__<tool name>".
std::string prefixed_tool_name(std::string_view extension_key, std::string_view tool_name);

// What the tool-execution operation hands every dispatched call.
struct ToolDispatchContext {
  std::shared_ptr<PendingToolOutput> pending_output;
  hooks::PluginHooksPtr hooks;
  bool tool_deferral = false;
};

class ExtensionLease {
 public:
  ExtensionLease(std::string session_id, std::optional<std::filesystem::path> working_dir,
                 std::vector<std::shared_ptr<const ExtensionEntry>> extensions);

  const std::string& session_id() const { return session_id_; }
  // Where the calls it dispatches run, when it differs from the session's own directory.
  const std::optional<std::filesystem::path>& working_dir() const { return working_dir_; }

  // The extensions, in lease order.
  const std::vector<std::shared_ptr<const ExtensionEntry>>& collect_tools() const { return extensions_; }
  // Every tool in extension order; on a duplicate prefixed name the earlier extension wins.
  const std::vector<LeaseTool>& list_tools() const { return tools_; }
  // The tools as the model sees them, without those of the extension named `excluded`.
  std::vector<mcp::Tool> tool_entries(std::string_view excluded) const;
  const LeaseTool* find_tool(std::string_view prefixed_name) const;
  // Whether an extension's key equals name_to_key(name).
  bool has_extension(std::string_view name) const;

  // Runs the steps before the call (the plugin hooks, which may deny it) and starts it on the
  // owning extension. The call's result is wrapped in the completion step; an error answers the
  // call instead when it could not be started.
  boost::asio::awaitable<zelvo_mcp::McpResult<ToolCallHandle>> dispatch_tool_call(
      const ToolDispatchContext& context, const Session& session, std::string request_id,
      mcp::CallToolRequestParams call, std::optional<nlohmann::ordered_json> metadata,
      zelvo_common::CancellationToken cancel, tracing::SpanPtr span) const;

 private:
  std::string session_id_;
  std::optional<std::filesystem::path> working_dir_;
  std::vector<std::shared_ptr<const ExtensionEntry>> extensions_;
  std::vector<LeaseTool> tools_;
  std::map<std::string, std::size_t, std::less<>> tool_index_;
};

using ExtensionLeasePtr = std::shared_ptr<ExtensionLease>;

// True for a platform extension the platform-extension registry knows: its tools can be held
// back from the model until enabled.
bool is_deferred_tool(const config::ExtensionConfig& config);

// True unless the tool's "_meta" "ui" "visibility" is present and not a list holding "model".
bool tool_visible_to_model(const mcp::Tool& tool);

// Whether the registered platform extension of that name keeps its tools offered directly while
// code execution is on; false for names the registry does not hold.
bool platform_tools_offered_directly(std::string_view extension_name);

// The tools of extensions that are not deferred and visible to the model.
std::vector<mcp::Tool> deferred_model_tools(const ExtensionLease& lease);

// Where an operation gets its lease from: the session store, the session's extension manager
// and the session's lease slot.
struct OperationLeaseSource {
  std::shared_ptr<session::SessionStore> store;
  std::shared_ptr<ExtensionManager> manager;
  std::shared_ptr<ToolConfirmationEntry> slot;
};

// The lease in the slot when it was made for this session; otherwise a new one.
boost::asio::awaitable<AgentResult<ExtensionLeasePtr>> lease_for_session(const OperationLeaseSource& source,
                                                                         const Session& session);
// Always a new lease over the session's stored record, put into the slot.
boost::asio::awaitable<AgentResult<ExtensionLeasePtr>> lease_for_operation(const OperationLeaseSource& source,
                                                                           const Session& session);
// A new lease over `stored` (the session as just read from the store), put into the slot; on
// failure the slot keeps its lease.
boost::asio::awaitable<AgentResult<ExtensionLeasePtr>> renew_session_lease(const OperationLeaseSource& source,
                                                                           const Session& stored);

}  // namespace zelvo::agents
