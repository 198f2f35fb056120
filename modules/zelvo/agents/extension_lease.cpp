/*
 * Builds a session's tool list from its extension slots and routes tool calls by it. The first
 * list_tools starts the slots together, asks the started ones for their tools and keeps the merged
 * index in a cell that copies of the lease share; the tool listings and dispatch read that index.
 * dispatch resolves a name, sets up the call's channels and context, and returns a call whose
 * coroutine has yet to run. The free functions at the end reuse the lease in the session's slot or
 * build a new one and store it there.
 */
#include "zelvo/agents/extension_lease.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "zelvo-common/join_all.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/try.hpp"
#include "zelvo/agents/action_required_manager.hpp"
#include "zelvo/agents/extension_manager.hpp"
#include "zelvo/agents/state_machine/tool_confirmation.hpp"
#include "zelvo/agents/tool_result_meta.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo::agents {

using Json = nlohmann::ordered_json;
using zelvo_common::CancellationToken;

namespace {

// Notifications of one call that may wait unread before later ones are dropped.
constexpr std::size_t kCallNotificationCapacity = 32;

// Atomic, so leases constructed on different threads draw different ids.
std::atomic<std::uint64_t> next_lease_id{1};

const std::shared_ptr<spdlog::logger>& lease_log() {
  static const auto logger = zelvo_common::log_target("zelvo::agents::extension_manager::lease");
  return logger;
}

// The tool as the lease lists it: prefixed with the extension's key unless the extension keeps
// its tools' names, and marked with the key under "zelvo_extension".
mcp::Tool listed_tool(const RunningExtension& extension, mcp::Tool tool, bool keep_name) {
  return listed_extension_tool(extension.key, std::move(tool), keep_name);
}

// A slot with nothing left to wait for: the start is represented by a value made in the
// constructor, and the listing works from tools fetched earlier, which is why the session id goes
// unused.
class StartedExtensionSlot final : public ExtensionSlot {
 public:
  // entry_ is declared before running_ and so is initialised first. The second initialiser has to
  // read the member entry_, because the parameter has been moved from by then. The entry must not
  // be null; an entry without a client simply gets no server info.
  explicit StartedExtensionSlot(std::shared_ptr<const ExtensionEntry> entry)
      : entry_(std::move(entry)),
        running_(std::make_shared<const RunningExtension>(
            RunningExtension{entry_->key, entry_->name, entry_->config, entry_->client,
                             entry_->client ? entry_->client->get_info() : std::nullopt})) {}

  const std::string& key() const override { return entry_->key; }
  boost::asio::awaitable<RunningExtensionPtr> running_client() override { co_return running_; }
  boost::asio::awaitable<std::vector<mcp::Tool>> list_tools(const RunningExtension& extension, std::string) override {
    const auto& allowed = extension.config.available_tools();
    const bool keep = has_bare_tool_names(extension.config);
    std::vector<mcp::Tool> out;
    for (const auto& tool : entry_->tools) {
      // An empty allow list lets every tool through. The comparison uses the name as the server
      // listed it, before listed_tool may add the prefix: with "read" allowed, "read" is kept and
      // "write" is skipped.
      if (!allowed.empty() && std::ranges::find(allowed, tool.name) == allowed.end()) continue;
      out.push_back(listed_tool(extension, tool, keep));
    }
    co_return out;
  }

