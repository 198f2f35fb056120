/*
 * Builds the JSON-RPC error objects that the server answers with. The public functions pick a code
 * and a fixed message and pass through one private helper, directly or by way of invalid_params
 * and internal_error. What differs from one failure to the next goes into the optional data, so
 * the message stays the same for a given kind of error.
 */
#include "zelvo/acp/server/acp_error.hpp"

#include <utility>

namespace zelvo::acp {

namespace {

ErrorObject error(int code, std::string_view message, std::optional<nlohmann::ordered_json> data) {
  return ErrorObject{code, std::string(message), std::move(data)};
}

}  // namespace

ErrorObject method_not_found() {
  return error(zelvo_jsonrpc::error_code::method_not_found, "Method not found", std::nullopt);
}
ErrorObject invalid_params(std::optional<nlohmann::ordered_json> data) {
  return error(zelvo_jsonrpc::error_code::invalid_params, "Invalid params", std::move(data));
}
ErrorObject internal_error(std::optional<nlohmann::ordered_json> data) {
  return error(zelvo_jsonrpc::error_code::internal_error, "Internal error", std::move(data));
}
ErrorObject session_not_found(std::string_view session_id) {
  return error(-32002, "Resource not found", nlohmann::ordered_json("Session not found: " + std::string(session_id)));
}
ErrorObject authentication_required() { return error(kAuthRequiredCode, "Authentication required", std::nullopt); }
ErrorObject send_failed(const zelvo_jsonrpc::TransportError& failure) {
  return internal_error(nlohmann::ordered_json(failure.message));
}

ErrorObject params_not_decoded(std::string decoder_message, const std::optional<nlohmann::ordered_json>& params) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["error"] = std::move(decoder_message);
  // Absent params are written as null, so the "json" key is present either way. ordered_json keeps
  // insertion order, which makes the output order error, json, phase.
  data["json"] = params.value_or(nlohmann::ordered_json(nullptr));
  data["phase"] = "deserialization";
  return invalid_params(std::move(data));
}

std::string with_context(std::string_view context, std::string_view cause) {
  // The cause is appended unchanged: "load" and "no file" give "load: no file".
  std::string out(context);
  out += ": ";
  out += cause;
  return out;
}

}  // namespace zelvo::acp
