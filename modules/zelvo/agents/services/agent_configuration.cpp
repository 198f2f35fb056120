/*
 * Settles which provider and model settings a session uses and stores them through
 * `persist_provider_config`. `configure_agent` resolves the provider name, gets the settings,
 * replaces a placeholder model name and then looks the provider up in the registry. If it is not
 * registered, the configured active provider takes its place. The returned bool is true when that
 * fallback was stored, and a stage that fails ends the work with an error.
 */
#include "zelvo/agents/services/agent_configuration.hpp"

#include <optional>
#include <string>
#include <utility>

#include "zelvo-common/log.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/model_configuration.hpp"
#include "zelvo/config/providers_section.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;

namespace {

AgentResult<pt::ModelConfig> failure(std::string text) { return std::unexpected(AgentError(std::move(text))); }

// The session's settings: the stored ones refreshed from the configuration, else the configured
// model for the provider.
AgentResult<pt::ModelConfig> session_settings(const session::Session& session, std::string_view provider,
                                              const config::Config& config) {
  // Stored settings win, and the configured model is not even read then, so a missing model is an
  // error only for a session without settings of its own.
  if (session.model_config) {
    auto refreshed = apply_cache_ttl_setting(*session.model_config, config);
    if (!refreshed) return failure("Could not configure agent: " + refreshed.error());
    return std::move(*refreshed);
  }
  auto model = config_zelvo_model(config);
  if (!model) return failure("Could not configure agent: missing model");
  auto built = pt::model_config_for(provider, *model, config);
  if (!built) return failure("Could not configure agent: invalid model " + built.error());
  return std::move(*built);
}

// "current" replaced by the provider kind's default model, unless the kind declares "current" as
// its default itself (the outside agents) or declares none.
AgentResult<pt::ModelConfig> resolve_placeholder(pt::ModelConfig settings, std::string_view provider,
                                                 const ProviderManager& providers) {
  // If the settings name "current" and the provider's default is "m1", the result is built anew
  // for "m1" and nothing of the old settings is carried over.
  if (settings.model_name != kCurrentModelPlaceholder) return settings;
  auto entry = providers::provider_registry_entry(providers.registry(), provider);
  // An unknown provider is no error here: the settings pass through unchanged, so that
  // `configure_agent` can get to its own registry check and the fallback.
  if (!entry) return settings;
  const auto& fallback = entry->metadata.default_model;
  if (fallback.empty() || fallback == kCurrentModelPlaceholder) return settings;
  auto rebuilt = pt::model_config_for(provider, fallback, providers.config());
  if (!rebuilt) return failure("Could not resolve default model: " + rebuilt.error());
  return std::move(*rebuilt);
}

}  // namespace

boost::asio::awaitable<ServiceResult<bool>> configure_agent(ProviderManager& providers,
                                                            const session::Session& session) {
  const auto& config = providers.config();
  auto provider = resolve_provider_name(session, config);
  if (!provider) co_return std::unexpected(AgentError(std::move(provider.error())));

  // These two steps run before the registry check, so a missing or invalid model stops the work
  // even if the provider would have been replaced afterwards.
  auto settings = session_settings(session, *provider, config);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  settings = resolve_placeholder(std::move(*settings), *provider, providers);
  if (!settings) co_return std::unexpected(std::move(settings.error()));

  if (providers::provider_registry_entry(providers.registry(), *provider)) {
    // A failure to store for a registered provider is returned as it is; the fallback is for
    // providers missing from the registry only.
    auto stored = co_await persist_provider_config(providers, session.id, *provider, std::move(*settings));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return false;
  }

  // The session's provider is gone from the registry: the program's configured provider takes
  // over, with the configured model (the session's own settings belong to the old provider).
  auto active = config::get_active_provider(config);
  // If the active provider is the one just found missing, falling back to it would meet the same
  // gap, so this ends like having no active provider.
  if (!active || *active == *provider) {
    co_return std::unexpected(AgentError("Could not create provider: provider '" + *provider + "' not found"));
  }
  zelvo_common::log_target("zelvo::agents::services")
      ->warn("Session provider '{}' unavailable, falling back to '{}'", *provider, *active);
  auto model = require_zelvo_model(config);
  if (!model) co_return std::unexpected(AgentError("Could not configure fallback provider: missing model"));
  // Built from the fallback's name and the configured model; `settings` is dropped here.
  auto fallback = pt::model_config_for(*active, *model, config);
  if (!fallback) {
    co_return std::unexpected(AgentError("Could not configure fallback provider: invalid model " + fallback.error()));
  }
  auto stored = co_await persist_provider_config(providers, session.id, *active, std::move(*fallback));
  if (!stored) {
    // Names both providers, since the session asked for one and the failure came from storing the
    // other.
    co_return std::unexpected(AgentError("Could not create provider '" + *provider + "' or fallback '" + *active +
                                         "': " + stored.error().message));
  }
  co_return true;
}

// Not a coroutine itself: it hands on the other overload's awaitable, which holds references, so
// the provider manager and the session must live until it has finished.
boost::asio::awaitable<ServiceResult<bool>> configure_agent(AgentServices& services, const session::Session& session) {
  return configure_agent(*services.provider_manager, session);
}

}  // namespace zelvo::agents
