#include "zelvo/acp/server/acp_error.hpp"

#include <utility>

namespace zelvo::acp {

namespace {

ErrorObject error(int code, std::string_view message, std::optional<nlohmann::ordered_json> data) {
  return ErrorObject{code, std::string(message), std::move(data)};
}

}  // namespace

ErrorObject parse_error() { return error(zelvo_jsonrpc::error_code::parse_error, "Parse error", std::nullopt); }
ErrorObject invalid_request() {
  return error(zelvo_jsonrpc::error_code::invalid_request, "Invalid request", std::nullopt);
}
ErrorObject method_not_found() {
  return error(zelvo_jsonrpc::error_code::method_not_found, "Method not found", std::nullopt);
}
ErrorObject invalid_params(std::optional<nlohmann::ordered_json> data) {
  return error(zelvo_jsonrpc::error_code::invalid_params, "Invalid params", std::move(data));
}
ErrorObject internal_error(std::optional<nlohmann::ordered_json> data) {
  return error(zelvo_jsonrpc::error_code::internal_error, "Internal error", std::move(data));
}
ErrorObject request_cancelled() { return error(acp_code::request_cancelled, "Request cancelled", std::nullopt); }
ErrorObject auth_required(std::optional<nlohmann::ordered_json> data) {
  return error(acp_code::auth_required, "Authentication required", std::move(data));
}
ErrorObject resource_not_found(std::optional<nlohmann::ordered_json> data) {
  return error(acp_code::resource_not_found, "Resource not found", std::move(data));
}

ErrorObject params_not_decoded(std::string decoder_message, const std::optional<nlohmann::ordered_json>& params) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["error"] = std::move(decoder_message);
  data["json"] = params.value_or(nlohmann::ordered_json(nullptr));
  data["phase"] = "deserialization";
  return invalid_params(std::move(data));
}

std::string with_context(std::string_view context, std::string_view cause) {
  std::string out(context);
  out += ": ";
  out += cause;
  return out;
}

}  // namespace zelvo::acp
