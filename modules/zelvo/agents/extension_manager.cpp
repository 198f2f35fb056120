/*
 * Keeps the extension instances of each session and hands them out in leases. A lease request
 * loads the session, filters and validates its enabled configurations, and build_lease then reuses
 * each instance that still fits or makes a new one. Making an instance starts nothing: the first
 * caller that waits for it runs the starter, and later callers share the stored outcome. Enabling
 * an extension goes through save_extension_state, which parks the instance in the pending table,
 * starts it, persists it and then moves it to the session table. Code needing several locks takes
 * them in one order: session table, pending table, client profiles.
 */
#include "zelvo/agents/extension_manager.hpp"
#include "zelvo/agents/tool_names.hpp"

#include <algorithm>
#include <any>
#include <exception>
#include <type_traits>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "platform/environment.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-common/join_all.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo/agents/extension/extension_environment.hpp"
#include "zelvo/agents/extension_manager/tool_schema_normalize.hpp"
#include "zelvo/agents/extension_lookup.hpp"
#include "zelvo/agents/services/model_configuration.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/session/enabled_extensions.hpp"
#include "zelvo/session/extension_selection.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::agents {

using extension::ExtensionError;
using extension::StartedExtension;
using extension::StartOutcome;
using Json = nlohmann::ordered_json;

namespace {

const std::shared_ptr<spdlog::logger>& extension_logger() {
  static const auto logger = zelvo_common::log_target("zelvo::agents::extension");
  return logger;
}

// One counter for the whole process, so lease numbers do not repeat between managers either.
std::atomic<std::uint64_t> next_lease_number{1};

// A client made by the factory, running with the configuration as given.
boost::asio::awaitable<StartOutcome> start_with_factory(ExtensionClientFactory factory, ExtensionStartRequest request) {
  auto client = co_await factory(request.config);
  if (!client) co_return StartOutcome(ExtensionError::start_failed(std::move(client.error())));
  // The given configuration is also recorded as the resolved one. ExtensionInstance::is_current
  // later compares it with what resolve_extension_config yields, so an instance made here goes
  // stale if resolving changes anything.
  auto started = std::make_shared<StartedExtension>(StartedExtension{
      .server_info = std::nullopt,
      .config = request.config,
      .resolved_config = request.config,
      .key = request.key,
      .client = std::move(*client),
      .start_cell = extension::make_start_cell(),
  });
  co_return StartOutcome(std::shared_ptr<const StartedExtension>(std::move(started)));
}

// The working directory of a scoped instance without one requested: ZELVO_WORKING_DIR as it is
// (even empty), else the current directory, else an empty path.
std::filesystem::path default_working_dir() {
  // A value that is not valid UTF-8 is passed over as if the variable were unset.
  if (auto value = platform::get_env("ZELVO_WORKING_DIR"); value && zelvo_common::is_valid_utf8(*value))
    return std::filesystem::path(*value);
  // The error_code overload reports a failure, such as a deleted current directory, without
  // throwing.
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path() : current;
}

// Paths compared element by element, so that doubled or trailing separators do not matter.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ai = a.begin();
  auto bi = b.begin();
  const auto skip_empty = [](auto& it, const auto& end) {
    while (it != end && it->empty()) ++it;
  };
  // For "/a/b/" the last element is empty and is skipped, so it equals "/a/b". The comparison is
  // purely textual: "." and ".." count as ordinary elements and links are not followed, so
  // "/a/./b" differs from "/a/b".
  while (true) {
    skip_empty(ai, a.end());
    skip_empty(bi, b.end());
    // Both sides have to run out together; otherwise "/a" would equal "/a/b".
    if (ai == a.end() || bi == b.end()) return ai == a.end() && bi == b.end();
    if (*ai != *bi) return false;
    ++ai;
    ++bi;
  }
}

// An empty list of available tools means no restriction, not that no tool is allowed.
bool is_tool_available(const config::ExtensionConfig& config, std::string_view tool) {
  const auto& allowed = config.available_tools();
  return allowed.empty() || std::find(allowed.begin(), allowed.end(), tool) != allowed.end();
}

// Without a start cell the version stays 0, so a cached list is then never outdated by version.
std::uint64_t tool_list_version(const StartedExtension& running) {
  return running.start_cell ? running.start_cell->load() : 0;
}