 private:
  std::shared_ptr<const ExtensionEntry> entry_;
  RunningExtensionPtr running_;
};

// Pairs a slot with its running extension, because failed starts are dropped and positions then no
// longer match the lease's own slot list.
struct StartedExtension {
  ExtensionSlotPtr slot;
  RunningExtensionPtr running;
};

// Takes the slot by value so that the coroutine frame shares ownership of it while the start is
// awaited.
boost::asio::awaitable<RunningExtensionPtr> wait_for_start(ExtensionSlotPtr slot) {
  auto running = co_await slot->running_client();
  co_return running;
}

// Waits for all slots together. The vector is taken by reference, so it must outlive the wait;
// callers pass the lease's own list and await at once.
boost::asio::awaitable<std::vector<StartedExtension>> start_all(const std::vector<ExtensionSlotPtr>& slots) {
  std::vector<boost::asio::awaitable<RunningExtensionPtr>> waits;
  waits.reserve(slots.size());
  for (const auto& slot : slots) waits.push_back(wait_for_start(slot));
  auto started = co_await zelvo_common::join_all(std::move(waits));
  std::vector<StartedExtension> out;
  // Results are matched to slots by position, and a null one marks a failed start. With slots A, B
  // and C where B fails, the outcome is A and C, still in lease order.
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (started[i]) out.push_back({slots[i], std::move(started[i])});
  co_return out;
}

// Owning `running` here keeps the extension alive while the slot's list_tools, which takes it by
// reference, is suspended.
boost::asio::awaitable<std::vector<mcp::Tool>> list_slot_tools(ExtensionSlotPtr slot, RunningExtensionPtr running,
                                                                std::string session_id) {
  auto tools = co_await slot->list_tools(*running, std::move(session_id));
  co_return tools;
}

// Keeps the subscription's notifications flowing into the call's channel until the call's stream
// goes away (which fires `stop`) or the subscription ends.
boost::asio::awaitable<void> forward_notifications(zelvo_mcp::NotificationReceiver subscription,
                                                   zelvo_mcp::NotificationSender into) {
  while (auto notification = co_await subscription.receive()) into.send(std::move(*notification));
}

boost::asio::awaitable<void> forward_until_stopped(zelvo_mcp::NotificationReceiver subscription,
                                                   zelvo_mcp::NotificationSender into, CancellationToken stop) {
  // Without the token, a forwarder waiting in receive on a quiet subscription would stay suspended
  // after its reader is gone.
  co_await zelvo_common::run_unless_cancelled(stop, forward_notifications(std::move(subscription), std::move(into)));
}

// Holds copies of what the index knows about the tool, since the call may run after dispatch has
// let go of the index.
struct McpAppAttachmentRequest {
  std::string tool_name;
  std::string extension_name;
  std::string resource_uri;
  std::optional<Json> tool_meta;
};

// The call itself: the extension's answer, cleaned of what only the agent may write, with the
// MCP-app page attached when one was asked for. Everything it uses is owned by the call.
boost::asio::awaitable<CallToolOutcome> call_extension_tool(zelvo_mcp::ToolCallContext context, std::string name,
                                                            std::optional<Json> arguments,
                                                            std::optional<McpAppAttachmentRequest> attachment,
                                                            std::shared_ptr<zelvo_mcp::ExtensionClient> client,
                                                            CancellationToken cancel, bool allow_mutation) {
  // The context is not moved here because its session id is needed again for the page read below.
  auto answer = co_await client->call_tool(context, std::move(name), std::move(arguments), cancel);
  // Only a failed request ends the call here. A tool that ran and reported a failure of its own is
  // still an answer, with is_error set, and goes on.
  if (!answer) co_return std::unexpected(zelvo_mcp::tool_call_error(answer.error()));
  auto result = std::move(*answer);
  // Has to come before the app page is attached, so that only what the extension sent is stripped
  // and not what is added below.
  strip_internal_tool_meta(result);
  // For a deferred extension the mutation is taken out and the return value dropped; for a
  // platform extension it stays in the result.
  if (!allow_mutation) take_extension_mutation(result);
  // A missing is_error counts as success. The page is read only after the tool has succeeded.
  if (attachment && !result.is_error.value_or(false)) {
    auto read = co_await client->read_resource(context.session_id, attachment->resource_uri, cancel);
    // The fields are moved out of the request only now, because the read above still needed its
    // resource_uri.
    ZelvoMcpAppToolAttachment attached;
    attached.tool_name = std::move(attachment->tool_name);
    // The request was filled with the tool's own name from the index entry, not with its exposed
    // name.
    attached.tool_name_is_actual = true;
    attached.extension_name = std::move(attachment->extension_name);
    attached.resource_uri = std::move(attachment->resource_uri);
    attached.tool_meta = std::move(attachment->tool_meta);
    // A page that cannot be read does not fail the call: the tool's answer is kept and the error
    // travels in the attachment as text.
    if (read) {
      attached.resource_result = std::move(*read);
    } else {
      attached.read_error = read.error().display();
    }
    attach_mcp_app_result(result, attached);
  }
  co_return result;
}

// Wraps the error as a result that is already complete, so a caller awaits it like any other call.
// It carries no notification, message or action-required stream.
ToolCallResult routing_error(std::int32_t code, std::string message) {
  return ToolCallResult{completed_result(std::unexpected(zelvo_mcp::make_error(code, std::move(message)))),
                        std::nullopt, std::nullopt, std::nullopt};
}

// For "x" with candidates "a" and "b" this gives: Tool 'x' not found. Available tools: [a, b].
// Without candidates the brackets stay empty. dispatch passes only the tools the caller may use,
// so a restricted call does not list those of other extensions.
std::string not_found_text(std::string_view requested, std::span<const ToolAliasCandidate> candidates) {
  std::string text = "Tool '";
  text.append(requested).append("' not found. Available tools: [");
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i) text += ", ";
    text += candidates[i].name;
  }
  return text + "]";
}

}  // namespace

