#pragma once

// The owner of the extension instances of an agent's sessions. A session never holds extensions
// itself: each lease build takes the session's stored enabled set, reuses every instance that
// still serves its configuration, working directory, container and client profile, and makes
// new, unstarted instances for the rest. An instance starts the first time anyone needs it, once,
// and every user gets that one outcome. Single extensions are added, enabled and disabled while a
// session runs, and the enabled set is kept in the session record so that a resumed session gets
// the same extensions again.
//
// Locks: `session_extensions` before `pending_extensions`, both asynchronous and held across the
// freshness checks of a build; the plain `clients` lock is taken inside them or alone, for one
// map operation, never across a wait.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/async_mutex.hpp"
#include "zelvo-mcp/extension_client.hpp"
#include "zelvo/agents/agent_error.hpp"
#include "zelvo/agents/extension/extension_error.hpp"
#include "zelvo/agents/extension/start_records.hpp"
#include "zelvo/agents/extension_lease.hpp"
#include "zelvo/agents/extension_manager/client_profile.hpp"
#include "zelvo/agents/extension_manager/enabled_extension_store.hpp"
#include "zelvo/agents/extension_manager/extension_mutation.hpp"
#include "zelvo/agents/tool_dispatch.hpp"
#include "zelvo/agents/tool_result_meta.hpp"
#include "zelvo/config/extension_config.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::config {
class Config;
}
namespace zelvo::session {
class SessionStore;
}

namespace zelvo::agents {

class ActionRequiredManager;
class ProviderManager;
class ExtensionManager;

// Where an instance runs for its session. In-process platform extensions have none: they do not
// depend on a session's directory, container or front end.
struct InstanceScope {
  std::filesystem::path working_dir;  // may be empty
  std::optional<std::string> container;
  bool operator==(const InstanceScope&) const = default;
};

// What the start of one instance is given.
struct ExtensionStartRequest {
  config::ExtensionConfig config;  // as requested, not resolved
  std::string key;
  std::string session_id;
  std::optional<InstanceScope> scope;
  // Held for the duration of the start.
  std::shared_ptr<ExtensionManager> manager;
  std::shared_ptr<const ClientProfile> client;
};

// Turns one request into a started extension, a declined start or an error. Runs at most once per
// instance.
using ExtensionStarter = std::function<boost::asio::awaitable<extension::StartOutcome>(ExtensionStartRequest)>;

// Builds a starter from a function that only makes a client for a configuration: the started
// extension runs with the configuration as given.
using ExtensionClientFactory = std::function<boost::asio::awaitable<
    std::expected<std::shared_ptr<zelvo_mcp::ExtensionClient>, std::string>>(const config::ExtensionConfig&)>;
ExtensionStarter starter_from_client_factory(ExtensionClientFactory factory);

// The last complete tool listing of a started extension, kept in its slot.
struct ToolsCacheEntry {
  std::string session_id;
  std::shared_ptr<const std::vector<mcp::Tool>> tools;
  std::uint64_t version = 0;  // the tool-list version at which the listing began
};

// One extension as one session uses it. Created unstarted; started at most once.
class ExtensionInstance {
 public:
  // The working directory follows the creation rule: none for platform-registry extensions;
  // else `working_dir`, else ZELVO_WORKING_DIR (even empty), else the current directory, else an
  // empty path.
  ExtensionInstance(std::weak_ptr<ExtensionManager> manager, std::string session_id, config::ExtensionConfig config,
                    const std::optional<std::filesystem::path>& working_dir, std::optional<std::string> container,
                    std::shared_ptr<const ClientProfile> client, std::uint64_t generation,
                    const config::PlatformExtensionRegistry& registry = config::PlatformExtensionRegistry::global());
  ExtensionInstance(const ExtensionInstance&) = delete;
  ExtensionInstance& operator=(const ExtensionInstance&) = delete;

  const config::ExtensionConfig& config() const { return config_; }
  const std::string& key() const { return key_; }
  const std::string& session_id() const { return session_id_; }
  const std::optional<InstanceScope>& scope() const { return scope_; }
  const std::shared_ptr<const ClientProfile>& client() const { return client_; }
  std::uint64_t confirmed_generation() const { return confirmed_generation_.load(); }

  // The start's outcome, starting the extension when nobody has yet. Concurrent callers share one
  // start; a caller that gives up its wait leaves the start to the next one. A failure is logged
  // once ("failed to start extension") and kept.
  boost::asio::awaitable<std::shared_ptr<const extension::StartOutcome>> start();
  // The outcome when the start has finished; none before.
  std::shared_ptr<const extension::StartOutcome> outcome() const;
  bool failed() const;