// The caller must hold the slot's lock, since the returned pointer refers into the slot and dies
// when the value is replaced. It is null both for an empty slot and for a value of another type.
const ToolsCacheEntry* cached_tools(const StartedExtension& running) {
  if (!running.slot->value) return nullptr;
  return std::any_cast<ToolsCacheEntry>(&*running.slot->value);
}

// A linear search, because the instances are kept as a sequence of pairs whose order follows the
// enabled configurations.
template <class Instances>
auto find_key(Instances& instances, std::string_view key) {
  return std::find_if(instances.begin(), instances.end(), [&](const auto& entry) { return entry.first == key; });
}

// An instance as a lease sees it: started by the first caller that waits for it, its tools
// listed through the instance's cache.
class InstanceSlot final : public ExtensionSlot {
 public:
  explicit InstanceSlot(ExtensionInstancePtr instance) : instance_(std::move(instance)) {}

  const std::string& key() const override { return instance_->key(); }

  boost::asio::awaitable<RunningExtensionPtr> running_client() override {
    // Waiting here is what starts the instance. A failed or declined start gives null.
    auto running = co_await instance_->running_extension();
    if (!running) co_return nullptr;
    // Taken after the wait, so the mutex is not held across a suspension. The record is built
    // once, and later callers get the same pointer with the client information read at that time.
    std::lock_guard lock(mutex_);
    if (!extension_) {
      extension_ = std::make_shared<const RunningExtension>(
          RunningExtension{instance_->key(), instance_->config().name(), instance_->config(), running->client,
                           running->client ? running->client->get_info() : std::nullopt});
    }
    co_return extension_;
  }

  boost::asio::awaitable<std::vector<mcp::Tool>> list_tools(const RunningExtension&, std::string session_id) override {
    // The instance is asked again instead of using the record passed in, because the tools cache
    // hangs on the StartedExtension. An instance that is not running gives an empty list.
    auto running = co_await instance_->running_extension();
    std::vector<mcp::Tool> tools;
    if (!running) co_return tools;
    auto listed = co_await list_extension_tools(std::move(session_id), running);
    // Copied, because the vector may be shared with the cache and other callers.
    if (listed) tools = *listed;
    co_return tools;
  }

 private:
  // Ownership shared with the manager's tables: a lease can go on using the instance after
  // build_lease or release_session has dropped it there.
  ExtensionInstancePtr instance_;
  std::mutex mutex_;
  RunningExtensionPtr extension_;  // guarded by mutex_, made once
};

// Keeps the instance alive for as long as the task runs. A start that throws leaves an empty
// result, so that the other starts of the load still report.
boost::asio::awaitable<ExtensionLoadResult> load_result_of(ExtensionInstancePtr instance) {
  ExtensionLoadResult result;
  try {
    result = co_await instance->load_result();
  } catch (const std::exception& e) {
    extension_logger()->warn("failed to start extension: {}", e.what());
  }
  co_return result;
}

}  // namespace

ExtensionStarter starter_from_client_factory(ExtensionClientFactory factory) {
  // Each call passes its own copy of the factory into the coroutine, which therefore does not
  // depend on this function object staying alive while it is suspended.
  return [factory = std::move(factory)](ExtensionStartRequest request) {
    return start_with_factory(factory, std::move(request));
  };
}

// --- ExtensionInstance ---------------------------------------------------------------------------

ExtensionInstance::ExtensionInstance(std::weak_ptr<ExtensionManager> manager, std::string session_id,
                                     config::ExtensionConfig config,
                                     const std::optional<std::filesystem::path>& working_dir,
                                     std::optional<std::string> container, std::shared_ptr<const ClientProfile> client,
                                     std::uint64_t generation, const config::PlatformExtensionRegistry& registry)
    : manager_(std::move(manager)),
      session_id_(std::move(session_id)),
      config_(std::move(config)),
      key_(config_.key()),
      client_(std::move(client)),
      confirmed_generation_(generation) {
  // A builtin or platform configuration whose key is in the registry gets no scope, and
  // extension_config_matches then ignores directory, container and client. A builtin missing from
  // the registry is scoped like the rest.
  const bool in_process = (config_.is<config::ExtensionConfig::Builtin>() ||
                           config_.is<config::ExtensionConfig::Platform>()) &&
                          registry.contains(key_);
  if (!in_process) scope_ = InstanceScope{working_dir ? *working_dir : default_working_dir(), std::move(container)};
}

// Null until a start has finished. The outcome is immutable once published, so callers may read it
// after the lock is gone.
std::shared_ptr<const StartOutcome> ExtensionInstance::outcome() const {
  std::lock_guard lock(outcome_mutex_);
  return outcome_;
}

