/*
 * Switches a running session to another model or provider. The request is checked against the
 * current provider and the registry, turned into a full model configuration, installed in memory,
 * compared by context limit, and only then stored; the order keeps the stored record unchanged
 * until the earlier steps have passed. A request that cannot be met is explained on the console
 * and ends as a success, while a failure to read, resolve or store session data is returned as a
 * CliError.
 */
#include "zelvo-cli/session/model_switch.hpp"

#include <ostream>
#include <utility>

#include "zelvo-cli/session/output/banner.hpp"
#include "zelvo-cli/session/slash_commands.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-providers/provider_metadata.hpp"
#include "zelvo/agents/context_limit.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/providers/provider_registry.hpp"

namespace zelvo_cli {

namespace pt = zelvo_provider_types;
namespace agents = zelvo::agents;

// Builds the configuration from the provider, the model name and the settings, not by copying the
// current one, so values tied to the old model are not carried along by default.
std::expected<pt::ModelConfig, CliError> target_model_config(std::string_view provider, std::string_view model,
                                                             const pt::ModelConfig& current,
                                                             const zelvo::config::Config& config) {
  auto fresh = pt::new_model_config_with_temperature(provider, std::string(model), config);
  if (!fresh) return std::unexpected(CliError("Failed to create model configuration: " + fresh.error()));
  auto finished = pt::finalize_model_config(provider, std::move(*fresh), config);
  if (!finished) return std::unexpected(CliError("Failed to create model configuration: " + finished.error()));
  // Copied after finalizing, so the session's own temperature and toolshim settings win over
  // whatever the two steps above derived from the configuration.
  finished->temperature = current.temperature;
  finished->toolshim = current.toolshim;
  finished->toolshim_model = current.toolshim_model;
  return std::move(*finished);
}

// The reference parameters are used after suspension points, so the caller must keep the session,
// console, configuration and callback alive until the coroutine finishes. The two requested
// strings are taken by value and live in its frame.
boost::asio::awaitable<CliResult> switch_model(CliSession& session, std::optional<std::string> requested_provider,
                                               std::optional<std::string> requested_model,
                                               const output::Console& console, const zelvo::config::Config& config,
                                               const CompletionRefresh& refresh_completions) {
  auto& providers = *session.agent->provider_manager;
  auto current = co_await agents::ensure_session_provider(providers, session.session_id);
  if (!current) co_return std::unexpected(CliError(current.error().message));
  // Name and model are copied into strings now, because the comparisons and messages further down
  // still need the previous values after the new provider is installed.
  const std::string current_name = (*current)->name();
  auto current_config = co_await agents::session_model_config(providers, session.session_id);
  if (!current_config) co_return std::unexpected(CliError(current_config.error().message));
  const std::string current_model = current_config->model_name;

  // With neither argument the command only reports, before any of the checks that could refuse a
  // switch.
  if (!requested_provider && !requested_model) {
    output::print_mode_line(console, "Current session model: '" + current_model + "' (provider '" + current_name +
                                         "')\nTip: use '/model <name>' to switch model, or '/model --provider <name> "
                                         "[model]' to switch provider.");
    co_return CliResult{};
  }

  // Without a requested provider the current one is the target, so the registry and ACP checks
  // below apply to it as well.
  std::string provider_name = current_name;
  if (requested_provider) {
    provider_name = std::string(zelvo_common::trim_whitespace(*requested_provider));
    if (provider_name.empty()) {
      output::render_cli_error(console, "Provider name is required after '--provider'.");
      co_return CliResult{};
    }
  }

  // Looked up before the suffix test, so an unregistered name ending in "-acp" is reported as
  // unknown. The entry also supplies the model list used further down.
  auto entry = providers.registry().entry(provider_name);
  if (!entry) {
    output::render_cli_error(console,
                             "Unknown provider '" + provider_name + "'. Use tab-completion to see available providers.");
    co_return CliResult{};
  }
  if (provider_name.size() >= 4 && provider_name.ends_with("-acp")) {
    output::render_cli_error(console, "Session model switching is not supported for ACP providers in the CLI.");
    co_return CliResult{};
  }
  // Asks the provider now in use, so it bars a mere change of model too.
  if ((*current)->manages_own_context()) {
    output::render_cli_error(console, "Session model or provider switching is not supported for provider '" +
                                          current_name + "' because it manages its own conversation context.");
    co_return CliResult{};
  }
  // Blanks around the name are fine, a second word is not: " a " has one word and passes, "a b"
  // has two and is refused.
  if (requested_model && zelvo_common::split_whitespace(*requested_model).size() > 1) {
    output::render_cli_error(console, "Unexpected arguments after model name.");
    co_return CliResult{};
  }

  std::string target_model;
  // A missing model and a blank one both give an empty view and so the fallbacks below. Otherwise
  // the view points into requested_model, which outlives it.
  const std::string_view given = requested_model ? zelvo_common::trim_whitespace(*requested_model) : std::string_view();
  if (!given.empty()) {
    target_model = std::string(given);
  } else if (provider_name != current_name) {
    // A change of provider alone keeps the current model name when the new provider lists it, and
    // otherwise takes that provider's default. With current model "x" and a list of "y" and "z",
    // the default is used.
    const auto& metadata = entry->metadata;
    bool known = false;
    for (const auto& info : metadata.known_models)
      if (info.name == current_model) known = true;
    target_model = known ? current_model : metadata.default_model;
  } else {
    target_model = current_model;
  }

  auto target = target_model_config(provider_name, target_model, *current_config, config);
  if (!target) co_return std::unexpected(std::move(target.error()));

  // Read once, so both sides of the comparison below fall back to the same value when their
  // settings name no thinking effort.
  const auto default_effort = pt::configured_thinking_effort(config);
  auto effort_of = [&default_effort](const pt::ModelConfig& settings) {
    auto effort = pt::thinking_effort_from_config(settings);
    return effort ? effort : default_effort;
  };
  // Effort is compared as well because the target is built from the configuration as it is now:
  // naming the same model again still goes through when the configured effort differs from the
  // session's.
  if (provider_name == current_name && target->model_name == current_model &&
      effort_of(*target) == effort_of(*current_config)) {
    output::print_mode_line(console,
                            "Session already using model '" + current_model + "' for provider '" + current_name + "'");
    co_return CliResult{};
  }

  // Resolved before the install, so a failure here ends the command with the session's provider
  // untouched.
  auto current_limit = co_await agents::resolve_context_limit(**current, current_model, config);
  if (!current_limit) co_return std::unexpected(CliError(current_limit.error().message()));

  // The new provider is installed with the current settings only in memory: the stored record
  // changes once the whole switch has been checked.
  auto installed = co_await set_session_provider(*session.agent, session.session_id, provider_name, *target);
  if (!installed) {
    output::render_cli_error(console, "Cannot switch to provider '" + provider_name + "': " +
                                          installed.error().message +
                                          "\nSet credentials via `zelvo configure` or the appropriate environment "
                                          "variable.\nSession continues with current provider '" +
                                          current_name + "'.");
    co_return CliResult{};
  }
  if ((*installed)->manages_own_context()) {
    output::render_cli_error(console, "Session provider switching is not supported for '" + provider_name +
                                          "' because it manages its own conversation context.");
    co_return CliResult{};
  }

  auto new_limit = co_await agents::resolve_context_limit(**installed, target->model_name, config);
  if (!new_limit) co_return std::unexpected(CliError(new_limit.error().message()));
  // A smaller limit only warns and does not stop the switch: going from 200000 to 128000 tokens
  // prints both numbers, while an equal or larger limit prints nothing. The text goes to the error
  // stream, apart from regular output.
  if (*new_limit < *current_limit) {
    console.err << console.err_paint("Warning: '" + target->model_name + "' has a smaller context window (" +
                                         std::to_string(*new_limit) + " tokens) than the current session (" +
                                         std::to_string(*current_limit) + " tokens). You may need to use /compact.",
                                     output::kYellow)
                << '\n';
    console.err.flush();
  }

  // Taken from the finished configuration, not from the name asked for, so the closing message
  // reports what is stored.
  const std::string new_model = target->model_name;
  auto persisted = co_await agents::persist_provider_config(providers, session.session_id, provider_name, *target);
  if (!persisted) co_return std::unexpected(CliError(persisted.error().message));

  // The callback is optional and runs after the record is stored, so it works on the session as
  // switched.
  if (refresh_completions) {
    auto refreshed = co_await refresh_completions(session);
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  }

  // Names the provider once when only the model or its effort changed, and both pairs when the
  // provider did.
  if (provider_name == current_name) {
    output::print_mode_line(console, "Session model switched from '" + current_model + "' to '" + new_model +
                                         "' for provider '" + current_name + "'");
  } else {
    output::print_mode_line(console, "Session switched from provider '" + current_name + "' / model '" +
                                         current_model + "' to provider '" + provider_name + "' / model '" +
                                         new_model + "'");
  }
  co_return CliResult{};
}

}  // namespace zelvo_cli
