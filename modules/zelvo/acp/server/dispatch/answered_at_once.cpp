/*
 * Serves the methods that finish inside the dispatch itself, without queued work. Initialize reads
 * the client's declarations out of the request, stores them on the agent and returns a capability
 * answer that does not depend on them. Cancel looks up the session's cancellation token in the
 * runtime and triggers it, and nothing is sent back. State is shared through the agent, so code
 * that reads the client profile or the support flags sees the declared values only once initialize
 * has been handled.
 */
#include "zelvo/acp/server/dispatch/answered_at_once.hpp"

#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/version.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/client_capabilities_meta.hpp"
#include "zelvo/agents/active_runs.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/acp/server/log_targets.hpp"

namespace zelvo::acp {

zelvo_acp::InitializeResponse initialize_response() {
  zelvo_acp::InitializeResponse answer;
  answer.protocol_version = zelvo_acp::kProtocolVersion;
  auto& capabilities = answer.agent_capabilities;
  capabilities.load_session = true;
  capabilities.prompt_capabilities.image = true;
  capabilities.prompt_capabilities.audio = false;
  capabilities.prompt_capabilities.embedded_context = true;
  capabilities.mcp_capabilities.http = true;
  capabilities.mcp_capabilities.sse = false;
  // These three are declared by being present: emplace() puts in a default value that carries no
  // settings.
  capabilities.session_capabilities.list.emplace();
  capabilities.session_capabilities.delete_.emplace();
  capabilities.session_capabilities.close.emplace();
  capabilities.meta = nlohmann::ordered_json{
      {"zelvo", {{"recipeParameterScopes", nlohmann::ordered_json::object()},
                 {"localInference", nlohmann::ordered_json::object()}}}};
  answer.auth_methods.emplace_back(zelvo_acp::AuthMethodAgent{
      "zelvo-provider", "Configure Provider", "Run `zelvo configure` to set up your AI provider and API key", {}});
  answer.agent_info = zelvo_acp::Implementation{"zelvo", std::nullopt, std::string(zelvo_common::kProgramVersion), std::nullopt};
  return answer;
}

zelvo_acp::InitializeResponse handle_initialize(AcpServer& agent, const zelvo_acp::InitializeRequest& request) {
  auto log = server_log();
  // Encoding and dumping the request costs work, so it is done only when debug output is on.
  if (log->should_log(spdlog::level::debug)) {
    log->debug("initialize request args={}", zelvo_acp::encode(request).dump());
  }
  const auto& capabilities = request.client_capabilities;
  // A malformed declaration counts as none at all.
  std::optional<ZelvoClientCapabilities> declared;
  // Missing metadata, metadata that is not an object and metadata that cannot be read all leave
  // the declaration empty, and initialize still succeeds.
  if (capabilities.meta && capabilities.meta->is_object()) {
    auto read = read_client_capabilities_meta(*capabilities.meta);
    if (read) declared = std::move(read->zelvo);
  }

  ClientProfile profile;
  if (request.client_info) {
    profile.name = request.client_info->name;
    profile.version = request.client_info->version;
  }
  if (declared && declared->mcp_host_capabilities) profile.mcp_host_extensions = declared->mcp_host_capabilities->extensions;
  agent.client_profile.set(std::move(profile));

  // Reads one flag through a member pointer. No declaration and an unset flag both give false, so
  // a client that declares only custom_notifications as true gets true for the first call below
  // and false for the other two.
  auto declares = [&](const std::optional<bool> ZelvoClientCapabilities::*flag) {
    return declared && (*declared.*flag).value_or(false);
  };
  agent.supports_custom_notifications.set(declares(&ZelvoClientCapabilities::custom_notifications));
  agent.supports_recipe_parameter_requests.set(declares(&ZelvoClientCapabilities::recipe_parameter_requests));
  agent.supports_tool_call_label_enrichment.set(declares(&ZelvoClientCapabilities::tool_call_label_enrichment));
  // This flag comes from the standard capabilities, so unreadable metadata does not affect it.
  agent.supports_form_elicitation.set(capabilities.elicitation && capabilities.elicitation->form.has_value());
  return initialize_response();
}

zelvo_acp::AuthenticateResponse handle_authenticate(AcpServer&, const zelvo_acp::AuthenticateRequest&) {
  // Access is decided by the transport; the advertised method is set up outside the protocol.
  return {};
}

void handle_cancel(AcpServer& agent, const zelvo_acp::CancelNotification& notification) {
  auto log = server_log();
  if (log->should_log(spdlog::level::debug)) {
    log->debug("cancel request args={}", zelvo_acp::encode(notification).dump());
  }
  const std::string& session_id = notification.session_id;
  auto& runtime = *agent.services().runtime;
  if (auto token = runtime.active_runs()->cancel_token(session_id)) {
    log->info("prompt cancelled session_id={}", session_id);
    token->cancel();
    return;
  }
  // Reached only when the session has no cancel token. A session that matches this connection but
  // has no running turn is passed over silently; the warning is for one that does not match.
  if (!runtime.entry_matches(session_id, agent.connection_key())) {
    log->warn("cancel request for unknown session session_id={}", session_id);
  }
}

}  // namespace zelvo::acp
