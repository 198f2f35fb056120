/*
 * Builds the provider, mode, model and thinking-effort options a client can show for a session,
 * and carries out a change to one of them. The build functions turn registry, inventory and
 * configuration data into choice lists, which build_config_option_list assembles; one coroutine
 * does this from a session record at hand, another for an update notification from the live
 * provider. Changes enter through set_session_config_option, which picks one handler by option id.
 * The provider and model handlers validate the new settings before they persist them through the
 * provider manager.
 */
#include "zelvo/acp/server/config_options.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/inventory_refresh.hpp"
#include "zelvo/acp/server/provider_updates.hpp"
#include "zelvo/acp/server/provider_settings.hpp"
#include "zelvo/acp/server/session_agents.hpp"
#include "zelvo/acp/server/session_mode.hpp"
#include "zelvo/acp/server/thinking_effort.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/model_configuration.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/providers/inventory/inventory_planning.hpp"
#include "zelvo/providers/provider_registry.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;
namespace pt = zelvo_provider_types;

struct ModeRow {
  config::ZelvoMode mode;
  std::string_view description;
};

// The row order is the order in which clients receive the modes. The array size is fixed at 4, so
// a new mode needs both a row and a larger size.
constexpr std::array<ModeRow, 4> kModes = {{
    {config::ZelvoMode::Auto, "Automatically approve tool calls"},
    {config::ZelvoMode::Approve, "Ask before every tool call"},
    {config::ZelvoMode::SmartApprove, "Ask only for sensitive tool calls"},
    {config::ZelvoMode::Chat, "Chat only, no tool calls"},
}};

constexpr std::string_view kEffortDescription = "Controls reasoning effort for models that support extended thinking.";

