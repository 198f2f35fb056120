#pragma once

// What the client is told of a session's usage and of the work being prepared for it: the usage
// update in both its forms (the protocol's usage_update and the agent's own notification), short
// progress texts, and the data of the error that ends a failed turn.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/acp/server/custom_dispatch/session_notifications.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/session/session_usage.hpp"

namespace zelvo::acp {

// Both forms of one usage update; building them sends nothing.
struct UsageUpdates {
  // For clients that declared custom notifications: the session's id with a SessionUsageUpdate.
  ZelvoSessionNotification zelvo;
  // The protocol's usage_update, for every client.
  zelvo_acp::UsageUpdate protocol;
};

// `used` is the session's total token count when it is greater than 0, else 0; the accumulated
// input and output tokens and the cost come from `totals` (a count that is missing or negative is
// 0; no totals, no cost). The protocol update carries the cost in "USD", only when it is known.
UsageUpdates usage_update_with_cost(const session::Session& session,
                                    const std::optional<session::SessionUsageTotals>& totals,
                                    std::uint64_t context_limit);

// Sends the usage update for `session_id`: first the agent's own notification when
// `custom_notifications`, then the protocol's session/update; stops at the first failed send.
boost::asio::awaitable<AcpResult<void>> send_usage_updates(zelvo_jsonrpc::ConnectionContext connection,
                                                           std::string session_id, UsageUpdates updates,
                                                           bool custom_notifications);

// With `enabled`: "_zelvo/unstable/session/update" for the session with the status
// {"type": "progress", "message": message}, and the send's error when it fails. Without, nothing.
boost::asio::awaitable<AcpResult<void>> send_status_progress(zelvo_jsonrpc::ConnectionContext connection, bool enabled,
                                                             std::string session_id, std::string message);

// {"reason": "turn_failed"}: the data of the internal error that ends a failed turn.
nlohmann::ordered_json turn_failed_error_data();

}  // namespace zelvo::acp