// False for an instance not yet started and for a declined start; only a stored error counts.
bool ExtensionInstance::failed() const {
  auto done = outcome();
  return done && std::holds_alternative<ExtensionError>(*done);
}

// The first outcome is final, errors included: retrying a failed extension takes a new instance,
// which save_extension_state makes. If the starter throws, nothing is stored and the next caller
// runs it again.
boost::asio::awaitable<std::shared_ptr<const StartOutcome>> ExtensionInstance::start() {
  if (auto done = outcome()) co_return done;
  // One initialiser at a time; a waiter that finds the outcome set after the lock returns it.
  auto guard = co_await start_lock_.lock();
  if (auto done = outcome()) co_return done;

  std::optional<StartOutcome> computed;
  // The manager's tables own the instances, so a strong pointer back would form a cycle and keep
  // both alive. The manager is locked just for the time of the start.
  if (auto manager = manager_.lock(); !manager) {
    computed.emplace(ExtensionError::start_failed("the extension manager is gone"));
  } else {
    ExtensionStartRequest request{config_, key_, session_id_, scope_, manager, client_};
    auto started = co_await manager->starter_(std::move(request));
    if (const auto* error = std::get_if<ExtensionError>(&started))
      extension_logger()->warn("failed to start extension extension={} error={}", key_, error->display());
    computed.emplace(std::move(started));
  }
  auto stored = std::make_shared<const StartOutcome>(std::move(*computed));
  std::lock_guard lock(outcome_mutex_);
  outcome_ = stored;
  co_return stored;
}

// Tells whether the instance still fits the configuration store. The revision is the cheap test:
// with 4 confirmed and the store at 5, the resolved configuration is compared once, and if it is
// equal 5 is confirmed and the next call ends at the first comparison.
boost::asio::awaitable<bool> ExtensionInstance::is_current(const config::Config& config) {
  const auto now = config.revision();
  if (confirmed_generation_.load() == now) co_return true;
  // An instance that has not started, or whose start was declined, has no resolved configuration
  // to compare, so it is confirmed as it is.
  const auto done = outcome();
  if (!done || std::holds_alternative<extension::StartDeclined>(*done)) {
    confirmed_generation_.exchange(now);
    co_return true;
  }
  // Reached only when the revision has moved. A failed instance thus stays current until the store
  // changes, and the next lease after that replaces it with a fresh one.
  if (std::holds_alternative<ExtensionError>(*done)) co_return false;
  const auto& running = std::get<std::shared_ptr<const StartedExtension>>(*done);
  // A configuration that no longer resolves counts as stale, just like one that resolves to
  // something else.
  auto resolved = extension::resolve_extension_config(config_, config);
  if (!resolved || *resolved != running->resolved_config) co_return false;
  confirmed_generation_.exchange(now);
  co_return true;
}

// Starts the instance if needed. Failed and declined starts both come back as null, so callers
// wanting the reason must use start or load_result.
boost::asio::awaitable<std::shared_ptr<const StartedExtension>> ExtensionInstance::running_extension() {
  auto done = co_await start();
  if (const auto* running = std::get_if<std::shared_ptr<const StartedExtension>>(done.get())) co_return *running;
  co_return nullptr;
}

boost::asio::awaitable<ExtensionLoadResult> ExtensionInstance::load_result() {
  auto done = co_await start();
  // Success is assumed and only an error clears it, so a declined start is reported as a success.
  ExtensionLoadResult result{config_.name(), true, std::nullopt};
  if (const auto* error = std::get_if<ExtensionError>(done.get())) {
    result.success = false;
    result.error = error->display();
  }
  co_return result;
}

// Decides whether an existing instance may serve a request. It compares settings alone; whether
// the instance is stale or failed is checked separately by the callers.
bool extension_config_matches(const ExtensionInstance& instance, const config::ExtensionConfig& config,
                              const std::optional<std::filesystem::path>& working_dir,
                              const std::optional<std::string>& container, const ClientProfile& client) {
  if (instance.config() != config) return false;
  const auto& scope = instance.scope();
  if (!scope) return true;
  // An absent directory accepts whichever one the instance has, while the container must be equal
  // even when absent: an instance without a container does not serve a request naming one.
  if (working_dir && !same_path(*working_dir, scope->working_dir)) return false;
  if (scope->container != container) return false;
  return *instance.client() == client;
}

