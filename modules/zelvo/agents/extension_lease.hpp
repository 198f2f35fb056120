#pragma once

// One session's (or one sub-agent's) view of its extensions: which extensions it may use, in
// which order, for which session and working directory. The extension manager builds a lease and
// never changes it; everything that reaches an extension goes through one: the tool list that
// the model and every other caller see (built once per lease, on first use), tool calls, prompts
// and resources, and the look-up of one extension's client. Copies of a lease share its tool list.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-common/async_mutex.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-mcp/extension_client.hpp"
#include "zelvo/agents/agent_error.hpp"
#include "zelvo/agents/machine/operation.hpp"
#include "zelvo/agents/tool_call.hpp"
#include "zelvo/agents/tool_names.hpp"
#include "zelvo/config/extension_config.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::agents {

class ActionRequiredManager;
class ExtensionManager;
class ToolConfirmationEntry;

namespace mcp = zelvo_provider_types::mcp;

// An extension of a lease once it has started.
struct RunningExtension {
  std::string key;  // config::name_to_key(name)
  std::string name;
  config::ExtensionConfig config;
  std::shared_ptr<zelvo_mcp::ExtensionClient> client;
  // What the server reported when it connected; none for an extension that reported nothing.
  std::optional<zelvo_mcp::InitializeResult> server_info;

  // Whether the server announced resources.
  bool has_resources() const;
};

using RunningExtensionPtr = std::shared_ptr<const RunningExtension>;

// One extension of a session as the extension manager keeps it: its key, its start (run once,
// by the first task that waits for it) and the listing of its tools.
class ExtensionSlot {
 public:
  virtual ~ExtensionSlot() = default;
  virtual const std::string& key() const = 0;
  // Waits for the extension's start; none when it failed (the failure is remembered).
  virtual boost::asio::awaitable<RunningExtensionPtr> running_client() = 0;
  // The running extension's tools for the session under their listed names (extension key, "__"
  // and the tool's own name, except for the platform extensions whose tools keep their names),
  // each with "_meta"."zelvo_extension"; what was listed before a failure.
  virtual boost::asio::awaitable<std::vector<mcp::Tool>> list_tools(const RunningExtension& extension,
                                                                    std::string session_id) = 0;
};

using ExtensionSlotPtr = std::shared_ptr<ExtensionSlot>;

// An extension that is running already, with the tools its server listed.
struct ExtensionEntry {
  std::string key;  // config::name_to_key(name)
  std::string name;
  config::ExtensionConfig config;
  std::shared_ptr<zelvo_mcp::ExtensionClient> client;
  std::vector<mcp::Tool> tools;
};

// A slot whose start has succeeded with `entry`; it lists the entry's tools (those that
// `available_tools` allows) under their listed names.
ExtensionSlotPtr started_extension_slot(std::shared_ptr<const ExtensionEntry> entry);

struct ToolIndexEntry {
  std::string name;  // the name the extension knows
  mcp::Tool tool;    // named by its exposed name
  RunningExtensionPtr extension;
};

// A lease's tool list: every tool once under its exposed name, in extension order.
struct ToolIndex {
  std::vector<ToolIndexEntry> entries;
  std::unordered_map<std::string, std::size_t> by_name;

  const ToolIndexEntry* get(std::string_view exposed_name) const;
};

using ToolIndexPtr = std::shared_ptr<const ToolIndex>;

// The cell a lease and its copies share: empty until the first list_tools builds the index.
struct ToolIndexCell {
  std::mutex mutex;
  ToolIndexPtr index;
  zelvo_common::AsyncMutex build;  // the one build permit
};

// The tools a model may enable with "enable_tools" come from extensions for which this is true:
// every extension but a platform one (of kind platform, or builtin under a platform-registry key),
// whose tools are always offered.
bool is_deferred_tool(const config::ExtensionConfig& config);
bool is_deferred_tool(const RunningExtension& extension);

// Whether the registered platform extension of that name keeps its tools offered directly while
// code execution is on (its tools keep their own names); false for names the registry does not
// hold.
bool platform_tools_offered_directly(std::string_view extension_name);

class ExtensionLease : public zelvo_mcp::CallerLease {
 public:
  ExtensionLease(std::string session_id, std::vector<ExtensionSlotPtr> extensions,
                 std::optional<std::filesystem::path> working_dir,
                 std::shared_ptr<ActionRequiredManager> action_required, bool mcp_apps);
  // A lease over extensions that are running already.
  ExtensionLease(std::string session_id, std::optional<std::filesystem::path> working_dir,
                 std::vector<std::shared_ptr<const ExtensionEntry>> extensions,
                 std::shared_ptr<ActionRequiredManager> action_required = nullptr);
  // A copy shares the extensions, the tool list and the action-required manager, and keeps the id.
  ExtensionLease(const ExtensionLease&) = default;

