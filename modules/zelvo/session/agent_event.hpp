#pragma once

// One event of an agent turn, as the front end that started the turn receives it, and the
// sending side of a turn's event channel.

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "zelvo-common/unbounded_channel.hpp"
#include "zelvo-mcp/extension_client.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/message_metadata.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/session/usage_ledger.hpp"

namespace zelvo::session {

// A notification an extension's server sent while it worked on a request.
using ServerNotification = zelvo_mcp::ServerNotification;

struct MessageEvent {
  zelvo_provider_types::Message message;
  bool operator==(const MessageEvent&) const = default;
};
// The usage report of the latest model call.
struct UsageUpdateEvent {
  InferenceUsage usage;
  bool operator==(const UsageUpdateEvent&) const = default;
};
// The usage and cost a stored reply carries.
struct MessageUsageEvent {
  std::optional<std::string> message_id;
  zelvo_provider_types::MessageUsage usage;
  bool operator==(const MessageUsageEvent&) const = default;
};
struct McpNotificationEvent {
  std::string request_id;
  ServerNotification notification;
  bool operator==(const McpNotificationEvent&) const = default;
};
// The whole conversation that now stands for the session's history (after compaction or a
// replacement), handed over as it is.
struct HistoryReplacedEvent {
  Conversation conversation;
  bool operator==(const HistoryReplacedEvent&) const = default;
};

using AgentEvent =
    std::variant<MessageEvent, UsageUpdateEvent, MessageUsageEvent, McpNotificationEvent, HistoryReplacedEvent>;

// Sending never waits; when the turn's receiver is gone the event is dropped.
using AgentEventSender = zelvo_common::UnboundedSender<AgentEvent>;

}  // namespace zelvo::session