bool has_bare_tool_names(const config::ExtensionConfig& config, const config::PlatformExtensionRegistry& registry) {
  // The type is tested before the registry so that a stdio or remote extension whose key happens
  // to equal a registered one does not get bare names.
  if (!config.is<config::ExtensionConfig::Builtin>() && !config.is<config::ExtensionConfig::Platform>()) return false;
  const auto info = registry.find(config.key());
  return info && info->bare_tool_names;
}

// Returns the tools of a running extension, from its cache when session and version both match.
// The slot's lock covers just the cache accesses, not the paging, so a slow extension does not
// block others on the lock, but two callers may fetch the same list at once.
boost::asio::awaitable<std::shared_ptr<const std::vector<mcp::Tool>>> list_extension_tools(
    std::string session_id, std::shared_ptr<const StartedExtension> running) {
  std::uint64_t start_version = 0;
  {
    auto guard = co_await running->slot->lock.lock();
    // Read before the first page is requested, so that a change during the paging can be noticed
    // at the end.
    start_version = tool_list_version(*running);
    const auto* cached = cached_tools(*running);
    if (cached && cached->session_id == session_id && cached->version == start_version) {
      auto tools = cached->tools;
      // Read again to catch a change made since the version was taken; the cached list is then
      // passed over and fetched anew.
      if (tool_list_version(*running) == start_version) co_return tools;
    }
  }

  const bool keep_names = has_bare_tool_names(running->config);
  zelvo_common::CancellationToken token;
  std::vector<mcp::Tool> collected;
  std::optional<std::string> cursor;
  // The first request goes out without a cursor, and each further one carries the cursor of the
  // page before. A page without a next cursor is the last.
  while (true) {
    auto page = co_await running->client->list_tools(session_id, cursor, token);
    if (!page) {
      extension_logger()->warn("Failed to list tools extension={} error={}", running->key, page.error().display());
      break;
    }
    for (auto& tool : page->tools) {
      // The filter runs on the name the extension itself reports, before listed_extension_tool
      // gets the tool, so the configured list must hold those names.
      if (!is_tool_available(running->config, tool.name)) continue;
      // Unions of string constants and references to string enumerations reach models as plain
      // enumerations.
      if (auto schema = tool.input_schema; normalize_tool_input_schema(schema)) tool.input_schema = std::move(schema);
      collected.push_back(listed_extension_tool(running->key, std::move(tool), keep_names));
    }
    if (!page->next_cursor) break;
    cursor = std::move(page->next_cursor);
  }
  auto result = std::make_shared<const std::vector<mcp::Tool>>(std::move(collected));

  auto guard = co_await running->slot->lock.lock();
  // With version 3 at the start and 4 now, the list may mix old and new tools. It is still
  // returned to this caller but not cached, so the next call fetches again.
  if (tool_list_version(*running) == start_version)
    running->slot->value = ToolsCacheEntry{session_id, result, start_version};
  co_return result;
}

boost::asio::awaitable<zelvo_mcp::CallToolOutcome> apply_tool_result_mutation(
    boost::asio::awaitable<zelvo_mcp::CallToolOutcome> call, bool to_extension_manager,
    std::shared_ptr<ExtensionManager> manager, std::string session_id) {
  ExtensionMutationApplier apply;
  // The real applier leads to update_extension_state. Both conditions are needed: a call to
  // another extension must not change the session's extensions through its result.
  if (to_extension_manager && manager) {
    apply = manager->mutation_applier();
  } else {
    // The change is taken out of the result and dropped.
    apply = [](std::string, ExtensionMutation) -> boost::asio::awaitable<std::expected<void, std::string>> {
      co_return std::expected<void, std::string>{};
    };
  }
  auto outcome = co_await apply_result_mutation(std::move(call), std::move(apply), std::move(session_id));
  co_return outcome;
}

// Only a streamable HTTP configuration carries an address to test; every other kind gives false.
bool is_loopback_remote_extension(const config::ExtensionConfig& config) {
  const auto* remote = std::get_if<config::ExtensionConfig::StreamableHttp>(&config.variant());
  return remote && session::has_loopback_address_host(remote->uri);
}

// --- ExtensionManager ----------------------------------------------------------------------------

ExtensionManager::ExtensionManager(Options options)
    : starter_(std::move(options.starter)),
      store_(std::move(options.store)),
      provider_manager_(std::move(options.provider_manager)),
      config_(options.config),
      default_client_(std::make_shared<const ClientProfile>(std::move(options.default_client))),
      builtin_names_(std::move(options.builtin_names)),
      action_required_(std::move(options.action_required)) {}

