/*
 * Changes the thinking effort of one session and turns the possible failures into protocol errors.
 * The request first makes sure the session has an agent, then offers the client's text to the
 * session's provider, whose answer picks the path: either the text is just recorded in the
 * session's model settings, or it is parsed and the settings are persisted through the provider
 * services. Failures travel as a ThinkingEffortError, whose invalid_value flag selects the kind of
 * error the client gets.
 */
#include "zelvo/acp/server/thinking_effort.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/model_config.hpp"
#include "zelvo-provider-types/provider_error.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/session_agents.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;
namespace pt = zelvo_provider_types;
using Result = std::expected<void, ThinkingEffortError>;

// Agent failures become a chain of one message with invalid_value false, so the client sees them
// as internal errors and not as a bad parameter.
ThinkingEffortError from_agent(agents::AgentError error) { return ThinkingEffortError{{std::move(error.message)}, false}; }

}  // namespace

// The separator is added once there is text before it, so {"a", "b"} gives "a: b", {"", "b"} gives
// "b", and an empty chain gives an empty string.
std::string ThinkingEffortError::display() const {
  std::string text;
  for (const auto& message : chain) {
    if (!text.empty()) text += ": ";
    text += message;
  }
  return text;
}

boost::asio::awaitable<Result> update_thinking_effort(agents::AgentServices& services, std::string session_id,
                                                       std::string value) {
  auto& providers = *services.provider_manager;
  auto provider = co_await agents::ensure_session_provider(providers, session_id);
  if (!provider) co_return std::unexpected(from_agent(std::move(provider.error())));

  // There are three outcomes: an error means the provider refused or failed, a result holding a
  // value means it keeps the effort itself, and an empty result means the effort must go through
  // the model settings below. The text is not moved, since both later paths still need it.
  auto handled = co_await (*provider)->set_thinking_effort(value);
  if (!handled) {
    // Other kinds of provider error, for example a failed call, keep the flag false and so do not
    // blame the client's value.
    const bool invalid = handled.error().kind() == pt::ProviderErrorKind::InvalidValue;
    co_return std::unexpected(
        ThinkingEffortError{{"Provider rejected thinking effort update", handled.error().to_string()}, invalid});
  }

  auto settings = co_await agents::session_model_config(providers, session_id);
  if (!settings) co_return std::unexpected(from_agent(std::move(settings.error())));

  if (handled->has_value()) {
    // The provider keeps the effort; the session remembers the client's text for the options.
    Json params{{"thinking_effort", value}};
    auto updated = pt::merge_request_params(std::move(*settings), params);
    auto update = session::new_session_update(services.store, session_id);
    update = session::session_update_model_config(std::move(update), std::move(updated));
    auto applied = co_await session::apply_session_update(std::move(update));
    if (!applied) {
      co_return std::unexpected(
          ThinkingEffortError{{"Failed to persist thinking effort to session", applied.error().display()}, false});
    }
    co_return Result{};
  }

  // Parsing happens just for providers that do not keep the effort themselves, so a provider that
  // does may accept words this parser does not know. Text that fails here is refused before
  // anything is persisted.
  auto effort = pt::parse_thinking_effort(value);
  if (!effort) {
    auto refused = pt::ProviderError::invalid_value("Invalid thinking effort: " + value);
    co_return std::unexpected(ThinkingEffortError{{refused.to_string()}, true});
  }
  // The name is copied out first because it goes with the new settings to identify the provider
  // being persisted.
  std::string name = (*provider)->name();
  auto updated = pt::with_thinking_effort(std::move(*settings), *effort);
  auto persisted = co_await agents::persist_provider_config(providers, std::move(session_id), std::move(name),
                                                            std::move(updated));
  if (!persisted) co_return std::unexpected(from_agent(std::move(persisted.error())));
  co_return Result{};
}

boost::asio::awaitable<AcpResult<void>> change_session_thinking_effort(std::shared_ptr<AcpServer> server,
                                                                        std::string session_id, std::string value) {
  // The attached agent itself is not used further; the step matters because a session that cannot
  // be attached ends the request before any setting is touched.
  auto attached = co_await get_session_agent(server, session_id);
  if (!attached) co_return std::unexpected(std::move(attached.error()));

  auto updated = co_await update_thinking_effort(server->services(), std::move(session_id), std::move(value));
  if (!updated) {
    Json data(with_context("Failed to update thinking effort", updated.error().display()));
    if (updated.error().invalid_value) co_return std::unexpected(invalid_params(std::move(data)));
    co_return std::unexpected(internal_error(std::move(data)));
  }
  co_return AcpResult<void>{};
}

}  // namespace zelvo::acp