// An extension that reported nothing on connecting counts as having no resources.
bool RunningExtension::has_resources() const { return server_info && server_info->capabilities.resources; }

ExtensionSlotPtr started_extension_slot(std::shared_ptr<const ExtensionEntry> entry) {
  return std::make_shared<StartedExtensionSlot>(std::move(entry));
}

// The pointer leads into `entries`, so it is valid only while the caller holds the index.
const ToolIndexEntry* ToolIndex::get(std::string_view exposed_name) const {
  if (entries.empty()) return nullptr;
  const auto found = by_name.find(std::string(exposed_name));
  return found == by_name.end() ? nullptr : &entries[found->second];
}

bool platform_tools_offered_directly(std::string_view extension_name) {
  const auto info = config::PlatformExtensionRegistry::global().find(config::name_to_key(extension_name));
  return info && info->bare_tool_names;
}

// dispatch also relies on this answer to decide whether a result may keep its mutation, so a
// change here affects more than which tools are deferred.
bool is_deferred_tool(const config::ExtensionConfig& config) {
  if (config.is<config::ExtensionConfig::Platform>()) return false;
  if (config.is<config::ExtensionConfig::Builtin>())
    return !config::PlatformExtensionRegistry::global().contains(config.key());
  return true;
}

bool is_deferred_tool(const RunningExtension& extension) { return is_deferred_tool(extension.config); }

// Each newly built lease gets its own empty tool cell, so its tools are listed afresh; list_tools
// depends on that cell never being null.
ExtensionLease::ExtensionLease(std::string session_id, std::vector<ExtensionSlotPtr> extensions,
                               std::optional<std::filesystem::path> working_dir,
                               std::shared_ptr<ActionRequiredManager> action_required, bool mcp_apps)
    : session_id_(std::move(session_id)),
      extensions_(std::move(extensions)),
      working_dir_(std::move(working_dir)),
      tools_(std::make_shared<ToolIndexCell>()),
      action_required_(std::move(action_required)),
      lease_id_(next_lease_id.fetch_add(1)),
      mcp_apps_(mcp_apps) {}

namespace {
std::vector<ExtensionSlotPtr> started_slots(std::vector<std::shared_ptr<const ExtensionEntry>> entries) {
  std::vector<ExtensionSlotPtr> slots;
  slots.reserve(entries.size());
  for (auto& entry : entries) slots.push_back(started_extension_slot(std::move(entry)));
  return slots;
}
}  // namespace