ExtensionManager::ExtensionManager(ExtensionClientFactory factory)
    : ExtensionManager(Options{.starter = starter_from_client_factory(std::move(factory))}) {}

void ExtensionManager::insert_client(std::string session_id, ClientProfile profile) {
  auto shared = std::make_shared<const ClientProfile>(std::move(profile));
  // Declared before the lock guard and so destroyed after it: if this was the last reference, the
  // old profile is freed outside the mutex. Running instances keep the profile they were made
  // with, and the next lease compares by value and replaces the scoped ones that differ.
  std::shared_ptr<const ClientProfile> previous;
  std::lock_guard lock(clients_mutex_);
  auto& slot = clients_[std::move(session_id)];
  previous = std::exchange(slot, std::move(shared));
}

// A session without a registered profile gets the default one. The shared pointer stays valid if
// insert_client replaces the profile meanwhile.
std::shared_ptr<const ClientProfile> ExtensionManager::get_client(std::string_view session_id) const {
  std::lock_guard lock(clients_mutex_);
  const auto found = clients_.find(session_id);
  return found == clients_.end() ? default_client_ : found->second;
}

// Neither starts nor registers the instance; the caller puts it in a table. The manager must be
// owned by a shared_ptr, otherwise the weak pointer is empty and the start ends with an error.
ExtensionInstancePtr ExtensionManager::new_instance(const std::string& session_id, const config::ExtensionConfig& config,
                                                    const std::optional<std::filesystem::path>& working_dir,
                                                    const std::optional<std::string>& container,
                                                    std::shared_ptr<const ClientProfile> client) {
  // Without a configuration store revisions never move, so every instance stays current.
  const std::uint64_t generation = config_ ? config_->revision() : 0;
  return std::make_shared<ExtensionInstance>(weak_from_this(), session_id, config, working_dir, container,
                                             std::move(client), generation);
}

boost::asio::awaitable<bool> ExtensionManager::instance_is_current(ExtensionInstance& instance) {
  if (!config_) co_return true;
  const bool current = co_await instance.is_current(*config_);
  co_return current;
}

boost::asio::awaitable<AgentResult<Session>> ExtensionManager::load_session(std::string session_id) {
  // Falls back to the process-wide session store when none was given. The local copy keeps the
  // store alive while the read is suspended.
  auto store = store_;
  if (!store) {
    auto shared = session::shared_session_store();
    if (!shared) co_return std::unexpected(AgentError(shared.error()));
    store = std::move(*shared);
  }
  auto loaded = co_await session::get_session(*store, std::move(session_id), false);
  if (!loaded) co_return std::unexpected(AgentError::store_message(loaded.error()));
  co_return std::move(*loaded);
}

// Prefers the answer of the session's live provider over the registry's entry for that name. No
// provider manager, no resolvable name or no entry all mean false, which leaves the extension list
// unfiltered.
boost::asio::awaitable<bool> ExtensionManager::provider_manages_own_context(const Session& session) {
  if (!provider_manager_) co_return false;
  const auto name = resolve_provider_name(session, provider_manager_->config());
  if (!name) co_return false;
  ProviderHandle held;
  {
    auto slot = provider_manager_->insert(session.id);
    auto guard = co_await slot->lock();
    // The slot may hold a provider other than the one the session now resolves to, hence the name
    // check. Copying the handle lets the slot's lock go before the provider is asked.
    if (guard.provider() && guard.provider()->name() == *name) held = guard.provider();
  }
  if (held) co_return held->manages_own_context();
  const auto entry = provider_manager_->registry().entry(*name);
  co_return entry && entry->manages_own_context;
}

boost::asio::awaitable<AgentResult<LeasedExtensions>> ExtensionManager::lease_for_session_id(std::string session_id) {
  auto session = co_await load_session(std::move(session_id));
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto leased = co_await lease_for_session(*session);
  co_return leased;
}