  // Whether the instance may still be used for its configuration: true while `config`'s revision
  // is the one it was last found current at; else true when it has not started or declined; false
  // when it failed; for a started one, whether its configuration resolves to the one it runs with.
  // Brings the recorded revision forward whenever it answers true after a change.
  boost::asio::awaitable<bool> is_current(const config::Config& config);

  // The started extension, starting it if needed; none when it declined or failed.
  boost::asio::awaitable<std::shared_ptr<const extension::StartedExtension>> running_extension();
  // Name as configured; success unless the start failed, with the failure's text.
  boost::asio::awaitable<ExtensionLoadResult> load_result();

 private:
  std::weak_ptr<ExtensionManager> manager_;
  std::string session_id_;
  config::ExtensionConfig config_;
  std::string key_;
  std::optional<InstanceScope> scope_;
  std::shared_ptr<const ClientProfile> client_;
  std::atomic<std::uint64_t> confirmed_generation_;
  zelvo_common::AsyncMutex start_lock_;
  mutable std::mutex outcome_mutex_;
  std::shared_ptr<const extension::StartOutcome> outcome_;  // set once
};

using ExtensionInstancePtr = std::shared_ptr<ExtensionInstance>;

// Whether `instance` can serve a request for `config` under that scope: equal configurations,
// and for a scoped instance the requested directory (when given) equal as a path, equal
// containers and an equal client profile.
bool extension_config_matches(const ExtensionInstance& instance, const config::ExtensionConfig& config,
                              const std::optional<std::filesystem::path>& working_dir,
                              const std::optional<std::string>& container, const ClientProfile& client);

// Whether a builtin or platform configuration names a registry extension whose tools keep their
// own names.
bool has_bare_tool_names(const config::ExtensionConfig& config,
                          const config::PlatformExtensionRegistry& registry = config::PlatformExtensionRegistry::global());

// Every tool of a started extension for one session: filtered by `available_tools`, prefixed with
// the extension's key unless its tools are unprefixed, each marked with "_meta"
// "zelvo_extension". Served from the extension's cache while its tool list has not changed. A
// page that fails ends the listing with what came before it ("Failed to list tools").
boost::asio::awaitable<std::shared_ptr<const std::vector<mcp::Tool>>> list_extension_tools(
    std::string session_id, std::shared_ptr<const extension::StartedExtension> running);

// What the lease builder provides for one session.
struct LeaseSpec {
  std::string session_id;
  std::vector<config::ExtensionConfig> configs;
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::string> container;
};

// A session's extension set as one lease build left it: its instances in enabled order.
struct LeasedExtensions {
  std::string session_id;
  std::optional<std::filesystem::path> working_dir;
  std::vector<ExtensionInstancePtr> instances;
  std::shared_ptr<const ClientProfile> client;
  bool mcp_apps = false;
  std::uint64_t lease_number = 0;  // from a process-wide counter starting at 1
};

// The tool call with its extension mutation taken out of the result and, for a call to the
// extension-managing platform extension, applied to the session; a failed application replaces
// the result by -32603 with the error's text.
boost::asio::awaitable<zelvo_mcp::CallToolOutcome> apply_tool_result_mutation(
    boost::asio::awaitable<zelvo_mcp::CallToolOutcome> call, bool to_extension_manager,
    std::shared_ptr<ExtensionManager> manager, std::string session_id);

// Whether a streamable HTTP extension points at this machine by address (127.0.0.0/8 or ::1).
bool is_loopback_remote_extension(const config::ExtensionConfig& config);

class ExtensionManager : public std::enable_shared_from_this<ExtensionManager> {
 public:
  struct Options {
    ExtensionStarter starter;
    // Session records; none: the process-wide store.
    std::shared_ptr<session::SessionStore> store;
    // Per-session provider slots; none: the session's provider is looked up in nothing and counts
    // as not managing its own context.
    std::shared_ptr<ProviderManager> provider_manager;
    // Configuration store whose revision decides whether instances are still current, and where
    // extensions are found by name. None: revisions never move and only the program's own
    // extensions are found.
    const config::Config* config = nullptr;
    ClientProfile default_client = ClientProfile::make(true);
    // The names of the built-in servers, for finding an extension by name.
    std::vector<std::string> builtin_names;
    // Where the servers' questions to the user go; none refuses them.
    std::shared_ptr<ActionRequiredManager> action_required;
  };

  explicit ExtensionManager(Options options);
  // A manager whose extensions are clients made by `factory`, with the other options' defaults.
  explicit ExtensionManager(ExtensionClientFactory factory);
  ExtensionManager(const ExtensionManager&) = delete;
  ExtensionManager& operator=(const ExtensionManager&) = delete;

