/*
 * Finds the recipe for a new session and turns it into a rendered one. resolve_new_session_recipe
 * yields the recipe with its base directory, and settle_recipe_parameters later takes both. That
 * step either renders at once without values or sends the parameter request, decodes the answer
 * and renders with it. Both ways end in render_or_fail, which maps the renderer's outcomes to a
 * recipe or a protocol error.
 */
#include "zelvo/acp/server/new_session/recipe.hpp"

#include <variant>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo/acp/server/acp_server.hpp"
#include "zelvo/acp/server/dispatch/request_meta.hpp"
#include "zelvo/recipe/local_recipes.hpp"
#include "zelvo/recipe/recipe_deeplink.hpp"
#include "zelvo/recipe/recipe_render.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

ErrorObject recipe_invalid(std::string_view problem) { return invalid_params(Json(with_context("recipe", problem))); }

// An id that matches no file is the client's mistake and gives invalid params; a file that is
// found but does not load gives an internal error. Lookup and loading both go through
// run_blocking, to keep file access out of the coroutine itself.
boost::asio::awaitable<AcpResult<RecipeWithBase>> recipe_by_id(std::string id) {
  // Captures a copy of the id, which is still needed for the error text below.
  auto find = [id] { return recipe::find_local_recipe_by_id(id); };
  auto path = co_await zelvo_common::run_blocking(std::move(find));
  if (!path) co_return std::unexpected(invalid_params(Json("recipe not found: " + id)));
  auto load = [file = *path] { return recipe::load_recipe_file(file); };
  auto loaded = co_await zelvo_common::run_blocking(std::move(load));
  if (!loaded) co_return std::unexpected(internal_error(Json(with_context("Failed to load recipe", loaded.error()))));
  // A bare file name has no directory part to resolve references against, so the default recipe
  // directory stands in: "/r/a.yaml" gives "/r", while "a.yaml" gives the default.
  std::filesystem::path base = path->has_parent_path() ? path->parent_path() : recipe::default_recipe_dir(true);
  co_return RecipeWithBase{std::move(*loaded), std::move(base)};
}

// The recipe rendered with `values`; `missing_message` when parameters still lack values.
AcpResult<recipe::Recipe> render_or_fail(const RecipeWithBase& recipe, const std::map<std::string, std::string>& values,
                                         std::string_view missing_message) {
  auto outcome = recipe::render_recipe_with_values(recipe.recipe, recipe.base_dir, values);
  if (auto* rendered = std::get_if<recipe::Recipe>(&outcome)) return std::move(*rendered);
  if (std::holds_alternative<recipe::MissingParameters>(outcome)) {
    return std::unexpected(invalid_params(Json(std::string(missing_message))));
  }
  // Counts on RenderFailure being the only alternative left. A further alternative in the outcome
  // needs its own branch above, or std::get throws here.
  return std::unexpected(recipe_invalid(std::get<recipe::RenderFailure>(outcome).message));
}

}  // namespace

Json encode_request_recipe_params(const RequestRecipeParams& request) {
  Json parameters = Json::array();
  for (const auto& p : request.parameters) parameters.push_back(zelvo_common::to_json_value(p));
  // Each inner pair starts with a string, which makes nlohmann build an object and not an array of
  // arrays.
  Json params{{"sessionId", request.session_id}, {"parameters", std::move(parameters)}};
  // The key is left out, not sent as null, when there is no scope id.
  if (request.parameter_scope_id) params["parameterScopeId"] = *request.parameter_scope_id;
  return params;
}

// Strict about the action, and about the values only once it is "submit".
// {"action":"cancel","values":7} is a plain cancel, {"action":"submit","values":{"n":3}} fails
// with "value of n must be a string", and {"action":"submit"} is a submit with no values.
std::expected<RecipeParamsResponse, std::string> decode_recipe_params_response(const Json& answer) {
  if (!answer.is_object()) return std::unexpected(std::string("the answer is not an object"));
  auto action = answer.find("action");
  if (action == answer.end() || !action->is_string()) return std::unexpected(std::string("action must be a string"));
  RecipeParamsResponse response;
  // The response starts out as Cancel with no values, so it can be returned as it stands.
  if (*action == "cancel") return response;
  if (*action != "submit") return std::unexpected("unknown action: " + action->get<std::string>());
  response.action = RecipeParamsAction::Submit;
  auto values = answer.find("values");
  // Not an error at this point: whether parameters still lack values is found out when the recipe
  // is rendered.
  if (values == answer.end() || values->is_null()) return response;
  if (!values->is_object()) return std::unexpected(std::string("values must be an object"));
  for (const auto& [key, value] : values->items()) {
    if (!value.is_string()) return std::unexpected("value of " + key + " must be a string");
    response.values[key] = value.get<std::string>();
  }
  return response;
}

