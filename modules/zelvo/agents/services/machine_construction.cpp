/*
 * Prepares one run of a session's reply machine and returns its event stream. The provider and
 * model settings come first, then the provider's own session is resumed if possible, the model is
 * selected and the context limit resolved. From that limit come the compaction threshold and, from
 * the threshold, the tool call cutoff; all of it goes into the parameters that build the
 * operations. Failing to resume or to select the model is only logged, while the other failing
 * steps end the preparation with an error.
 */
#include "zelvo/agents/services/machine_construction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/try.hpp"
#include "zelvo/agents/context_limit.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/operation_set.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo::agents {

namespace {

const std::shared_ptr<spdlog::logger>& services_log() {
  static const auto logger = zelvo_common::log_target("zelvo::agents::services");
  return logger;
}

// Resumes the provider's own session when the latest model reply came from this provider and
// names one.
boost::asio::awaitable<void> resume_provider_session(const zelvo_provider_types::Provider& provider,
                                                     const session::Conversation& conversation) {
  const auto provider_name = provider.name();
  // Searches from the newest message back and lets the first one with inference data decide. If
  // that reply came from another provider, or names no session, older replies are not tried,
  // because a session they name would lack the later turns.
  for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
    const auto& inference = it->metadata.inference;
    if (!inference) continue;
    if (inference->provider != provider_name || !inference->provider_session_id) co_return;
    auto loaded = co_await provider.load_session(*inference->provider_session_id);
    if (!loaded)
      services_log()->warn("Could not resume provider session; continuing with a handoff provider={} error={}",
                           provider_name, loaded.error().to_string());
    co_return;
  }
}

}  // namespace

double effective_compact_threshold(double threshold, std::uint64_t token_limit, std::uint64_t context_limit) {
  // Also keeps a context limit of 0 out of the division below.
  if (context_limit == 0 || !(threshold > 0.0 && threshold < 1.0)) return threshold;
  const double quotient = static_cast<double>(token_limit) / static_cast<double>(context_limit);
  if (std::isnan(quotient)) return threshold;
  return std::min(threshold, quotient);
}

// For a context of 200000 and a threshold of 0.8, x is 160000 and the cutoff 480000 / 20000 = 24.
// A context of 50000 gives 40000 tokens and a quotient of 6, which is raised to 10. A configured
// value skips the clamp as well.
std::uint64_t tool_call_cutoff(std::optional<std::uint64_t> configured, double threshold,
                               std::uint64_t context_limit) {
  if (configured) return *configured;
  // Zero, negative, NaN and values above 1 all fail this test and are replaced by 0.8; exactly 1
  // is accepted, unlike in effective_compact_threshold.
  const double share = threshold > 0.0 && threshold <= 1.0 ? threshold : 0.8;
  const double tokens = static_cast<double>(context_limit) * share;
  std::uint64_t x = 0;
  // Converting a double that does not fit the integer type is undefined, so large values are
  // capped first. The maximum rounds up to 2^64 as a double, hence the test with >=.
  if (tokens >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    x = std::numeric_limits<std::uint64_t>::max();
  else if (tokens > 0.0)
    x = static_cast<std::uint64_t>(tokens);
  // 3 * x may overflow for huge limits; the clamp below makes the exact quotient irrelevant then.
  const std::uint64_t cutoff = x > std::numeric_limits<std::uint64_t>::max() / 3 ? 500 : 3 * x / 20000;
  return std::clamp<std::uint64_t>(cutoff, 10, 500);
}

boost::asio::awaitable<AgentResult<ReplyStreamPtr>> build_state_machine(std::shared_ptr<AgentServices> services,
                                                                        std::string session_id,
                                                                        std::optional<std::uint32_t> max_turns,
                                                                        zelvo_common::CancellationToken cancel,
                                                                        tracing::SpanPtr span) {
  ZELVO_CO_TRY(auto provider, co_await ensure_session_provider(*services->provider_manager, session_id));
  // The settings are asked for only once the provider has been ensured; either failure returns
  // here, before the store is read.
  ZELVO_CO_TRY(auto model_config, co_await session_model_config(*services->provider_manager, session_id));
  {
    // The block ends the snapshot's life before the remaining steps, which do not need the
    // conversation.
    auto stored = co_await session::get_session_snapshot(*services->store, session_id);
    if (!stored) co_return std::unexpected(AgentError::store_message(stored.error()));
    if (stored->session->conversation) co_await resume_provider_session(*provider, *stored->session->conversation);
  }
  auto selected = co_await provider->apply_model_selection(model_config);
  if (!selected)
    services_log()->warn("Could not apply model selection before building state machine provider={} error={}",
                         provider->name(), selected.error().to_string());

  auto resolved_limit = co_await resolve_context_limit(*provider, model_config.model_name);
  if (!resolved_limit) co_return std::unexpected(AgentError{resolved_limit.error().message()});
  const std::uint64_t context_limit = *resolved_limit;

  auto session_lock = services->runtime->session_lock(session_id);
  auto settings = services->turn_settings ? *services->turn_settings : TurnSettings::from_config();
  // The caller's limit changes this run's copy of the settings only, not the ones kept in the
  // services.
  if (max_turns) settings.max_turns = *max_turns;
  auto slot = services->confirmations().for_session(session_id);

  // The two figures are read from the settings, and the extra operation is taken out of them,
  // before the settings are moved into the parameters below.
  const double threshold =
      effective_compact_threshold(settings.auto_compact_threshold, settings.auto_compact_token_limit, context_limit);
  const auto cutoff = tool_call_cutoff(settings.tool_call_cutoff, threshold, context_limit);
  std::vector<std::shared_ptr<Operation>> extras;
  if (settings.extra_operation) extras.push_back(std::move(settings.extra_operation));

  OperationParams params{
      .model_config = std::move(model_config),
      .settings = std::move(settings),
      .extra_operations = std::move(extras),
      .provider = std::move(provider),
      .services = services,
      .session_id = session_id,
      .lease_slot = std::move(slot),
      .session_lock = std::move(session_lock),
      .cancellation = cancel,
      .context_limit = context_limit,
      .auto_compact_threshold = threshold,
      .tool_call_cutoff = cutoff,
  };
  auto machine = build_operations(std::move(params));
  MachineRun run{std::move(machine),
                 std::make_shared<StateMachineSession>(services->store, session_id, services->pricing),
                 services->plugin_hooks, std::move(span)};
  // The session id is moved only here, after the parameters and the session object have been given
  // theirs.
  co_return reply_stream(std::move(run), std::move(session_id), std::move(cancel));
}

}  // namespace zelvo::agents