  // --- client profiles ---------------------------------------------------------------------------
  void insert_client(std::string session_id, ClientProfile profile);
  // The session's profile, else the default one.
  std::shared_ptr<const ClientProfile> get_client(std::string_view session_id) const;

  // --- lease building ----------------------------------------------------------------------------
  // The session's extension set rebuilt from its stored enabled set. Nothing is started.
  boost::asio::awaitable<AgentResult<LeasedExtensions>> lease_for_session_id(std::string session_id);
  boost::asio::awaitable<AgentResult<LeasedExtensions>> lease_for_session(const Session& session);
  boost::asio::awaitable<LeasedExtensions> build_lease(LeaseSpec spec);
  // The session's stored enabled list, unfiltered.
  boost::asio::awaitable<AgentResult<std::vector<config::ExtensionConfig>>> enabled_extension_configs(
      std::string session_id);

  // The lease the tool dispatch works with: the session's set rebuilt, its instances as the lease's
  // extensions, with the manager's action-required service and the profile's MCP-app support.
  // The lease starts them (all at once) when it first needs them; extensions that decline or fail
  // to start are left out of its tools.
  boost::asio::awaitable<AgentResult<ExtensionLease>> build_session_lease(const Session& session);

  // The session's set rebuilt from its stored enabled set and every instance started at once:
  // one load result per instance, in enabled order, whatever order the starts finish in.
  boost::asio::awaitable<AgentResult<std::vector<ExtensionLoadResult>>> load_session_extensions(std::string session_id);

  // --- changes while a session runs ------------------------------------------------------------------
  // Finds or starts the extension for the session, stores it in the session's enabled set, then
  // registers it.
  boost::asio::awaitable<ExtensionResult> save_extension_state(std::string session_id,
                                                               config::ExtensionConfig extension);
  // Enable: the configuration found by name, through save_extension_state. Disable: the key
  // removed from the stored set; the running instance stays until the next rebuild.
  boost::asio::awaitable<ExtensionResult> update_extension_state(std::string session_id, ExtensionMutation mutation);
  // update_extension_state for the tool dispatch, holding the manager weakly: a change that arrives
  // after the manager is gone fails with "the extension manager is gone".
  ExtensionMutationApplier mutation_applier();

  // Forgets the session's instances, its pending adds and its client profile.
  boost::asio::awaitable<void> release_session(std::string session_id);

  // --- inspection ---------------------------------------------------------------------------------
  // The session's registered instances in order.
  boost::asio::awaitable<std::vector<ExtensionInstancePtr>> session_instances(std::string session_id);
  boost::asio::awaitable<ExtensionInstancePtr> pending_instance(std::string session_id, std::string key);

  const config::Config* config() const { return config_; }
  session::SessionStore* store() const { return store_.get(); }
  const std::shared_ptr<session::SessionStore>& store_handle() const { return store_; }
  const std::vector<std::string>& builtin_names() const { return builtin_names_; }
  const std::shared_ptr<ProviderManager>& provider_manager() const { return provider_manager_; }
  const std::shared_ptr<ActionRequiredManager>& action_required() const { return action_required_; }

 private:
  friend class ExtensionInstance;
  using OrderedInstances = std::vector<std::pair<std::string, ExtensionInstancePtr>>;
  using PendingKey = std::pair<std::string, std::string>;

  boost::asio::awaitable<AgentResult<Session>> load_session(std::string session_id);
  boost::asio::awaitable<bool> provider_manages_own_context(const Session& session);
  boost::asio::awaitable<bool> instance_is_current(ExtensionInstance& instance);
  ExtensionInstancePtr new_instance(const std::string& session_id, const config::ExtensionConfig& config,
                                    const std::optional<std::filesystem::path>& working_dir,
                                    const std::optional<std::string>& container,
                                    std::shared_ptr<const ClientProfile> client);

  ExtensionStarter starter_;
  std::shared_ptr<session::SessionStore> store_;
  std::shared_ptr<ProviderManager> provider_manager_;
  const config::Config* config_;
  std::shared_ptr<const ClientProfile> default_client_;
  std::vector<std::string> builtin_names_;
  std::shared_ptr<ActionRequiredManager> action_required_;

  zelvo_common::AsyncMutex session_extensions_mutex_;
  std::map<std::string, OrderedInstances, std::less<>> session_extensions_;  // guarded by the above
  zelvo_common::AsyncMutex pending_extensions_mutex_;
  std::map<PendingKey, ExtensionInstancePtr> pending_extensions_;  // guarded by the above
  mutable std::mutex clients_mutex_;
  std::map<std::string, std::shared_ptr<const ClientProfile>, std::less<>> clients_;  // guarded by the above
};

}  // namespace zelvo::agents