// Passes false for mcp_apps, so calls through such a lease never get an app page attached.
ExtensionLease::ExtensionLease(std::string session_id, std::optional<std::filesystem::path> working_dir,
                               std::vector<std::shared_ptr<const ExtensionEntry>> extensions,
                               std::shared_ptr<ActionRequiredManager> action_required)
    : ExtensionLease(std::move(session_id), started_slots(std::move(extensions)), std::move(working_dir),
                     std::move(action_required), false) {}

// Compares keys without starting anything, so it is also true for an extension whose start has
// failed or will fail.
bool ExtensionLease::has_extension(std::string_view name) const {
  const auto key = config::name_to_key(name);
  for (const auto& slot : extensions_)
    if (slot->key() == key) return true;
  return false;
}

boost::asio::awaitable<std::vector<RunningExtensionPtr>> ExtensionLease::running_extensions() const {
  auto started = co_await start_all(extensions_);
  std::vector<RunningExtensionPtr> out;
  out.reserve(started.size());
  for (auto& s : started) out.push_back(std::move(s.running));
  co_return out;
}

// Two locks share the work. The std::mutex guards only the index pointer and is never held across
// a co_await, after which the coroutine might resume on another thread; the asynchronous build
// permit is the one that spans the waits.
boost::asio::awaitable<ToolIndexPtr> ExtensionLease::list_tools() const {
  {
    std::lock_guard lock(tools_->mutex);
    if (tools_->index) co_return tools_->index;
  }
  // One task builds; the others wait for its permit and then find the index. A build that is
  // abandoned releases the permit with the cell still empty, and the next holder builds.
  auto permit = co_await tools_->build.lock();
  {
    std::lock_guard lock(tools_->mutex);
    if (tools_->index) co_return tools_->index;
  }
  auto built = co_await build_tool_index();
  // The build permit is still held here, so the index is in place before the next waiting task
  // gets its turn.
  std::lock_guard lock(tools_->mutex);
  tools_->index = built;
  co_return built;
}

// Starting and listing run concurrently, but the merge below goes through the extensions in lease
// order. Which extension wins a duplicate name therefore does not depend on which answered first.
boost::asio::awaitable<ToolIndexPtr> ExtensionLease::build_tool_index() const {
  auto started = co_await start_all(extensions_);
  bool resources = false;
  std::vector<boost::asio::awaitable<std::vector<mcp::Tool>>> listings;
  listings.reserve(started.size());
  for (const auto& s : started) {
    // One started extension with resources is enough to keep the extension manager's two resource
    // tools in the list.
    resources = resources || s.running->has_resources();
    listings.push_back(list_slot_tools(s.slot, s.running, session_id_));
  }
  auto listed = co_await zelvo_common::join_all(std::move(listings));

  const auto manager_key = config::name_to_key("Extension Manager");
  auto index = std::make_shared<ToolIndex>();
  for (std::size_t i = 0; i < started.size(); ++i) {
    const auto& extension = started[i].running;
    const auto prefix = extension->key + "__";
    for (auto& tool : listed[i]) {
      // Duplicates are checked on the sanitized name, because that is the key under which callers
      // look a tool up.
      auto exposed = sanitize_tool_name(tool.name);
      if (index->by_name.contains(exposed)) {
        lease_log()->warn("duplicate tool name, keeping the earlier extension's tool={} extension={}", exposed,
                          extension->key);
        continue;
      }
      // Recovers the name the extension itself knows. With key "files", "files__read" becomes
      // "read", while a name without the prefix stays whole. This must happen before tool.name is
      // overwritten with the exposed name.
      auto own = tool.name.starts_with(prefix) ? tool.name.substr(prefix.size()) : tool.name;
      // With no started extension offering resources, the manager's tools for reading and listing
      // them are left out. Skipping before either container is touched keeps by_name and entries
      // in step.
      if (extension->key == manager_key && !resources && (own == "read_resource" || own == "list_resources")) continue;
      tool.name = exposed;
      // The current size is the position the push_back below will fill, so the two lines must keep
      // this order.
      index->by_name.emplace(std::move(exposed), index->entries.size());
      index->entries.push_back(ToolIndexEntry{std::move(own), std::move(tool), extension});
    }
  }
  co_return index;
}