// The session is taken by reference and read after the first suspension, so the caller must keep
// it alive until this completes.
boost::asio::awaitable<AgentResult<LeasedExtensions>> ExtensionManager::lease_for_session(const Session& session) {
  const bool own_context = co_await provider_manages_own_context(session);
  auto configs = session::enabled_extensions_of(session);
  // A provider that manages its own context gets no stdio or HTTP extensions from here. Validation
  // follows the filter, so the dropped ones cannot make the selection fail.
  if (own_context)
    std::erase_if(configs, [](const config::ExtensionConfig& c) {
      return c.is<config::ExtensionConfig::Stdio>() || c.is<config::ExtensionConfig::StreamableHttp>();
    });
  if (auto valid = session::validate_extension_selection(configs); !valid)
    co_return std::unexpected(AgentError(ExtensionError::config(std::move(valid.error())).display()));
  LeaseSpec spec{session.id, std::move(configs), session.working_dir,
                 session.container ? std::optional<std::string>(session.container->id) : std::nullopt};
  auto leased = co_await build_lease(std::move(spec));
  co_return leased;
}

// Rebuilds the session's table in the order of the requested configurations. With a and b in the
// table and b and c requested, b is reused if it still fits, c is made new, and a stays behind in
// previous and is dropped. No instance is started here.
boost::asio::awaitable<LeasedExtensions> ExtensionManager::build_lease(LeaseSpec spec) {
  auto identity = get_client(spec.session_id);
  std::vector<ExtensionInstancePtr> chosen;
  OrderedInstances previous;  // released after the locks
  {
    // Both locks are held to the end of the block, across the waits inside it. The session's entry
    // is missing from the table in between, and another lease or save must not see that state.
    auto sessions_guard = co_await session_extensions_mutex_.lock();
    auto pending_guard = co_await pending_extensions_mutex_.lock();
    if (auto found = session_extensions_.find(spec.session_id); found != session_extensions_.end()) {
      previous = std::move(found->second);
      session_extensions_.erase(found);
    }
    OrderedInstances current;
    for (const auto& config : spec.configs) {
      auto key = config.key();
      std::vector<ExtensionInstancePtr> candidates;
      // Moved out of the old table whether or not it will fit, so what remains in previous is
      // exactly what no configuration asked for.
      if (auto found = find_key(previous, key); found != previous.end()) {
        candidates.push_back(std::move(found->second));
        previous.erase(found);
      }
      // A pending instance is shared but left in its table, because the save that put it there
      // removes it. A lease taken during a save therefore waits for the same start instead of
      // launching a second client.
      if (auto found = pending_extensions_.find(PendingKey{spec.session_id, key}); found != pending_extensions_.end())
        candidates.push_back(found->second);
      ExtensionInstancePtr taken;
      // The session's own instance comes before the pending one, and the first that both matches
      // and is current is taken. A failed instance can qualify here as long as the revision has
      // not moved.
      for (auto& candidate : candidates) {
        if (!extension_config_matches(*candidate, config, spec.working_dir, spec.container, *identity)) continue;
        const bool fresh = co_await instance_is_current(*candidate);
        if (fresh) {
          taken = candidate;
          break;
        }
      }
      if (!taken) taken = new_instance(spec.session_id, config, spec.working_dir, spec.container, identity);
      // For a repeated key the last configuration wins but keeps the first position: a1, b, a2
      // gives a2, b.
      if (auto earlier = find_key(current, key); earlier != current.end())
        earlier->second = std::move(taken);
      else
        current.emplace_back(std::move(key), std::move(taken));
    }
    chosen.reserve(current.size());
    for (const auto& [key, instance] : current) chosen.push_back(instance);
    session_extensions_[spec.session_id] = std::move(current);
  }
  // Gives up the table's references to instances no longer requested. One that an earlier lease
  // still holds lives on until that lease ends.
  previous.clear();

  LeasedExtensions leased;
  leased.session_id = std::move(spec.session_id);
  leased.working_dir = std::move(spec.working_dir);
  leased.instances = std::move(chosen);
  // Has to be read before the next line moves the profile away.
  leased.mcp_apps = identity->supports_mcp_apps();
  leased.client = std::move(identity);
  leased.lease_number = next_lease_number.fetch_add(1);
  co_return leased;
}

// The list as the session stores it, without the provider filter and validation that
// lease_for_session applies, and without touching any instance.
boost::asio::awaitable<AgentResult<std::vector<config::ExtensionConfig>>> ExtensionManager::enabled_extension_configs(
    std::string session_id) {
  auto session = co_await load_session(std::move(session_id));
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return session::enabled_extensions_of(*session);
}

