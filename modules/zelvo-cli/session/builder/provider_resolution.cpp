/*
 * Decides which provider, model and model settings a session uses. The provider is settled first,
 * because which model candidates count depends on it; the model follows, and then the settings are
 * either carried over from the stored session or built anew. Each choice takes the first source
 * that has a value. A failure is printed on the console at once and returned as an error, so the
 * caller gets either a full result or none.
 */
#include "zelvo-cli/session/builder/provider_resolution.hpp"

#include <cstdlib>
#include <utility>

#include "zelvo/agents/services/model_configuration.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/providers_section.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo_cli {

namespace pt = zelvo_provider_types;

namespace {

// Makes an empty text count as unset, so that the search goes on to the next source instead of
// stopping at "".
std::optional<std::string> present(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// An error while reading the model is dropped and counts as no model; the caller reports only when
// every source has failed.
std::optional<std::string> configured_model(const zelvo::config::Config& config) {
  auto model = zelvo::agents::require_zelvo_model(config);
  if (!model) return std::nullopt;
  return present(std::move(*model));
}

// Copied at once, since the pointer from getenv may stop being valid when the environment changes.
std::optional<std::string> environment_model() {
  const char* value = std::getenv("ZELVO_MODEL");
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Callers return this error as it is; the text has already been shown, so it must not be printed
// again.
CliError print_and_exit(const output::Console& console, std::string_view text) {
  output::render_cli_error(console, text);
  return process_exit(1);
}

std::expected<pt::ModelConfig, std::string> fresh_model_config(const std::string& provider, const std::string& model,
                                                              const zelvo::config::Config& config) {
  auto settings = pt::new_model_config_with_temperature(provider, model, config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return pt::finalize_model_config(provider, std::move(*settings), config);
}

boost::asio::awaitable<std::expected<ResolvedModel, CliError>> resolve_provider_and_model(
    const SessionBuilderConfig& setup, zelvo::session::SessionStore& store, const zelvo::config::Config& config,
    const zelvo::providers::ProviderRegistry& registry, const output::Console& console) {
  ResolvedModel out;
  std::optional<pt::ModelConfig> stored_settings;
  // A stored session that cannot be read is no error here: the stored values stay unset and the
  // other sources decide.
  if (setup.resume && setup.session_id) {
    auto stored = co_await zelvo::session::get_session(store, *setup.session_id, false);
    if (stored) {
      out.stored_provider = stored->provider_name;
      stored_settings = stored->model_config;
      if (stored_settings) out.stored_model = stored_settings->model_name;
    }
  }
  const auto active = present(zelvo::config::get_active_provider(config));
  // Points into `setup`, which must outlive the coroutine; null when there is no recipe or it has
  // no settings.
  const zelvo::recipe::Settings* recipe_settings =
      setup.recipe && setup.recipe->settings ? &*setup.recipe->settings : nullptr;

  // The provider: the command line, the stored session, the recipe, the configuration.
  std::optional<std::string> provider = setup.provider;
  if (!provider) provider = out.stored_provider;
  if (!provider && recipe_settings) provider = recipe_settings->zelvo_provider;
  if (!provider) provider = active;
  if (!provider) co_return std::unexpected(print_and_exit(console, "No provider configured. Run 'zelvo configure' first."));
  out.provider = *provider;
  // Also true when the command line names the provider the session already had. With another
  // provider it is false, and the stored model is not carried over.
  const bool stored_matches = out.stored_provider && *out.stored_provider == out.provider;

  // The candidates that only count when the command line names the provider.
  std::optional<std::string> recipe_model, env_model, config_model, entry_model, registry_default;
  if (setup.provider) {
    // A recipe model belongs to the recipe's provider: if the recipe names "a" and the command
    // line "b", it is ignored. A recipe without a provider lends its model to any.
    if (recipe_settings && (!recipe_settings->zelvo_provider || *recipe_settings->zelvo_provider == out.provider))
      recipe_model = recipe_settings->zelvo_model;
    // The environment's and the configuration's model are meant for the active provider, so they
    // are left out when the command line picks another.
    if (active && *active == out.provider) {
      env_model = environment_model();
      config_model = configured_model(config);
    }
    if (auto entry = zelvo::config::read_providers_config(config, out.provider); entry && !entry->model.empty())
      entry_model = entry->model;
    // The registry is the last resort, and an unknown provider is reported only when it has to be
    // asked.
    if (!setup.model && !recipe_model && !env_model && !config_model && !entry_model) {
      auto entry = registry.entry(out.provider);
      if (!entry) co_return std::unexpected(print_and_exit(console, "Unknown provider: " + out.provider));
      if (!entry->metadata.default_model.empty()) registry_default = entry->metadata.default_model;
    }
  }

  std::optional<std::string> model = setup.model;
  // On resume the environment outranks the stored model: with m1 stored and ZELVO_MODEL set to m2
  // the session goes on with m2, provided the command line names the active provider. For a new
  // session it comes after the recipe.
  if (!model && setup.resume) model = env_model;
  if (!model && stored_matches && stored_settings) model = stored_settings->model_name;
  if (!model) model = recipe_model;
  if (!model) model = env_model;
  if (!model) model = config_model;
  if (!model) model = entry_model;
  if (!model) model = registry_default;
  // Without a provider on the command line the candidates above were never filled, so the recipe
  // and the configuration are asked here, after the stored model.
  if (!setup.provider) {
    if (!model && recipe_settings) model = recipe_settings->zelvo_model;
    if (!model) model = configured_model(config);
  }
  if (!model) co_return std::unexpected(print_and_exit(console, "No model configured. Run 'zelvo configure' first."));
  out.model = *model;

  // Stored settings fit only the same provider and model. A session stored with m1 but resumed
  // with m2 gets fresh settings.
  if (setup.resume && stored_matches && stored_settings && stored_settings->model_name == out.model) {
    pt::ModelConfig settings = *stored_settings;
    pt::reasoning_effort_from_model(settings);
    auto refreshed = zelvo::agents::apply_cache_ttl_setting(std::move(settings), config);
    if (!refreshed)
      co_return std::unexpected(print_and_exit(console, "Invalid cache TTL configuration: " + refreshed.error()));
    out.model_config = std::move(*refreshed);
  } else {
    auto settings = fresh_model_config(out.provider, out.model, config);
    if (!settings)
      co_return std::unexpected(print_and_exit(console, "Failed to create model configuration: " + settings.error()));
    out.model_config = std::move(*settings);
  }
  // Comes after both branches, so the recipe's temperature replaces a stored one as well as a
  // fresh one.
  if (recipe_settings && recipe_settings->temperature) out.model_config.temperature = recipe_settings->temperature;
  // Has to stay last: the cache setting applied to resumed settings above would otherwise replace
  // the short one.
  if (!setup.interactive) out.model_config = pt::with_short_cache_ttl(std::move(out.model_config));
  co_return out;
}

}  // namespace zelvo_cli