// The data is an object with a fixed reason, where the other errors built here carry a text, so a
// client can tell a cancelled dialog from bad input without parsing a message.
ErrorObject recipe_params_cancelled_error() { return invalid_params(Json{{"reason", "recipe_params_cancelled"}}); }

AcpResult<void> validate_deeplink_recipe(const recipe::Recipe& recipe, const std::filesystem::path&) {
  auto valid = recipe::validate_recipe(recipe);
  if (!valid) return std::unexpected(recipe_invalid(valid.error()));
  return {};
}

// The deep link wins: when both keys are given, `recipeId` is not even read.
boost::asio::awaitable<AcpResult<std::optional<RecipeWithBase>>> resolve_new_session_recipe(
    std::shared_ptr<AcpServer>, std::optional<Json> meta) {
  using Result = AcpResult<std::optional<RecipeWithBase>>;
  auto deeplink = meta_string(meta, "recipeDeeplink");
  if (!deeplink) co_return std::unexpected(std::move(deeplink.error()));
  if (*deeplink) {
    auto decoded = recipe::decode_recipe_deeplink(**deeplink);
    if (!decoded) {
      // The decoder's own error is not passed on; the client gets the fixed failure text.
      co_return std::unexpected(invalid_params(Json(with_context("recipeDeeplink", recipe::kDeeplinkDecodeFailure))));
    }
    std::filesystem::path base = recipe::default_recipe_dir(true);
    auto valid = validate_deeplink_recipe(*decoded, base);
    if (!valid) co_return std::unexpected(std::move(valid.error()));
    co_return Result(RecipeWithBase{std::move(*decoded), std::move(base)});
  }
  auto id = meta_string(meta, "recipeId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  // Success without a recipe, as opposed to an error; configure_new_session then skips the
  // parameter step.
  if (!*id) co_return Result(std::nullopt);
  auto found = co_await recipe_by_id(std::move(**id));
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return Result(std::move(*found));
}

boost::asio::awaitable<AcpResult<RecipeParamsResponse>> send_recipe_params_request(
    zelvo_jsonrpc::ConnectionContext client, RequestRecipeParams request) {
  Json params = encode_request_recipe_params(request);
  // This wait ends once the request is handed over, with a handle for the reply; the client's
  // decision is awaited separately below.
  auto pending = co_await client.send_request(std::string(kRecipeParamsMethod), std::move(params));
  if (!pending) co_return std::unexpected(send_failed(pending.error()));
  auto answer = co_await pending->answer();
  if (!answer) {
    if (answer.error().kind == zelvo_jsonrpc::AnswerError::Kind::Peer) co_return std::unexpected(answer.error().peer);
    co_return std::unexpected(internal_error(Json("recipe params request was dropped")));
  }
  auto response = decode_recipe_params_response(*answer);
  if (!response) {
    // The malformed part is the client's reply, not the params of session/new, and the error is
    // internal rather than invalid params.
    co_return std::unexpected(internal_error(Json(with_context("Invalid recipe params response", response.error()))));
  }
  co_return std::move(*response);
}

boost::asio::awaitable<AcpResult<SettledRecipe>> settle_recipe_parameters(std::shared_ptr<AcpServer> server,
                                                                          zelvo_jsonrpc::ConnectionContext client,
                                                                          std::string session_id,
                                                                          RecipeWithBase recipe,
                                                                          std::optional<std::string> scope_id) {
  // A copy, so the recipe keeps its own parameter list for the rendering after the answer. A
  // missing list and an empty one count the same.
  auto parameters = recipe.recipe.parameters.value_or(std::vector<recipe::RecipeParameter>{});
  if (parameters.empty() || !AcpServer::flag(server->supports_recipe_parameter_requests)) {
    // Runs for a recipe without parameters too, so the caller receives a rendered recipe on both
    // paths.
    auto rendered = render_or_fail(
        recipe, {}, "recipe requires parameters but the client does not support recipeParameterRequests");
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));
    co_return SettledRecipe{std::move(*rendered), {}};
  }

  RequestRecipeParams request{std::move(session_id), std::move(parameters), std::move(scope_id)};
  auto answer = co_await send_recipe_params_request(std::move(client), std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A cancel becomes an error here, which ends configure_new_session before it writes anything to
  // the store.
  if (answer->action == RecipeParamsAction::Cancel) co_return std::unexpected(recipe_params_cancelled_error());
  auto rendered = render_or_fail(recipe, answer->values, "recipe still missing required parameters");
  if (!rendered) co_return std::unexpected(std::move(rendered.error()));
  // The values are moved only after rendering has read them; they travel with the recipe so that
  // the caller can store both.
  co_return SettledRecipe{std::move(*rendered), std::move(answer->values)};
}

}  // namespace zelvo::acp