boost::asio::awaitable<AgentResult<ExtensionLease>> ExtensionManager::build_session_lease(const Session& session) {
  auto leased = co_await lease_for_session(session);
  if (!leased) co_return std::unexpected(std::move(leased.error()));

  std::vector<ExtensionSlotPtr> slots;
  slots.reserve(leased->instances.size());
  // Each lease gets slots of its own around the shared instances. An extension starts when its
  // slot is first asked for a client or for tools.
  for (auto& instance : leased->instances) slots.push_back(std::make_shared<InstanceSlot>(instance));
  co_return ExtensionLease(session.id, std::move(slots), std::move(leased->working_dir), action_required_,
                           leased->mcp_apps);
}

boost::asio::awaitable<AgentResult<std::vector<ExtensionLoadResult>>> ExtensionManager::load_session_extensions(
    std::string session_id) {
  auto leased = co_await lease_for_session_id(std::move(session_id));
  if (!leased) co_return std::unexpected(std::move(leased.error()));
  const auto& instances = leased->instances;
  std::vector<boost::asio::awaitable<ExtensionLoadResult>> loads;
  loads.reserve(instances.size());
  // Each task receives its own copy of the instance pointer, and join_all awaits them together, so
  // one slow start does not hold back the others.
  for (const auto& instance : instances) loads.push_back(load_result_of(instance));
  auto results = co_await zelvo_common::join_all(std::move(loads));
  co_return results;
}

// Works in three steps: choose an instance and park it as pending under the locks, start and
// persist it without them, then register it under the locks again. Starting can take long, and
// holding the table locks meanwhile would block the leases of all sessions.
boost::asio::awaitable<ExtensionResult> ExtensionManager::save_extension_state(std::string session_id,
                                                                               config::ExtensionConfig extension) {
  auto session = co_await load_session(session_id);
  if (!session) co_return std::unexpected(ExtensionError::setup(std::move(session.error().message)));
  auto client = get_client(session_id);
  const auto key = extension.key();
  const std::optional<std::filesystem::path> working_dir = session->working_dir;
  const auto container = session->container ? std::optional<std::string>(session->container->id) : std::nullopt;
  const PendingKey pending_key{session_id, key};

  ExtensionInstancePtr instance;
  {
    auto sessions_guard = co_await session_extensions_mutex_.lock();
    auto pending_guard = co_await pending_extensions_mutex_.lock();
    std::vector<ExtensionInstancePtr> candidates;
    // The pending instance is tried first, so repeated saves of one extension join the start
    // already under way.
    if (auto found = pending_extensions_.find(pending_key); found != pending_extensions_.end())
      candidates.push_back(found->second);
    if (auto table = session_extensions_.find(session_id); table != session_extensions_.end())
      if (auto found = find_key(table->second, key); found != table->second.end()) candidates.push_back(found->second);
    for (auto& candidate : candidates) {
      if (!extension_config_matches(*candidate, extension, working_dir, container, *client)) continue;
      const bool fresh = co_await instance_is_current(*candidate);
      // A failed instance is refused even when current, unlike in build_lease, so enabling an
      // extension again really tries again.
      if (fresh && !candidate->failed()) {
        instance = candidate;
        break;
      }
    }
    if (!instance) instance = new_instance(session_id, extension, working_dir, container, client);
    // Replaces another pending instance under the same key. The save that owned it then no longer
    // finds its own instance below and leaves the tables alone.
    pending_extensions_[pending_key] = instance;
  }

  ExtensionResult result;
  // An instance that has already started returns its stored outcome at once. The extension is
  // persisted only after a start without error, so one that cannot start is not written to the
  // session.
  auto outcome = co_await instance->start();
  if (const auto* error = std::get_if<ExtensionError>(outcome.get())) {
    result = std::unexpected(ExtensionError::start_failed(error->display()));
  } else if (store_) {
    result = co_await persist_enabled_extension(*store_, session_id, extension);
  } else {
    result = co_await persist_enabled_extension(session_id, extension);
  }

  ExtensionInstancePtr replaced;  // released after the locks
  {
    auto sessions_guard = co_await session_extensions_mutex_.lock();
    auto pending_guard = co_await pending_extensions_mutex_.lock();
    // The entry must still be this very instance. A newer save may have replaced it, or
    // release_session may have removed it, and registering it then would bring back a session
    // already released.
    if (auto found = pending_extensions_.find(pending_key);
        found != pending_extensions_.end() && found->second == instance) {
      pending_extensions_.erase(found);
      // On failure only the pending entry goes; the instance that served the session before stays
      // registered.
      if (result) {
        auto& table = session_extensions_[session_id];
        if (auto registered = find_key(table, key); registered != table.end())
          replaced = std::exchange(registered->second, instance);
        else
          table.emplace_back(key, instance);
      }
    }
  }
  co_return result;
}

