#include "zelvo/acp/server/config_options.hpp"

#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "zelvo/acp/server/session_mode.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

ErrorObject options_unavailable() { return internal_error(Json(std::string(kConfigOptionsUnavailable))); }

bool is_config_option(std::string_view id) {
  return id == config_option::kMode || id == config_option::kModel || id == config_option::kProvider ||
         id == config_option::kThinkingEffort;
}

// The session's options as they are now. They are built from the session's provider, its model
// settings, the provider inventory and the thinking-effort state, which this build does not
// gather.
AcpResult<zelvo_acp::SetSessionConfigOptionResponse> current_config_options() {
  return std::unexpected(options_unavailable());
}

}  // namespace

boost::asio::awaitable<AcpResult<zelvo_acp::SetSessionConfigOptionResponse>> set_session_config_option(
    std::shared_ptr<AcpServer> server, std::string session_id, std::string config_id,
    zelvo_acp::SessionConfigOptionValue value) {
  using Result = AcpResult<zelvo_acp::SetSessionConfigOptionResponse>;
  auto* value_id = std::get_if<zelvo_acp::SessionConfigValueId>(&value);
  if (!value_id) co_return Result(std::unexpect, invalid_params(Json("Expected a value ID")));
  if (!is_config_option(config_id)) {
    co_return Result(std::unexpect, invalid_params(Json("Unsupported config option: " + config_id)));
  }
  if (config_id != config_option::kMode) co_return Result(std::unexpect, options_unavailable());

  auto changed = co_await set_session_mode(std::move(server), std::move(session_id), std::move(*value_id));
  if (!changed) co_return Result(std::unexpect, std::move(changed.error()));
  co_return current_config_options();
}

boost::asio::awaitable<AcpResult<zelvo_acp::SessionNotification>> build_config_options_update(std::shared_ptr<AcpServer>,
                                                                                             std::string) {
  co_return std::unexpected(options_unavailable());
}

boost::asio::awaitable<std::optional<ThinkingEffortState>> session_thinking_effort_state(agents::AgentServices&,
                                                                                      const session::Session&) {
  co_return std::nullopt;
}

boost::asio::awaitable<AcpResult<SessionOptions>> build_session_config_options(std::shared_ptr<AcpServer>,
                                                                             const session::Session&,
                                                                             std::optional<ThinkingEffortState>) {
  co_return std::unexpected(options_unavailable());
}

}  // namespace zelvo::acp
