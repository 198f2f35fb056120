#pragma once

// The protocol records to and from JSON values, as the JSON-RPC layer carries them: decode()
// reads a request's params (null when a request has none) into its record, encode() makes the
// value of an answer or of the params of an outgoing message.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-acp/protocol_tables.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"

namespace zelvo_acp {

// The record, or the reading layer's message ("missing field `sessionId`", "invalid type: ...",
// "unknown variant ..."), which an invalid-params answer carries.
template <class T>
std::expected<T, std::string> decode(const nlohmann::ordered_json& value) {
  return zelvo_common::read_from_value(value,
                                       [](const JsonNode& node) { return zelvo_common::read_described<T>(node); });
}

template <class T>
nlohmann::ordered_json encode(const T& record) {
  return zelvo_common::to_json_value(record);
}

// The params and results of the protocol's methods. Their readers, derived from the tables, are
// compiled once, in the library (protocol_codec.cpp), not in every file that decodes them.
// clang-format off
#define ZELVO_ACP_MESSAGES(X) \
  X(InitializeRequest) \
  X(InitializeResponse) \
  X(AuthenticateRequest) \
  X(AuthenticateResponse) \
  X(NewSessionRequest) \
  X(NewSessionResponse) \
  X(LoadSessionRequest) \
  X(LoadSessionResponse) \
  X(ForkSessionRequest) \
  X(ForkSessionResponse) \
  X(PromptRequest) \
  X(PromptResponse) \
  X(CancelNotification) \
  X(SetSessionConfigOptionRequest) \
  X(SetSessionConfigOptionResponse) \
  X(SetSessionModeRequest) \
  X(SetSessionModeResponse) \
  X(ListSessionsRequest) \
  X(ListSessionsResponse) \
  X(DeleteSessionRequest) \
  X(DeleteSessionResponse) \
  X(CloseSessionRequest) \
  X(CloseSessionResponse) \
  X(SessionNotification) \
  X(RequestPermissionRequest) \
  X(RequestPermissionResponse) \
  X(ElicitationSchema) \
  X(CreateElicitationRequest) \
  X(CreateElicitationResponse)
// clang-format on

#define ZELVO_ACP_EXTERN_DECODE(T) \
  extern template std::expected<T, std::string> decode<T>(const nlohmann::ordered_json&);
ZELVO_ACP_MESSAGES(ZELVO_ACP_EXTERN_DECODE)
#undef ZELVO_ACP_EXTERN_DECODE

}  // namespace zelvo_acp