  const std::string& session_id() const { return session_id_; }
  // Where the calls it dispatches run, when it differs from the session's own directory.
  const std::optional<std::filesystem::path>& working_dir() const { return working_dir_; }
  const std::vector<ExtensionSlotPtr>& extensions() const { return extensions_; }
  const std::shared_ptr<ActionRequiredManager>& action_required() const { return action_required_; }
  std::uint64_t lease_id() const { return lease_id_; }
  bool mcp_apps() const { return mcp_apps_; }

  // Whether an extension's key equals name_to_key(name).
  bool has_extension(std::string_view name) const;

  // The tool list, built on the first call (every running extension asked at once) and shared
  // by every later call of this lease and its copies. Never fails: what cannot be listed is left
  // out.
  boost::asio::awaitable<ToolIndexPtr> list_tools() const;
  // The extensions whose start succeeded, in lease order (all started at once).
  boost::asio::awaitable<std::vector<RunningExtensionPtr>> running_extensions() const;
  // Copies of every exposed tool; of those of the extension named `name`; of all the others.
  boost::asio::awaitable<std::vector<mcp::Tool>> all_tools() const;
  boost::asio::awaitable<std::vector<mcp::Tool>> extension_tools(std::string_view name) const;
  boost::asio::awaitable<std::vector<mcp::Tool>> tool_entries(std::string_view name) const;

  // What one call needs besides its name and arguments.
  struct CallInputs {
    // Given by MCP-app calls: only that extension's tools, and only those apps may see.
    std::optional<std::string> extension;
    std::optional<std::string> tool_call_id;
    std::optional<std::string> container;
    std::optional<zelvo_mcp::NotificationSender> notifier;
  };
  // Finds the tool (by exposed name, then by alias), registers the call's action-required stream,
  // subscribes to the extension's notifications and builds the call, which runs when the result
  // is awaited. Routing errors come back as an already completed result.
  boost::asio::awaitable<ToolCallResult> dispatch(std::string name, std::optional<nlohmann::ordered_json> arguments,
                                                  CallInputs inputs, zelvo_common::CancellationToken cancel) const;

  // The running extension whose key is name_to_key(name), started if need be; none when no
  // extension has that key or its start failed.
  boost::asio::awaitable<RunningExtensionPtr> find_running_extension(std::string_view name) const;
  // Its client, or -32602 "Extension <name> is not valid".
  boost::asio::awaitable<zelvo_mcp::McpResult<std::shared_ptr<zelvo_mcp::ExtensionClient>>> get_extension_client(
      std::string_view name) const;

  using PromptMap = std::unordered_map<std::string, std::vector<zelvo_mcp::Prompt>>;
  // The first page of prompts of every running extension, by extension name; extensions that
  // fail are left out.
  boost::asio::awaitable<PromptMap> list_prompts(zelvo_common::CancellationToken cancel) const;
  boost::asio::awaitable<zelvo_mcp::McpResult<std::vector<zelvo_mcp::Prompt>>> list_extension_prompts(
      std::string name, zelvo_common::CancellationToken cancel) const;
  // Errors: the look-up's message, or "Failed to get prompt: <client error>".
  boost::asio::awaitable<AgentResult<zelvo_mcp::GetPromptResult>> get_prompt(std::string extension, std::string prompt,
                                                                            nlohmann::ordered_json arguments,
                                                                            zelvo_common::CancellationToken cancel) const;
  // One text item per asked extension, "<name> - <resource>, uri: (<uri>)" lines. With a name
  // that extension alone (its failure is the result); without, every extension that announces
  // resources (failures left out).
  boost::asio::awaitable<zelvo_mcp::McpResult<std::vector<mcp::Content>>> list_resources(
      std::optional<std::string> name, zelvo_common::CancellationToken cancel) const;
  boost::asio::awaitable<zelvo_mcp::McpResult<std::vector<mcp::Content>>> list_extension_resources(
      std::string name, zelvo_common::CancellationToken cancel) const;

 private:
  boost::asio::awaitable<ToolIndexPtr> build_tool_index() const;

  std::string session_id_;
  std::vector<ExtensionSlotPtr> extensions_;
  std::optional<std::filesystem::path> working_dir_;
  std::shared_ptr<ToolIndexCell> tools_;
  std::shared_ptr<ActionRequiredManager> action_required_;
  std::uint64_t lease_id_ = 0;
  bool mcp_apps_ = false;
};

using ExtensionLeasePtr = std::shared_ptr<ExtensionLease>;

// The tools the model may switch on with "enable_tools": those of deferred extensions that are
// visible to the model, in list order.
boost::asio::awaitable<std::vector<mcp::Tool>> deferred_model_tools(const ExtensionLease& lease);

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
