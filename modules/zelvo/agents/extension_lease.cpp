#include "zelvo/agents/extension_lease.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "zelvo-common/try.hpp"
#include "zelvo/agents/extension_manager.hpp"
#include "zelvo/agents/state_machine/tool_confirmation.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo::agents {

using Json = nlohmann::ordered_json;

namespace {

// Notifications of one call that may wait unread before later ones are dropped.
constexpr std::size_t kCallNotificationCapacity = 32;

// Starts the extension's call; the entry and the context stay alive as long as the call. A
// server's own error passes unchanged, any other failure becomes -32603 with its text.
boost::asio::awaitable<CallToolOutcome> call_extension(std::shared_ptr<const ExtensionEntry> extension,
                                                       std::string name, std::optional<Json> arguments,
                                                       zelvo_mcp::ToolCallContext context,
                                                       zelvo_common::CancellationToken cancel) {
  auto result = co_await extension->client->call_tool(context, std::move(name), std::move(arguments), std::move(cancel));
  if (!result) co_return std::unexpected(zelvo_mcp::tool_call_error(result.error()));
  co_return std::move(*result);
}

}  // namespace

bool tool_visible_to_model(const mcp::Tool& tool) {
  if (!tool.meta || !tool.meta->is_object()) return true;
  const auto ui = tool.meta->find("ui");
  if (ui == tool.meta->end() || !ui->is_object()) return true;
  const auto visibility = ui->find("visibility");
  if (visibility == ui->end()) return true;
  if (!visibility->is_array()) return false;
  for (const auto& v : *visibility)
    if (v.is_string() && v.get_ref<const std::string&>() == "model") return true;
  return false;
}

bool platform_tools_offered_directly(std::string_view extension_name) {
  const auto info = config::PlatformExtensionRegistry::global().find(config::name_to_key(extension_name));
  return info && info->tools_offered_directly;
}

std::string prefixed_tool_name(std::string_view extension_key, std::string_view tool_name) {
  std::string name;
  name.reserve(extension_key.size() + 2 + tool_name.size());
  return name.append(extension_key).append("__").append(tool_name);
}

ExtensionLease::ExtensionLease(std::string session_id, std::optional<std::filesystem::path> working_dir,
                               std::vector<std::shared_ptr<const ExtensionEntry>> extensions)
    : session_id_(std::move(session_id)), working_dir_(std::move(working_dir)), extensions_(std::move(extensions)) {
  for (const auto& extension : extensions_) {
    for (const auto& tool : extension->tools) {
      auto name = prefixed_tool_name(extension->key, tool.name);
      if (tool_index_.contains(name)) continue;
      tool_index_.emplace(name, tools_.size());
      LeaseTool entry{extension, tool, tool.name};
      entry.tool.name = std::move(name);
      tools_.push_back(std::move(entry));
    }
  }
}

std::vector<mcp::Tool> ExtensionLease::tool_entries(std::string_view excluded) const {
  const auto excluded_key = config::name_to_key(excluded);
  std::vector<mcp::Tool> out;
  out.reserve(tools_.size());
  for (const auto& t : tools_)
    if (t.extension->key != excluded_key) out.push_back(t.tool);
  return out;
}

const LeaseTool* ExtensionLease::find_tool(std::string_view prefixed_name) const {
  const auto found = tool_index_.find(prefixed_name);
  return found == tool_index_.end() ? nullptr : &tools_[found->second];
}

bool ExtensionLease::has_extension(std::string_view name) const {
  const auto key = config::name_to_key(name);
  for (const auto& e : extensions_)
    if (e->key == key) return true;
  return false;
}

boost::asio::awaitable<zelvo_mcp::McpResult<ToolCallHandle>> ExtensionLease::dispatch_tool_call(
    const ToolDispatchContext& context, const Session& session, std::string request_id,
    mcp::CallToolRequestParams call, std::optional<Json> metadata, zelvo_common::CancellationToken cancel,
    tracing::SpanPtr span) const {
  const ToolHookSession hook_session{session.id, session.working_dir};
  auto denial = co_await run_tool_hooks(context.hooks, hook_session, call.name, request_id, call.arguments, span);
  if (denial) co_return std::unexpected(std::move(*denial));
  co_await run_before_tool_hooks(context.hooks, hook_session, call.name, call.arguments);

  const auto* tool = find_tool(call.name);
  if (!tool) co_return std::unexpected(zelvo_mcp::make_error(zelvo_mcp::kToolNotFound, "Tool not found: " + call.name));

  auto executor = co_await boost::asio::this_coro::executor;
  auto [notify_tx, notify_rx] = zelvo_common::make_bounded_channel<ServerNotification>(executor, kCallNotificationCapacity);
  auto [message_tx, message_rx] = zelvo_common::make_unbounded_channel<zelvo_provider_types::Message>(executor);
  zelvo_mcp::ToolCallContext call_context;
  call_context.session_id = session.id;
  call_context.working_dir = session.working_dir;
  call_context.tool_call_request_id = request_id;
  call_context.notifier = std::move(notify_tx);
  call_context.messages = std::move(message_tx);

  ToolCallCompletion completion{request_id,         std::move(metadata), context.pending_output, context.hooks,
                                hook_session,       call.name,           call.arguments,         std::move(span)};
  auto started = call_extension(tool->extension, tool->extension_tool, call.arguments, std::move(call_context),
                                std::move(cancel));
  co_return ToolCallHandle{complete_tool_call(std::move(started), std::move(completion)), std::move(notify_rx),
                           std::move(message_rx)};
}

bool is_deferred_tool(const config::ExtensionConfig& config) {
  return config.is<config::ExtensionConfig::Platform>() &&
         config::PlatformExtensionRegistry::global().contains(config.key());
}

std::vector<mcp::Tool> deferred_model_tools(const ExtensionLease& lease) {
  std::vector<mcp::Tool> out;
  for (const auto& t : lease.list_tools())
    if (!is_deferred_tool(t.extension->config) && tool_visible_to_model(t.tool)) out.push_back(t.tool);
  return out;
}

boost::asio::awaitable<AgentResult<ExtensionLeasePtr>> lease_for_session(const OperationLeaseSource& source,
                                                                         const Session& session) {
  if (auto held = source.slot->extension_lease(); held && held->session_id() == session.id) co_return held;
  co_return co_await lease_for_operation(source, session);
}

boost::asio::awaitable<AgentResult<ExtensionLeasePtr>> lease_for_operation(const OperationLeaseSource& source,
                                                                           const Session& session) {
  ZELVO_CO_TRY(auto stored, co_await session::get_session(*source.store, session.id, false));
  co_return co_await renew_session_lease(source, stored);
}

boost::asio::awaitable<AgentResult<ExtensionLeasePtr>> renew_session_lease(const OperationLeaseSource& source,
                                                                           const Session& stored) {
  ZELVO_CO_TRY(auto lease, co_await source.manager->build_session_lease(stored));
  auto shared = std::make_shared<ExtensionLease>(std::move(lease));
  source.slot->set_extension_lease(shared);
  co_return shared;
}

}  // namespace zelvo::agents