boost::asio::awaitable<std::vector<mcp::Tool>> ExtensionLease::all_tools() const {
  const auto index = co_await list_tools();
  std::vector<mcp::Tool> out;
  out.reserve(index->entries.size());
  for (const auto& e : index->entries) out.push_back(e.tool);
  co_return out;
}

// The name becomes a key before the first wait, so the view has to last only until the coroutine
// begins to run. An unknown name gives an empty list.
boost::asio::awaitable<std::vector<mcp::Tool>> ExtensionLease::extension_tools(std::string_view name) const {
  const auto key = config::name_to_key(name);
  const auto index = co_await list_tools();
  std::vector<mcp::Tool> out;
  for (const auto& e : index->entries)
    if (e.extension->key == key) out.push_back(e.tool);
  co_return out;
}

// The complement of extension_tools: an unknown name excludes nothing and gives the whole list.
boost::asio::awaitable<std::vector<mcp::Tool>> ExtensionLease::tool_entries(std::string_view name) const {
  const auto key = config::name_to_key(name);
  const auto index = co_await list_tools();
  std::vector<mcp::Tool> out;
  out.reserve(index->entries.size());
  for (const auto& e : index->entries)
    if (e.extension->key != key) out.push_back(e.tool);
  co_return out;
}

// `tool` points into the index, which this frame keeps alive; whatever the call needs later is
// copied or shared into it, since it may run after this coroutine has ended.
boost::asio::awaitable<ToolCallResult> ExtensionLease::dispatch(std::string name, std::optional<Json> arguments,
                                                                CallInputs inputs, CancellationToken cancel) const {
  const auto index = co_await list_tools();
  std::optional<std::string> restriction;
  if (inputs.extension) restriction = config::name_to_key(*inputs.extension);
  // False for a null entry, so a failed look-up and a tool of the wrong extension are handled
  // alike.
  const auto allowed = [&](const ToolIndexEntry* e) { return e && (!restriction || e->extension->key == *restriction); };

  const ToolIndexEntry* tool = index->get(name);
  // An exact match outside the requested extension counts as no match. The alias search then sees
  // only permitted tools, and `tool` is cleared first so that a search without a result ends in
  // the not-found error.
  if (!allowed(tool)) {
    tool = nullptr;
    std::vector<ToolAliasCandidate> candidates;
    for (const auto& e : index->entries)
      if (allowed(&e)) candidates.push_back({e.tool.name, tool_extension_mark(e.tool)});
    if (const auto alias = resolve_tool_alias(name, candidates)) tool = index->get(*alias);
    if (!allowed(tool)) co_return routing_error(zelvo_mcp::kToolNotFound, not_found_text(name, candidates));
  }
  // Applies only to calls limited to one extension; other calls skip the visibility check.
  if (restriction && !tool_visible_to_app(tool->tool))
    co_return routing_error(zelvo_mcp::kInvalidParams, "Tool is not visible to app clients");

  auto client = tool->extension->client;
  ToolCallResult call;
  // Registered before the result can be awaited, so the channel exists by the time the tool runs.
  if (inputs.tool_call_id && action_required_)
    call.action_required = action_required_->register_tool_call_channel(session_id_, *inputs.tool_call_id);

  auto executor = co_await boost::asio::this_coro::executor;
  // Subscribing ahead of the call means that notifications sent early in it already have a
  // receiver.
  auto subscription = co_await client->subscribe();
  zelvo_mcp::ToolCallContext context;
  // With a call id and no notifier from the caller, the subscription and the call's own notifier
  // feed one bounded channel, and the reader sees a single stream. In every other case the reader
  // gets the subscription itself, and the context takes the caller's notifier, if there is one.
  if (inputs.tool_call_id && !inputs.notifier) {
    auto [sender, receiver] =
        zelvo_common::make_bounded_channel<ServerNotification>(executor, kCallNotificationCapacity);
    CancellationToken stop;
    // The task is detached, so it owns its subscription and copies of the sender and the token.
    // Those copies must be made before both originals are moved away below.
    boost::asio::co_spawn(executor, forward_until_stopped(std::move(subscription), sender, stop),
                          boost::asio::detached);
    call.notifications.emplace(std::move(receiver), std::move(stop));
    context.notifier = std::move(sender);
  } else {
    call.notifications.emplace(std::move(subscription));
    context.notifier = std::move(inputs.notifier);
  }
  auto [message_sender, message_receiver] = zelvo_common::make_unbounded_channel<zelvo_provider_types::Message>(executor);
  call.messages.emplace(std::move(message_receiver));

  context.session_id = session_id_;
  context.working_dir = working_dir_;
  context.tool_call_request_id = inputs.tool_call_id;
  context.container = std::move(inputs.container);
  // A copy, so the call does not depend on the lifetime of this lease; it shares the tool cell,
  // and the index is not built again.
  context.lease = std::make_shared<const ExtensionLease>(*this);
  context.messages = std::move(message_sender);

  std::optional<McpAppAttachmentRequest> attachment;
  // Needs both a lease made with mcp_apps and a tool that names a page; otherwise the attachment
  // stays empty and the result is passed on without one.
  if (mcp_apps_) {
    if (auto uri = tool_app_resource_uri(tool->tool))
      attachment = McpAppAttachmentRequest{tool->name, tool->extension->key, std::move(*uri), tool->tool.meta};
  }
  const bool allow_mutation = !is_deferred_tool(*tool->extension);
  // This only creates the coroutine; nothing is sent until the result is awaited. The extension
  // receives its own name for the tool, so a call to "files__read" arrives as "read".
  call.result = call_extension_tool(std::move(context), tool->name, std::move(arguments), std::move(attachment),
                                    std::move(client), std::move(cancel), allow_mutation);
  co_return call;
}

