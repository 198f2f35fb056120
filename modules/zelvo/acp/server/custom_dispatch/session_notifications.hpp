#pragma once

// The agent's own session notification "_zelvo/unstable/session/update": usage and cost totals of
// a session, short status lines, the usage of one message and the end of a live-voice
// interaction. Only clients that declared custom notifications at initialize are sent it; the
// callers check that.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-provider-types/message_metadata.hpp"
#include "zelvo/acp/server/acp_error.hpp"

namespace zelvo::acp {

inline constexpr std::string_view kZelvoSessionUpdateMethod = "_zelvo/unstable/session/update";

// "usage_update": the token and cost totals of the session.
struct SessionUsageUpdate {
  std::uint64_t used = 0;
  std::uint64_t context_limit = 0;
  std::uint64_t accumulated_input_tokens = 0;
  std::uint64_t accumulated_output_tokens = 0;
  // US dollars; left out when unknown.
  std::optional<double> accumulated_cost;
  bool operator==(const SessionUsageUpdate&) const = default;
};

enum class StatusMessageType : std::uint8_t { Notice, Progress };

struct StatusMessage {
  StatusMessageType type = StatusMessageType::Progress;
  std::string message;
  bool operator==(const StatusMessage&) const = default;
};

// "status_message": one short status line.
struct StatusMessageUpdate {
  StatusMessage status;
  bool operator==(const StatusMessageUpdate&) const = default;
};

// "message_usage": the usage and cost of one message. The usage is written with every member but
// `isCompaction` left out when absent; `isCompaction` is always written.
struct MessageUsageUpdate {
  std::optional<std::string> message_id;
  zelvo_provider_types::MessageUsage usage;
  bool operator==(const MessageUsageUpdate&) const = default;
};

enum class LiveVoiceInteractionOutcome : std::uint8_t { Stopped, Failed };

// "live_voice_interaction_ended".
struct LiveVoiceInteractionEndedUpdate {
  std::string interaction_id;
  LiveVoiceInteractionOutcome outcome = LiveVoiceInteractionOutcome::Stopped;
  bool operator==(const LiveVoiceInteractionEndedUpdate&) const = default;
};

// Written as an object whose first member "sessionUpdate" names the kind.
using ZelvoSessionUpdate =
    std::variant<SessionUsageUpdate, StatusMessageUpdate, MessageUsageUpdate, LiveVoiceInteractionEndedUpdate>;

struct ZelvoSessionNotification {
  std::string session_id;
  ZelvoSessionUpdate update;
  bool operator==(const ZelvoSessionNotification&) const = default;
};

void write_json(zelvo_common::JsonWriter& w, const SessionUsageUpdate& v);
void write_json(zelvo_common::JsonWriter& w, const StatusMessage& v);
void write_json(zelvo_common::JsonWriter& w, const StatusMessageUpdate& v);
void write_json(zelvo_common::JsonWriter& w, const MessageUsageUpdate& v);
void write_json(zelvo_common::JsonWriter& w, const LiveVoiceInteractionEndedUpdate& v);
void write_json(zelvo_common::JsonWriter& w, const ZelvoSessionUpdate& v);
void write_json(zelvo_common::JsonWriter& w, const ZelvoSessionNotification& v);

// Hands the notification to the connection's outgoing queue; the error of the send when the
// connection has shut down.
boost::asio::awaitable<AcpResult<void>> send_zelvo_session_update(zelvo_jsonrpc::ConnectionContext connection,
                                                                  ZelvoSessionNotification notification);

}  // namespace zelvo::acp
