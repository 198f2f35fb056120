#include "zelvo/agents/extension_manager.hpp"

#include <utility>

#include "zelvo-common/try.hpp"
#include "zelvo/session/enabled_extensions.hpp"

namespace zelvo::agents {

boost::asio::awaitable<AgentResult<std::shared_ptr<zelvo_mcp::ExtensionClient>>> ExtensionManager::ensure_running(
    const config::ExtensionConfig& config) {
  const auto key = config.key();
  {
    std::lock_guard lock(mutex_);
    if (auto found = running_.find(key); found != running_.end() && found->second.config == config)
      co_return found->second.client;
  }
  // Started without the lock held; when two leases race, the one stored last is kept and both work.
  auto started = co_await starter_(config);
  if (!started) co_return std::unexpected(AgentError{"Failed to start extension " + config.name() + ": " + started.error()});
  std::lock_guard lock(mutex_);
  running_.insert_or_assign(key, Running{config, *started});
  co_return *started;
}

boost::asio::awaitable<AgentResult<ExtensionLease>> ExtensionManager::build_session_lease(const Session& session) {
  auto enabled = session::enabled_extensions_of(session);
  std::vector<std::shared_ptr<const ExtensionEntry>> extensions;
  extensions.reserve(enabled.size());
  for (auto& config : enabled) {
    ZELVO_CO_TRY(auto client, co_await ensure_running(config));
    auto tools = co_await zelvo_mcp::list_all_tools(*client, session.id, zelvo_common::CancellationToken{});
    if (!tools)
      co_return std::unexpected(
          AgentError{"Failed to list tools of extension " + config.name() + ": " + tools.error().display()});
    auto key = config.key();
    auto name = config.name();
    extensions.push_back(std::make_shared<const ExtensionEntry>(
        ExtensionEntry{std::move(key), std::move(name), std::move(config), std::move(client), std::move(*tools)}));
  }
  co_return ExtensionLease(session.id, std::nullopt, std::move(extensions));
}

}  // namespace zelvo::agents
