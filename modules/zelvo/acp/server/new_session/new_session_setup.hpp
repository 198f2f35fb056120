#pragma once

// The first settings of a session that session/new has just stored: provider and model, the
// extension set, the session row updated once, its tags stored.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo/acp/server/new_session/recipe.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo/recipe/recipe_records.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::config {
class Config;
}
namespace zelvo::providers {
class ProviderRegistry;
}

namespace zelvo::acp {

class AcpServer;

// What session/new read of its `_meta` before the row existed, the recipe found for it included.
struct NewSessionSettings {
  std::optional<RecipeWithBase> recipe;
  std::optional<std::string> project_id;
  std::optional<std::string> title;
  std::vector<std::pair<std::string, std::string>> tags;
};

// The provider the session names itself (the recipe's setting, else `provider` of `_meta`),
// checked against the registry: an unknown name is invalid params "Unknown provider: <name>".
std::expected<std::optional<std::string>, zelvo_jsonrpc::ErrorObject> explicit_new_session_provider(
    const providers::ProviderRegistry& registry, const std::optional<recipe::Settings>& recipe_settings,
    const std::optional<nlohmann::ordered_json>& meta);

struct ProviderAndModel {
  std::string provider;
  zelvo_provider_types::ModelConfig model_config;
};

// The provider (the explicit one, else the configured active one) and the settings of the model
// (the recipe's, else the configured one); the recipe's temperature wins over the settings'.
std::expected<ProviderAndModel, std::string> resolve_provider_and_model(
    const std::optional<std::string>& explicit_provider, const std::optional<recipe::Settings>& recipe_settings,
    const config::Config& config);

// The recipe's parameter values (asked of the client where it can answer), provider and model,
// extension set, one update of the row, the tags. On failure the caller deletes the session again.
boost::asio::awaitable<std::expected<void, zelvo_jsonrpc::ErrorObject>> configure_new_session(
    std::shared_ptr<AcpServer> agent, zelvo_jsonrpc::ConnectionContext connection, session::Session session,
    zelvo_acp::NewSessionRequest request, NewSessionSettings settings);

}  // namespace zelvo::acp
