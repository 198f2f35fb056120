#pragma once

// The four configuration options a session shows its client (provider, mode, model, thinking
// effort), in that order: building them for session responses and updates, and changing one at
// the client's request.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo-provider-types/model_inventory_entry.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/config/zelvo_mode.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::agents {
class AgentServices;
}
namespace zelvo::config {
class Config;
}
namespace zelvo::providers {
class ProviderRegistry;
}

namespace zelvo::acp {

class AcpServer;

namespace config_option {
inline constexpr std::string_view kMode = "mode";
inline constexpr std::string_view kModel = "model";
inline constexpr std::string_view kProvider = "provider";
inline constexpr std::string_view kThinkingEffort = "thinking_effort";
}  // namespace config_option

// The provider choice that stands for the configuration's default provider and model.
inline constexpr std::string_view kDefaultProviderChoice = "zelvo";

// One value of a selector: its id and what the client shows.
struct ConfigChoice {
  std::string value;
  std::string name;
  bool operator==(const ConfigChoice&) const = default;
};

struct ModelChoices {
  std::string current;
  std::vector<ConfigChoice> choices;
  bool operator==(const ModelChoices&) const = default;
};

// The four modes with their descriptions, `mode` current.
zelvo_acp::SessionModeState build_mode_state(config::ZelvoMode mode);

// The default choice first, then every registered provider sorted by id; a current provider the
// registry lacks is listed by its id among them.
std::vector<ConfigChoice> build_provider_choices(const providers::ProviderRegistry& registry,
                                                 const std::optional<std::string>& current);

// The inventory's models in order; a current model they lack comes first, named by itself.
ModelChoices build_model_choices(std::string current, std::span<const zelvo_provider_types::InventoryModel> models);

// Whether the model is a GLM 5.3 or a Kimi K3 model: the lower-cased name, cut into runs of ASCII
// letters and digits, holds "glm", "5", "3" or "kimi", "k3" in a row.
bool is_glm_5_3_model(std::string_view model_name);
bool is_kimi_k3_model(std::string_view model_name);

// The choice whose value equals `effort` ignoring ASCII case; failing that, "xhigh" retried as
// "max", "max" as "xhigh" and "off" as "default".
std::optional<std::string> match_effort_choice(std::span<const std::string> choices, std::string_view effort);

// The thinking-effort option's choices and current value. Without a provider state they follow
// the model settings and the configured effort; a provider state with no values offers only
// "off"; otherwise the provider's values.
ModelChoices build_thinking_effort_choices(const zelvo_provider_types::ModelConfig& model,
                                           const std::optional<zelvo_provider_types::ThinkingEffortState>& effort_state,
                                           const config::Config& config);

// The four options in their fixed order.
std::vector<zelvo_acp::SessionConfigOption> build_config_option_list(
    const zelvo_acp::SessionModeState& modes, const ModelChoices& models, const zelvo_provider_types::ModelConfig& model,
    std::string current_provider, const std::vector<ConfigChoice>& provider_choices,
    const std::optional<zelvo_provider_types::ThinkingEffortState>& effort_state, const config::Config& config);

// The session's provider's own effort state; none when the provider cannot be had.
boost::asio::awaitable<std::optional<zelvo_provider_types::ThinkingEffortState>> session_thinking_effort_state(
    agents::AgentServices& services, const session::Session& session);

// A session's mode state and configuration options, as new, load and fork answer them.
struct SessionOptions {
  zelvo_acp::SessionModeState modes;
  std::vector<zelvo_acp::SessionConfigOption> config_options;
};

// The mode state always; the options only when the session has a provider and model settings and
// its provider's inventory entry can be read. Never fails.
boost::asio::awaitable<AcpResult<SessionOptions>> build_session_config_options(
    std::shared_ptr<AcpServer> server, const session::Session& session,
    std::optional<zelvo_provider_types::ThinkingEffortState> thinking_effort);

// The session/update notification of the kind config_option_update with the session's current
// options, from its record, provider, model settings, mode, inventory entry and the provider's
// effort state. Not sent here.
boost::asio::awaitable<AcpResult<zelvo_acp::SessionNotification>> build_config_options_update(
    std::shared_ptr<AcpServer> server, std::string session_id);

// How a caller builds that notification; the works take one so that they can be driven with
// another builder.
using ConfigUpdateBuilder = std::function<boost::asio::awaitable<AcpResult<zelvo_acp::SessionNotification>>(
    std::shared_ptr<AcpServer> server, std::string session_id)>;

// The provider change: "zelvo" is the configured provider with the configured model, another
// provider its registry entry's default model ("current" when the registry lacks it), the same
// provider the session's model. The provider is rebuilt in every case.
boost::asio::awaitable<AcpResult<void>> change_session_provider(std::shared_ptr<AcpServer> server,
                                                                std::string session_id, std::string value);

// The model change on the session's provider; the model name is not checked.
boost::asio::awaitable<AcpResult<void>> change_session_model(std::shared_ptr<AcpServer> server, std::string session_id,
                                                             std::string model);

// Changes one option of the session. A value that is not a value id is refused first (-32602
// "Expected a value ID"), then an option id other than the four, compared byte for byte (-32602
// "Unsupported config option: <id>"). The answer's options are left empty: the configuration-option
// work fills them from the update it sends before answering.
boost::asio::awaitable<AcpResult<zelvo_acp::SetSessionConfigOptionResponse>> set_session_config_option(
    std::shared_ptr<AcpServer> server, std::string session_id, std::string config_id,
    zelvo_acp::SessionConfigOptionValue value);

}  // namespace zelvo::acp
