/*
 * Fills in a session row that already exists with what the request's metadata, its recipe and the
 * configuration say. configure_new_session settles the recipe's parameters first, because the
 * provider, model and extensions are read from the rendered recipe. explicit_new_session_provider
 * and resolve_provider_and_model then pick the names, in that order. The results are collected in
 * one update, and the store is written only in the last two steps, the row and then the tags.
 */
#include "zelvo/acp/server/new_session/new_session_setup.hpp"

#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/dispatch/request_meta.hpp"
#include "zelvo/acp/server/new_session/extension_set.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/model_configuration.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/config/config_error.hpp"
#include "zelvo/config/providers_section.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/session/session_tags.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

// The metadata is read before the recipe is looked at, so a `provider` that meta_string rejects
// fails the call even where the recipe's choice would win. With "a" in the recipe and "b" in the
// metadata the result is "a", and "b" is never looked up in the registry.
std::expected<std::optional<std::string>, ErrorObject> explicit_new_session_provider(
    const providers::ProviderRegistry& registry, const std::optional<recipe::Settings>& recipe_settings,
    const std::optional<Json>& meta) {
  auto from_meta = meta_string(meta, "provider");
  if (!from_meta) return std::unexpected(std::move(from_meta.error()));
  std::optional<std::string> provider =
      recipe_settings && recipe_settings->zelvo_provider ? recipe_settings->zelvo_provider : std::move(*from_meta);
  if (provider) {
    // Only whether the registry knows the name counts here; the provider is made later.
    auto entry = providers::provider_registry_entry(registry, *provider);
    if (!entry) return std::unexpected(invalid_params(Json(std::move(entry.error()))));
  }
  // An empty optional is a success here: neither source named a provider, and
  // resolve_provider_and_model falls back to the configuration.
  return provider;
}

// Errors are plain text, so the caller adds the context and picks the error code. Provider and
// model are chosen independently: with no explicit provider, "p" active in the configuration and
// "m" in the recipe, the result is "p" with the settings of "m" on "p".
std::expected<ProviderAndModel, std::string> resolve_provider_and_model(
    const std::optional<std::string>& explicit_provider, const std::optional<recipe::Settings>& recipe_settings,
    const config::Config& config) {
  std::optional<std::string> provider = explicit_provider ? explicit_provider : config::get_active_provider(config);
  if (!provider) return std::unexpected(config::ConfigError::not_found("ZELVO_PROVIDER").message());
  std::string model;
  if (recipe_settings && recipe_settings->zelvo_model) {
    model = *recipe_settings->zelvo_model;
  } else {
    // Asked only when the recipe names no model, so a configuration without one does not stop a
    // recipe that brings its own.
    auto configured = agents::require_zelvo_model(config);
    if (!configured) return std::unexpected(std::move(configured.error()));
    model = std::move(*configured);
  }
  auto settings = zelvo_provider_types::model_config_for(*provider, model, config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Has to follow model_config_for, which builds the settings anew; a recipe without a temperature
  // leaves them as built.
  if (recipe_settings && recipe_settings->temperature) settings->temperature = recipe_settings->temperature;
  return ProviderAndModel{std::move(*provider), std::move(*settings)};
}

// The arguments are taken by value because the coroutine may be suspended while the client is
// asked for values. `agent` keeps the server alive for that time, and `services` and `config` are
// references reached through it.
boost::asio::awaitable<std::expected<void, ErrorObject>> configure_new_session(std::shared_ptr<AcpServer> agent,
                                                                             zelvo_jsonrpc::ConnectionContext client,
                                                                             session::Session session,
                                                                             zelvo_acp::NewSessionRequest request,
                                                                             NewSessionSettings settings) {
  auto& services = agent->services();
  const config::Config& config = services.provider_manager->config();

  // Read even without a recipe, and before the client is asked anything, so a malformed scope id
  // fails early.
  auto scope_id = meta_string(request.meta, "recipeParameterScopeId");
  if (!scope_id) co_return std::unexpected(std::move(scope_id.error()));
  std::optional<SettledRecipe> settled;
  if (settings.recipe) {
    auto values = co_await settle_recipe_parameters(agent, std::move(client), session.id, std::move(*settings.recipe),
                                                    std::move(*scope_id));
    if (!values) co_return std::unexpected(std::move(values.error()));
    settled = std::move(*values);
  }
  // Copied rather than moved out, like the extensions below, since the whole rendered recipe still
  // goes into the row update.
  const std::optional<recipe::Settings> recipe_settings = settled ? settled->recipe.settings : std::nullopt;
  std::optional<std::vector<config::ExtensionConfig>> recipe_extensions;
  if (settled) recipe_extensions = settled->recipe.extensions;

  auto provider = explicit_new_session_provider(services.provider_manager->registry(), recipe_settings, request.meta);
  if (!provider) co_return std::unexpected(std::move(provider.error()));
  auto resolved = resolve_provider_and_model(*provider, recipe_settings, config);
  if (!resolved) {
    // An unknown explicit name has already ended as invalid params above. What fails here, such as
    // no active provider in the configuration, is an internal error.
    co_return std::unexpected(
        internal_error(Json(with_context("Failed to resolve provider and model", resolved.error()))));
  }

  auto client_list = enabled_extensions_from_meta(request.meta);
  if (!client_list) co_return std::unexpected(std::move(client_list.error()));
  auto extension_data = init_session_extensions(agent->config().builtins, config, std::move(session.extension_data),
                                                request.mcp_servers, std::move(*client_list),
                                                std::move(recipe_extensions));
  if (!extension_data) co_return std::unexpected(std::move(extension_data.error()));

  // Each call takes the update and hands it back changed; the store sees nothing of it before
  // store_apply_session_update.
  auto update = session::new_session_update(services.store, session.id);
  update = session::session_update_model_config(std::move(update), std::move(resolved->model_config));
  update = session::session_update_provider_name(std::move(update), std::move(resolved->provider));
  update = session::session_update_extension_data(std::move(update), std::move(*extension_data));
  if (settled) {
    // With no values given, as when the client was not asked, the update leaves them out instead
    // of carrying an empty map.
    if (!settled->values.empty()) {
      update = session::session_update_user_recipe_values(std::move(update), std::move(settled->values));
    }
    update = session::session_update_recipe(std::move(update), std::move(settled->recipe));
  }
  if (settings.project_id) update = session::session_update_project_id(std::move(update), settings.project_id);
  if (settings.title) update = session::session_update_user_name(std::move(update), *settings.title);
  auto updated = co_await session::store_apply_session_update(*services.store, std::move(update));
  if (!updated) {
    co_return std::unexpected(internal_error(Json(with_context("Failed to update session", updated.error().display()))));
  }

  // A second write, separate from the row update: when it fails the row already holds its new
  // settings, and nothing here takes them back.
  auto tagged = co_await session::store_save_session_tags(*services.store, session.id, std::move(settings.tags));
  if (!tagged) {
    co_return std::unexpected(
        internal_error(Json(with_context("Failed to save session tags", tagged.error().display()))));
  }
  co_return std::expected<void, ErrorObject>{};
}

}  // namespace zelvo::acp
