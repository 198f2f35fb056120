/*
 * An agent failure becomes a JSON-RPC error in two steps: the sign-in check runs first and drops
 * the failure's text, so `context` and `kind` count only for the remaining failures.
 */
#include "zelvo/acp/server/session_errors.hpp"

#include <nlohmann/json.hpp>

#include "zelvo/acp/server/session_agents.hpp"

namespace zelvo::acp {

ErrorObject map_session_error(const agents::AgentError& error, std::string_view context, SessionErrorKind kind) {
  if (is_auth_required_error(error)) return authentication_required();
  nlohmann::ordered_json data(with_context(context, error.message));
  return kind == SessionErrorKind::InvalidParams ? invalid_params(std::move(data)) : internal_error(std::move(data));
}

}  // namespace zelvo::acp