boost::asio::awaitable<ExtensionResult> ExtensionManager::update_extension_state(std::string session_id,
                                                                                 ExtensionMutation mutation) {
  // Disabling needs just the key, so it also works for an extension that lookup can no longer
  // find. It changes the stored session and not the instance table; the next build_lease drops
  // what is no longer requested.
  if (mutation.action == ExtensionMutation::Action::Disable) {
    auto key = config::name_to_key(mutation.name);
    ExtensionResult removed;
    if (store_)
      removed = co_await remove_enabled_extension(*store_, std::move(session_id), std::move(key));
    else
      removed = co_await remove_enabled_extension(std::move(session_id), std::move(key));
    co_return removed;
  }
  // Without a configuration store only the program's own extensions can be found.
  auto found =
      lookup_extension_config(config_, mutation.name, builtin_names_, config::PlatformExtensionRegistry::global());
  if (!found) co_return std::unexpected(ExtensionError::config("Extension '" + mutation.name + "' not found"));
  auto saved = co_await save_extension_state(std::move(session_id), std::move(*found));
  co_return saved;
}

// Forgets the session's instances, pending starts and client profile. The three locals stand
// outside the locked block, so the last references go after the locks are released. Instances held
// by a lease or by a running save live on until those let go.
boost::asio::awaitable<void> ExtensionManager::release_session(std::string session_id) {
  OrderedInstances released;
  std::vector<ExtensionInstancePtr> pending;
  std::shared_ptr<const ClientProfile> profile;
  {
    auto sessions_guard = co_await session_extensions_mutex_.lock();
    auto pending_guard = co_await pending_extensions_mutex_.lock();
    if (auto found = session_extensions_.find(session_id); found != session_extensions_.end()) {
      released = std::move(found->second);
      session_extensions_.erase(found);
    }
    // Pending entries are keyed by session and extension key together, so the whole table is
    // scanned for the session. Erasing returns the next position, which is why the loop advances
    // in just one branch.
    for (auto it = pending_extensions_.begin(); it != pending_extensions_.end();) {
      if (it->first.first == session_id) {
        pending.push_back(std::move(it->second));
        it = pending_extensions_.erase(it);
      } else {
        ++it;
      }
    }
    // The plain mutex comes last, with no suspension after it, so it is never held across a wait.
    std::lock_guard lock(clients_mutex_);
    if (auto found = clients_.find(session_id); found != clients_.end()) {
      profile = std::move(found->second);
      clients_.erase(found);
    }
  }
}

boost::asio::awaitable<std::vector<ExtensionInstancePtr>> ExtensionManager::session_instances(std::string session_id) {
  std::vector<ExtensionInstancePtr> out;
  auto guard = co_await session_extensions_mutex_.lock();
  // Looked up with find, since operator[] would create an empty entry for an unknown session.
  if (auto found = session_extensions_.find(session_id); found != session_extensions_.end())
    for (const auto& [key, instance] : found->second) out.push_back(instance);
  co_return out;
}

boost::asio::awaitable<ExtensionInstancePtr> ExtensionManager::pending_instance(std::string session_id,
                                                                                std::string key) {
  // Takes the session lock too, in the usual order, so it waits out a lease or save step in
  // progress. Gives null when nothing is pending.
  auto sessions_guard = co_await session_extensions_mutex_.lock();
  auto pending_guard = co_await pending_extensions_mutex_.lock();
  const auto found = pending_extensions_.find(PendingKey{std::move(session_id), std::move(key)});
  co_return found == pending_extensions_.end() ? nullptr : found->second;
}

ExtensionMutationApplier ExtensionManager::mutation_applier() {
  // Holds the manager weakly, so a stored applier does not keep it alive. Once the manager is
  // gone, the applier returns an error instead of applying the change.
  return [weak = weak_from_this()](std::string session_id,
                                   ExtensionMutation mutation) -> boost::asio::awaitable<std::expected<void, std::string>> {
    auto manager = weak.lock();
    if (!manager) co_return std::unexpected(std::string("the extension manager is gone"));
    auto applied = co_await manager->update_extension_state(std::move(session_id), std::move(mutation));
    if (!applied) co_return std::unexpected(applied.error().display());
    co_return std::expected<void, std::string>{};
  };
}

}  // namespace zelvo::agents
