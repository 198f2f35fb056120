#pragma once

// The recipe a new session starts from: handed over in the `_meta` of session/new as a deep link
// (`recipeDeeplink`) or named by the id of a local recipe file (`recipeId`), then filled in with
// the user's parameter values. A client that declared `recipeParameterRequests` is asked for
// them with the request `_zelvo/unstable/session/recipe/request-params`; any other client gets a
// session only when the recipe renders without values.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/recipe/recipe.hpp"

namespace zelvo::acp {

class AcpServer;

inline constexpr std::string_view kRecipeParamsMethod = "_zelvo/unstable/session/recipe/request-params";

// A recipe and the directory its relative references are resolved against.
struct RecipeWithBase {
  recipe::Recipe recipe;
  std::filesystem::path base_dir;
};

// The recipe rendered with the values, and the values the user gave (empty when none were asked).
struct SettledRecipe {
  recipe::Recipe recipe;
  std::map<std::string, std::string> values;
};

// The params of the parameter request: {"sessionId", "parameters", "parameterScopeId"?}, each
// parameter as {"key", "input_type", "requirement", "description", "default"?, "options"?}.
struct RequestRecipeParams {
  std::string session_id;
  std::vector<recipe::RecipeParameter> parameters;
  std::optional<std::string> parameter_scope_id;
};
nlohmann::ordered_json encode_request_recipe_params(const RequestRecipeParams& request);

enum class RecipeParamsAction { Submit, Cancel };

// The client's answer: {"action": "submit" | "cancel", "values": {key: text}}; the values count
// only with "submit".
struct RecipeParamsResponse {
  RecipeParamsAction action = RecipeParamsAction::Cancel;
  std::map<std::string, std::string> values;
};
std::expected<RecipeParamsResponse, std::string> decode_recipe_params_response(const nlohmann::ordered_json& answer);

// -32602 with the data {"reason": "recipe_params_cancelled"}.
ErrorObject recipe_params_cancelled_error();

// The recipe of `recipeDeeplink` (checked, based in the global recipe directory) or else of
// `recipeId` (based in its file's directory); none when neither key is given.
boost::asio::awaitable<AcpResult<std::optional<RecipeWithBase>>> resolve_new_session_recipe(
    std::shared_ptr<AcpServer> server, std::optional<nlohmann::ordered_json> meta);

// The checks of a recipe handed over by a client: -32602 "recipe: <problem>".
AcpResult<void> validate_deeplink_recipe(const recipe::Recipe& recipe, const std::filesystem::path& base_dir);

// Sends the parameter request and waits, without a time limit, for the client's answer. The
// client's error comes back unchanged; a request that cannot be sent gives the sending error, and
// one whose answer never comes (the connection ended) -32603 "recipe params request was dropped".
boost::asio::awaitable<AcpResult<RecipeParamsResponse>> send_recipe_params_request(
    zelvo_jsonrpc::ConnectionContext client, RequestRecipeParams request);

// The recipe rendered with the user's values, asked of the client when the recipe has parameters
// and the client can answer; otherwise rendered without values.
boost::asio::awaitable<AcpResult<SettledRecipe>> settle_recipe_parameters(std::shared_ptr<AcpServer> server,
                                                                          zelvo_jsonrpc::ConnectionContext client,
                                                                          std::string session_id,
                                                                          RecipeWithBase recipe,
                                                                          std::optional<std::string> scope_id);

}  // namespace zelvo::acp