boost::asio::awaitable<std::vector<mcp::Tool>> deferred_model_tools(const ExtensionLease& lease) {
  const auto index = co_await lease.list_tools();
  std::vector<mcp::Tool> out;
  for (const auto& e : index->entries)
    if (is_deferred_tool(*e.extension) && tool_visible_to_model(e.tool)) out.push_back(e.tool);
  co_return out;
}

boost::asio::awaitable<AgentResult<ExtensionLeasePtr>> lease_for_session(const OperationLeaseSource& source,
                                                                         const Session& session) {
  // Only the session id is compared. A change to the stored session is not noticed here and takes
  // effect when the lease is next renewed.
  if (auto held = source.slot->extension_lease(); held && held->session_id() == session.id) co_return held;
  auto made = co_await lease_for_operation(source, session);
  co_return made;
}

// Uses only the id of the session passed in; the lease is built from the record read back from the
// store.
boost::asio::awaitable<AgentResult<ExtensionLeasePtr>> lease_for_operation(const OperationLeaseSource& source,
                                                                           const Session& session) {
  ZELVO_CO_TRY(auto stored, co_await session::get_session(*source.store, session.id, false));
  auto renewed = co_await renew_session_lease(source, stored);
  co_return renewed;
}

boost::asio::awaitable<AgentResult<ExtensionLeasePtr>> renew_session_lease(const OperationLeaseSource& source,
                                                                           const Session& stored) {
  ZELVO_CO_TRY(auto lease, co_await source.manager->build_session_lease(stored));
  auto shared = std::make_shared<ExtensionLease>(std::move(lease));
  // Reached only after a successful build. Whoever still holds the earlier lease keeps it alive
  // through the shared pointer.
  source.slot->set_extension_lease(shared);
  co_return shared;
}

}  // namespace zelvo::agents