// set_session_config_option relies on this check: its last branch takes whatever is not provider,
// model or mode as thinking effort. An id added here needs a branch there as well.
bool is_config_option(std::string_view id) {
  return id == config_option::kMode || id == config_option::kModel || id == config_option::kProvider ||
         id == config_option::kThinkingEffort;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The lower-cased runs of ASCII letters and digits of a name.
std::vector<std::string> name_runs(std::string_view name) {
  std::vector<std::string> runs;
  std::string run;
  for (char c : ascii_lower(name)) {
    // Everything that is not a letter or digit separates runs and is dropped, so "GLM-5.3-Air"
    // becomes "glm", "5", "3", "air". Letters and digits together stay one run, as in "k3".
    if (std::isalnum(static_cast<unsigned char>(c))) {
      run += c;
    } else if (!run.empty()) {
      runs.push_back(std::move(run));
      // A moved-from string has an unspecified value, so it is cleared before the next run is
      // collected.
      run.clear();
    }
  }
  // A name that ends in a letter or digit has no separator to close its last run.
  if (!run.empty()) runs.push_back(std::move(run));
  return runs;
}

// True when the wanted runs stand next to each other, in order, at any position of the name. Whole
// runs are compared, so the wanted text must be lower case and a longer run such as "glm4" does
// not match "glm".
bool has_runs(std::string_view name, std::span<const std::string_view> wanted) {
  auto runs = name_runs(name);
  if (runs.size() < wanted.size()) return false;
  for (std::size_t i = 0; i + wanted.size() <= runs.size(); ++i) {
    if (std::equal(wanted.begin(), wanted.end(), runs.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  }
  return false;
}

std::vector<ConfigChoice> same_named(std::span<const std::string_view> values) {
  std::vector<ConfigChoice> choices;
  for (auto v : values) choices.push_back({std::string(v), std::string(v)});
  return choices;
}

// Without a category the field stays unset, as for the provider option. The current value is not
// checked against the options here; the callers see to it that the two fit.
zelvo_acp::SessionConfigOption select_option(std::string_view id, std::string_view name,
                                             std::optional<std::string> description,
                                             std::optional<std::string_view> category, std::string current,
                                             std::vector<zelvo_acp::SessionConfigSelectOption> options) {
  zelvo_acp::SessionConfigOption option;
  option.id = std::string(id);
  option.name = std::string(name);
  option.description = std::move(description);
  if (category) option.category = std::string(*category);
  option.kind = zelvo_acp::SessionConfigSelect{std::move(current), std::move(options)};
  return option;
}

std::vector<zelvo_acp::SessionConfigSelectOption> select_options(const std::vector<ConfigChoice>& choices) {
  std::vector<zelvo_acp::SessionConfigSelectOption> options;
  for (const auto& c : choices) options.push_back({c.value, c.name, std::nullopt, std::nullopt});
  return options;
}

const config::Config& services_config(const AcpServer& server) { return server.services().provider_manager->config(); }

ErrorObject internal_with(std::string_view context, std::string_view cause) {
  return internal_error(Json(with_context(context, cause)));
}

}  // namespace

// --- building the options ------------------------------------------------------------------------

zelvo_acp::SessionModeState build_mode_state(config::ZelvoMode mode) {
  zelvo_acp::SessionModeState state;
  state.current_mode_id = std::string(config::serialize_zelvo_mode(mode));
  for (const auto& row : kModes) {
    // The serialized mode serves as both id and display name, so it also equals current_mode_id
    // for the active mode.
    std::string id(config::serialize_zelvo_mode(row.mode));
    state.available_modes.push_back({id, id, std::string(row.description), std::nullopt});
  }
  return state;
}

// Sorted by value, with the default entry in front. With "b" and "a" registered and "z" current,
// the list is default, "a", "b", "z".
std::vector<ConfigChoice> build_provider_choices(const providers::ProviderRegistry& registry,
                                                 const std::optional<std::string>& current) {
  std::vector<ConfigChoice> choices;
  for (auto& [metadata, type] : registry.list_metadata()) choices.push_back({metadata.name, metadata.display_name});
  auto by_value = [](const ConfigChoice& a, const ConfigChoice& b) { return a.value < b.value; };
  std::ranges::sort(choices, by_value);
  // A session may name a provider that the registry does not list; it is added under its bare name
  // so that the current value is among the choices. The default marker is left out of this because
  // it is inserted below in any case.
  if (current && *current != kDefaultProviderChoice &&
      std::ranges::none_of(choices, [&](const ConfigChoice& c) { return c.value == *current; })) {
    choices.push_back({*current, *current});
    std::ranges::sort(choices, by_value);
  }
  // Inserted after the sorting, which would otherwise move it to its alphabetical place.
  choices.insert(choices.begin(), ConfigChoice{std::string(kDefaultProviderChoice), "Zelvo (Default)"});
  return choices;
}

// Keeps the inventory's order and puts an unlisted current model first: current "m3" with models
// "m1" and "m2" gives "m3", "m1", "m2". An empty inventory leaves the current model as the only
// choice.
ModelChoices build_model_choices(std::string current, std::span<const pt::InventoryModel> models) {
  ModelChoices result;
  for (const auto& m : models) result.choices.push_back({m.model_id, m.name});
  if (std::ranges::none_of(result.choices, [&](const ConfigChoice& c) { return c.value == current; })) {
    result.choices.insert(result.choices.begin(), ConfigChoice{current, current});
  }
  // Moved only now, because the search and the inserted choice above still read it.
  result.current = std::move(current);
  return result;
}

// "glm-5.3" and "vendor/GLM-5.3-air" match. "glm-4.5.3" does not, because "4" stands between the
// wanted runs, nor does "glm-53", whose digits form one run.
bool is_glm_5_3_model(std::string_view model_name) {
  static constexpr std::array<std::string_view, 3> kRuns = {"glm", "5", "3"};
  return has_runs(model_name, kRuns);
}

// Here the version is part of a letter-digit run: "Kimi-K3" matches, while "kimi-k2" and "kimi-3"
// do not.
bool is_kimi_k3_model(std::string_view model_name) {
  static constexpr std::array<std::string_view, 2> kRuns = {"kimi", "k3"};
  return has_runs(model_name, kRuns);
}

// Answers the choice in the provider's own spelling, not the caller's, so the result can be used
// as the select's current value. With choices "Low" and "XHigh", the effort "max" finds no direct
// match and yields "XHigh".
std::optional<std::string> match_effort_choice(std::span<const std::string> choices, std::string_view effort) {
  auto find = [&](std::string_view wanted) -> std::optional<std::string> {
    const std::string lower = ascii_lower(wanted);
    for (const auto& c : choices) {
      if (ascii_lower(c) == lower) return c;
    }
    return std::nullopt;
  };
  if (auto found = find(effort)) return found;
  const std::string lower = ascii_lower(effort);
  // Aliases are tried only after a direct match fails, and just one step deep. "xhigh" and "max"
  // stand in for each other, but "default" does not lead back to "off".
  if (lower == "xhigh") return find("max");
  if (lower == "max") return find("xhigh");
  if (lower == "off") return find("default");
  return std::nullopt;
}

// When the provider reports an effort state, its values are the choices; otherwise they follow
// from the model. A setting that a list does not offer is mapped to an entry or passed over for
// the next source.
ModelChoices build_thinking_effort_choices(const pt::ModelConfig& model,
                                           const std::optional<pt::ThinkingEffortState>& effort_state,
                                           const config::Config& config) {
  static constexpr std::array<std::string_view, 1> kOffOnly = {"off"};
  if (effort_state) {
    const auto& values = effort_state->values;
    // Returning here for an empty list is also what makes values.front() below valid.
    if (values.empty()) return {"off", same_named(kOffOnly)};
    std::vector<ConfigChoice> choices;
    for (const auto& v : values) choices.push_back({v, v});
    std::optional<std::string> current;
    // The session's own request parameter goes before the configured effort. With values "low" and
    // "high", a parameter "medium" matches nothing, a configured Max fails as "max" and as
    // "xhigh", and the provider's current value is taken, or "low" when it has none.
    if (auto asked = pt::request_param_get(model, "thinking_effort")) current = match_effort_choice(values, *asked);
    if (!current) {
      if (auto configured = pt::configured_thinking_effort(config)) {
        current = match_effort_choice(values, pt::thinking_effort_text(*configured));
      }
    }
    if (!current) current = effort_state->current;
    if (!current) current = values.front();
    return {std::move(*current), std::move(choices)};
  }

  if (!pt::model_supports_thinking(model)) return {"off", same_named(kOffOnly)};
  // The model settings go before the global configuration, which counts only when they carry no
  // effort.
  auto effort = pt::thinking_effort_from_config(model);
  if (!effort) effort = pt::configured_thinking_effort(config);
  // These models are offered three levels, so the five-level setting is folded onto them: Off
  // shows as "low" and Medium as "high". With no setting at all the current value is "max",
  // whereas the general list below falls back to "off".
  if (is_glm_5_3_model(model.model_name) || is_kimi_k3_model(model.model_name)) {
    static constexpr std::array<std::string_view, 3> kThree = {"low", "high", "max"};
    std::string_view current = "max";
    if (effort) {
      switch (*effort) {
        case pt::ThinkingEffort::Off:
        case pt::ThinkingEffort::Low: current = "low"; break;
        case pt::ThinkingEffort::Medium:
        case pt::ThinkingEffort::High: current = "high"; break;
        case pt::ThinkingEffort::Max: current = "max"; break;
      }
    }
    return {std::string(current), same_named(kThree)};
  }
  static constexpr std::array<std::string_view, 5> kAll = {"off", "low", "medium", "high", "max"};
  return {effort ? std::string(pt::thinking_effort_text(*effort)) : std::string("off"), same_named(kAll)};
}

// The options go out in the order provider, mode, model, thinking effort. modes and models must
// already contain their current values among their choices, as build_mode_state and
// build_model_choices arrange.
std::vector<zelvo_acp::SessionConfigOption> build_config_option_list(
    const zelvo_acp::SessionModeState& modes, const ModelChoices& models, const pt::ModelConfig& model,
    std::string current_provider, const std::vector<ConfigChoice>& provider_choices,
    const std::optional<pt::ThinkingEffortState>& effort_state, const config::Config& config) {
  std::vector<zelvo_acp::SessionConfigOption> options;
  options.push_back(select_option(config_option::kProvider, "Provider", std::nullopt, std::nullopt,
                                  std::move(current_provider), select_options(provider_choices)));
  std::vector<zelvo_acp::SessionConfigSelectOption> mode_choices;
  // Built by hand rather than with select_options, which would drop the mode descriptions.
  for (const auto& m : modes.available_modes) mode_choices.push_back({m.id, m.name, m.description, std::nullopt});
  options.push_back(select_option(config_option::kMode, "Mode", std::nullopt, zelvo_acp::config_category::kMode,
                                  modes.current_mode_id, std::move(mode_choices)));
  options.push_back(select_option(config_option::kModel, "Model", std::nullopt, zelvo_acp::config_category::kModel,
                                  models.current, select_options(models.choices)));
  auto efforts = build_thinking_effort_choices(model, effort_state, config);
  options.push_back(select_option(config_option::kThinkingEffort, "Thinking effort", std::string(kEffortDescription),
                                  zelvo_acp::config_category::kThoughtLevel, std::move(efforts.current),
                                  select_options(efforts.choices)));
  return options;
}

// A provider that cannot be set up is treated like one that reports no state, so
// build_thinking_effort_choices then goes by the model. The session is held by reference across
// the await and must outlive it.
boost::asio::awaitable<std::optional<pt::ThinkingEffortState>> session_thinking_effort_state(
    agents::AgentServices& services, const session::Session& session) {
  auto provider = co_await agents::ensure_session_provider(*services.provider_manager, session.id);
  if (!provider) co_return std::nullopt;
  co_return (*provider)->thinking_effort_state();
}

// A session without provider or model settings, a missing inventory or a missing entry is no
// error: the caller still gets the modes, with config_options left as constructed. The session is
// taken by reference, so the caller keeps it alive until the awaitable finishes.
boost::asio::awaitable<AcpResult<SessionOptions>> build_session_config_options(
    std::shared_ptr<AcpServer> server, const session::Session& session,
    std::optional<pt::ThinkingEffortState> thinking_effort) {
  SessionOptions result;
  result.modes = build_mode_state(session.zelvo_mode);
  if (!session.provider_name || !session.model_config) co_return result;
  auto inventory = server_inventory(*server);
  if (!inventory) co_return result;
  const auto& providers = *server->services().provider_manager;
  auto entry = co_await providers::inventory_get_entry(*inventory, providers.registry_handle(), *session.provider_name);
  if (!entry) co_return result;

  auto models = build_model_choices(session.model_config->model_name, entry->models);
  auto provider_choices = build_provider_choices(providers.registry(), session.provider_name);
  result.config_options = build_config_option_list(result.modes, models, *session.model_config, *session.provider_name,
                                                   provider_choices, thinking_effort, providers.config());
  co_return result;
}

// Unlike build_session_config_options, this works from the live provider and its resolved model,
// so the session's agent is obtained first, and a failing step is reported as an error instead of
// a shorter answer.
boost::asio::awaitable<AcpResult<zelvo_acp::SessionNotification>> build_config_options_update(
    std::shared_ptr<AcpServer> server, std::string session_id) {
  using Result = AcpResult<zelvo_acp::SessionNotification>;
  auto& services = server->services();
  auto& manager = *services.provider_manager;
  auto session = co_await session::get_session(*services.store, session_id, false);
  if (!session) co_return Result(std::unexpect, internal_error(Json(session.error().display())));

  auto attached = co_await get_session_agent(server, session_id);
  if (!attached) co_return Result(std::unexpect, std::move(attached.error()));

  auto provider = co_await agents::ensure_session_provider(manager, session_id);
  if (!provider) co_return Result(std::unexpect, internal_with("Failed to get provider", provider.error().message));
  const std::string provider_name = (*provider)->name();

  auto model = co_await agents::session_model_config(manager, session_id);
  if (!model) co_return Result(std::unexpect, internal_with("Failed to resolve model config", model.error().message));

  // Read again because the awaits above may take a while; the mode sent is the one stored after
  // agent, provider and model were resolved.
  auto reread = co_await session::get_session(*services.store, session_id, false);
  if (!reread) co_return Result(std::unexpect, internal_with("Failed to read zelvo mode", reread.error().display()));

  std::vector<pt::InventoryModel> inventory_models;
  // Without an inventory the update is still built, and its model list then holds just the current
  // model.
  if (auto inventory = server_inventory(*server)) {
    auto entry = co_await providers::inventory_entry_view(*inventory, manager.registry_handle(), provider_name);
    if (!entry) co_return Result(std::unexpect, internal_error(Json(entry.error().display())));
    // A provider the registry no longer knows has no entry, and so no models beside its current one.
    if (*entry) inventory_models = std::move((*entry)->models);
  }

  auto models = build_model_choices(model->model_name, inventory_models);
  auto modes = build_mode_state(reread->zelvo_mode);
  auto provider_choices = build_provider_choices(manager.registry(), provider_name);
  auto effort_state = (*provider)->thinking_effort_state();
  // A session stored without a provider name shows the default entry as current, while the model
  // and effort choices are still those of the provider in use.
  std::string current_provider = session->provider_name.value_or(std::string(kDefaultProviderChoice));
  auto options = build_config_option_list(modes, models, *model, std::move(current_provider), provider_choices,
                                          effort_state, manager.config());

  zelvo_acp::ConfigOptionUpdate update{std::move(options), std::nullopt};
  // session_id is given away only here, after its last use in the calls above.
  co_return zelvo_acp::SessionNotification{std::move(session_id), zelvo_acp::SessionUpdate(std::move(update)),
                                           std::nullopt};
}

// --- changing one ----------------------------------------------------------------------------------

boost::asio::awaitable<AcpResult<void>> change_session_provider(std::shared_ptr<AcpServer> server,
                                                                std::string session_id, std::string value) {
  auto& manager = *server->services().provider_manager;
  // Credentials are read again from the secret store for the new provider. The manager holds the
  // store read-only, but it is the same store the new provider is built from.
  const_cast<config::Config&>(manager.config()).invalidate_secrets_cache();

  auto attached = co_await get_session_agent(server, session_id);
  if (!attached) co_return std::unexpected(std::move(attached.error()));

  auto provider = co_await agents::ensure_session_provider(manager, session_id);
  if (!provider) co_return std::unexpected(internal_with("Failed to get provider", provider.error().message));
  const std::string current_name = (*provider)->name();

  auto settings = co_await agents::session_model_config(manager, session_id);
  if (!settings) co_return std::unexpected(internal_with("Failed to resolve model config", settings.error().message));
  const std::string current_model = settings->model_name;

  const config::Config& config = manager.config();
  // The default marker is resolved to the configured provider's name, and that name is what gets
  // persisted. Configuring another default later does not alter what this session has stored.
  const bool default_choice = value == kDefaultProviderChoice;
  std::string chosen = value;
  if (default_choice) {
    auto active = require_active_provider(config);
    if (!active) {
      co_return std::unexpected(internal_with("Failed to resolve default provider from config", active.error().message()));
    }
    chosen = std::move(*active);
  }
  // Compared after resolving, by name. Picking the provider already in use counts as unchanged and
  // keeps the model below, unless it was picked through the default entry.
  const bool changed = chosen != current_name;

  std::string model_name;
  // The default entry takes the configured model, even when the provider stays the same. Another
  // provider brings its own default model, since the current model's name belongs to the old one.
  // The same provider keeps the current model.
  if (default_choice) {
    auto configured = agents::require_zelvo_model(config);
    if (!configured) {
      co_return std::unexpected(internal_with("Failed to resolve default model from config", configured.error()));
    }
    model_name = std::move(*configured);
  } else if (changed) {
    // A provider the registry lacks gets "current", which the agent's setup replaces by the
    // provider's default model.
    auto entry = manager.registry().entry(chosen);
    model_name = entry ? entry->metadata.default_model : std::string("current");
  } else {
    model_name = current_model;
  }

  // Settings are checked before anything is removed or stored, so a rejected selection leaves the
  // session's provider and stored configuration as they were.
  auto selected = model_config_for_selection(chosen, std::move(model_name), *settings, std::nullopt, config);
  if (!selected) co_return std::unexpected(invalid_params(Json(with_context("Invalid model config", selected.error()))));

  // The old provider is dropped before the new configuration is persisted, so that it is not found
  // again for this session under the new settings.
  manager.remove(session_id);
  auto persisted = co_await agents::persist_provider_config(manager, session_id, chosen, std::move(*selected));
  if (!persisted) co_return std::unexpected(internal_with("Failed to switch provider", persisted.error().message));

  // Started last, when the new provider's configuration is in place; the failing paths above
  // return before it.
  co_await start_provider_update_forwarding(server, session_id);
  co_return AcpResult<void>{};
}

// The provider stays the same, so the manager's entry is not removed and update forwarding is not
// started again, as change_session_provider does. The new model's settings are derived from the
// current ones and checked before they are persisted.
boost::asio::awaitable<AcpResult<void>> change_session_model(std::shared_ptr<AcpServer> server, std::string session_id,
                                                             std::string model) {
  auto& manager = *server->services().provider_manager;
  auto attached = co_await get_session_agent(server, session_id);
  if (!attached) co_return std::unexpected(std::move(attached.error()));

  auto provider = co_await agents::ensure_session_provider(manager, session_id);
  if (!provider) co_return std::unexpected(internal_with("Failed to get provider", provider.error().message));
  std::string provider_name = (*provider)->name();

  auto settings = co_await agents::session_model_config(manager, session_id);
  if (!settings) co_return std::unexpected(internal_with("Failed to resolve model config", settings.error().message));

  auto selected = model_config_for_selection(provider_name, std::move(model), *settings, std::nullopt, manager.config());
  if (!selected) co_return std::unexpected(invalid_params(Json(with_context("Invalid model config", selected.error()))));

  auto persisted = co_await agents::persist_provider_config(manager, std::move(session_id), std::move(provider_name),
                                                            std::move(*selected));
  if (!persisted) co_return std::unexpected(internal_with("Failed to switch provider", persisted.error().message));
  co_return AcpResult<void>{};
}

// Checks the value's kind and the option id before any session work, so both mistakes come back as
// invalid params without side effects.
boost::asio::awaitable<AcpResult<zelvo_acp::SetSessionConfigOptionResponse>> set_session_config_option(
    std::shared_ptr<AcpServer> server, std::string session_id, std::string config_id,
    zelvo_acp::SessionConfigOptionValue value) {
  using Result = AcpResult<zelvo_acp::SetSessionConfigOptionResponse>;
  auto* value_id = std::get_if<zelvo_acp::SessionConfigValueId>(&value);
  if (!value_id) co_return Result(std::unexpect, invalid_params(Json("Expected a value ID")));
  if (!is_config_option(config_id)) {
    co_return Result(std::unexpect, invalid_params(Json("Unsupported config option: " + config_id)));
  }

  // Server, session id and value are moved into whichever branch runs and must not be used after
  // the chain. config_id is only compared, so it stays intact throughout.
  AcpResult<void> changed;
  if (config_id == config_option::kProvider) {
    changed = co_await change_session_provider(std::move(server), std::move(session_id), std::move(*value_id));
  } else if (config_id == config_option::kModel) {
    changed = co_await change_session_model(std::move(server), std::move(session_id), std::move(*value_id));
  } else if (config_id == config_option::kMode) {
    changed = co_await set_session_mode(std::move(server), std::move(session_id), std::move(*value_id));
  } else {
    changed = co_await change_session_thinking_effort(std::move(server), std::move(session_id), std::move(*value_id));
  }
  if (!changed) co_return Result(std::unexpect, std::move(changed.error()));
  // The response is returned as constructed, without the new option list;
  // build_config_options_update is what produces that list for the client.
  co_return zelvo_acp::SetSessionConfigOptionResponse{};
}

}  // namespace zelvo::acp
