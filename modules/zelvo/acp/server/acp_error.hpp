#pragma once

// The JSON-RPC errors the ACP server answers with: the protocol's codes with their fixed
// messages, and data that says what went wrong.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo-jsonrpc/message.hpp"
#include "zelvo-jsonrpc/transport.hpp"

namespace zelvo::acp {

using zelvo_jsonrpc::ErrorObject;

// What the server's operations answer: their value, or the JSON-RPC error the client gets.
template <class T>
using AcpResult = std::expected<T, ErrorObject>;

// "Method not found", without data.
ErrorObject method_not_found();
ErrorObject invalid_params(std::optional<nlohmann::ordered_json> data = std::nullopt);
ErrorObject internal_error(std::optional<nlohmann::ordered_json> data = std::nullopt);
// -32002 "Resource not found" with the data "Session not found: <id>".
ErrorObject session_not_found(std::string_view session_id);
// -32000 "Authentication required", without data.
ErrorObject authentication_required();
// The JSON-RPC code of an authentication-required error.
inline constexpr int kAuthRequiredCode = -32000;
// A message that could not be handed to the client: an internal error with the transport's text.
ErrorObject send_failed(const zelvo_jsonrpc::TransportError& error);

// Params that do not decode into their record: data {"error", "json", "phase": "deserialization"}.
ErrorObject params_not_decoded(std::string decoder_message, const std::optional<nlohmann::ordered_json>& params);

// "<context>: <cause>", the data text of an error that adds a context to a cause.
std::string with_context(std::string_view context, std::string_view cause);

}  // namespace zelvo::acp
