#pragma once

// The four configuration options a session shows its client (provider, mode, model, thinking
// effort): changing one at the client's request, and the session/update notification that
// carries the session's current options.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::agents {
class AgentServices;
}

namespace zelvo::acp {

class AcpServer;

namespace config_option {
inline constexpr std::string_view kMode = "mode";
inline constexpr std::string_view kModel = "model";
inline constexpr std::string_view kProvider = "provider";
inline constexpr std::string_view kThinkingEffort = "thinking_effort";
}  // namespace config_option

// The data of the error that the session options answer with while they are missing from the
// build.
inline constexpr std::string_view kConfigOptionsUnavailable =
    "session configuration options are not available in this build";

// Changes one option of the session and answers the session's options after the change. A value
// that is not a value id is refused first (-32602 "Expected a value ID"), then an option id other
// than the four, compared byte for byte (-32602 "Unsupported config option: <id>"). "mode" is
// set_session_mode's change. Building the options after a change, and the model, provider and
// thinking-effort changes, are not part of this build: they answer -32603 with
// kConfigOptionsUnavailable (a mode change stays made).
boost::asio::awaitable<AcpResult<zelvo_acp::SetSessionConfigOptionResponse>> set_session_config_option(
    std::shared_ptr<AcpServer> server, std::string session_id, std::string config_id,
    zelvo_acp::SessionConfigOptionValue value);

// The session/update notification of the kind config_option_update with the session's current
// options. Not part of this build: -32603 with kConfigOptionsUnavailable.
boost::asio::awaitable<AcpResult<zelvo_acp::SessionNotification>> build_config_options_update(
    std::shared_ptr<AcpServer> server, std::string session_id);

// The provider's own thinking-effort state for a session, as the options show it.
struct ThinkingEffortState {
  std::string current;
  std::vector<std::string> choices;
  bool operator==(const ThinkingEffortState&) const = default;
};

// The state, when the session's provider keeps one. Not part of this build: none.
boost::asio::awaitable<std::optional<ThinkingEffortState>> session_thinking_effort_state(
    agents::AgentServices& services, const session::Session& session);

// A session's mode state and configuration options, as new, load and fork answer them.
struct SessionOptions {
  zelvo_acp::SessionModeState modes;
  std::vector<zelvo_acp::SessionConfigOption> config_options;
};

// Not part of this build: -32603 with kConfigOptionsUnavailable.
boost::asio::awaitable<AcpResult<SessionOptions>> build_session_config_options(
    std::shared_ptr<AcpServer> server, const session::Session& session,
    std::optional<ThinkingEffortState> thinking_effort);

// How a caller builds that notification; the works take one so that they can be driven with
// another builder.
using ConfigUpdateBuilder = std::function<boost::asio::awaitable<AcpResult<zelvo_acp::SessionNotification>>(
    std::shared_ptr<AcpServer> server, std::string session_id)>;

}  // namespace zelvo::acp
