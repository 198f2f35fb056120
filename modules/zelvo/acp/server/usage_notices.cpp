/*
 * Builds and sends what a client hears about token use, cost and progress. One function derives
 * both forms of a usage update from the same numbers, and another sends them in a fixed order over
 * the connection. Progress texts go out as the agent's own notification and depend on a flag from
 * the caller. Failed sends are returned to the caller.
 */
#include "zelvo/acp/server/usage_notices.hpp"

#include <utility>

#include "zelvo-acp/protocol_codec.hpp"

namespace zelvo::acp {

namespace {

// The sign is checked before the cast because a negative value would wrap to a huge one: -5 would
// become 18446744073709551611.
std::uint64_t count_or_zero(const std::optional<std::int32_t>& count) {
  return count && *count > 0 ? static_cast<std::uint64_t>(*count) : 0;
}

}  // namespace

UsageUpdates usage_update_with_cost(const session::Session& session,
                                    const std::optional<session::SessionUsageTotals>& totals,
                                    std::uint64_t context_limit) {
  const std::uint64_t used = count_or_zero(session.usage.total_tokens);
  std::optional<double> cost;
  SessionUsageUpdate own;
  own.used = used;
  own.context_limit = context_limit;
  if (totals) {
    own.accumulated_input_tokens = count_or_zero(totals->usage.input_tokens);
    own.accumulated_output_tokens = count_or_zero(totals->usage.output_tokens);
    cost = totals->cost;
  }
  own.accumulated_cost = cost;

  zelvo_acp::UsageUpdate protocol;
  protocol.used = used;
  protocol.size = context_limit;
  // This tests whether a cost is present, not its amount, so a known cost of 0.0 is still sent.
  if (cost) protocol.cost = zelvo_acp::Cost{*cost, "USD", std::nullopt};

  return UsageUpdates{ZelvoSessionNotification{session.id, ZelvoSessionUpdate(std::move(own))}, std::move(protocol)};
}

// The own notification already carries the session id it was built with, and session_id goes into
// the protocol's one, so both must name the same session.
boost::asio::awaitable<AcpResult<void>> send_usage_updates(zelvo_jsonrpc::ConnectionContext connection,
                                                           std::string session_id, UsageUpdates updates,
                                                           bool custom_notifications) {
  if (custom_notifications) {
    // The connection is not moved here because the protocol notification below still needs it.
    auto own = co_await send_zelvo_session_update(connection, std::move(updates.zelvo));
    if (!own) co_return own;
  }
  zelvo_acp::SessionNotification notification{std::move(session_id), zelvo_acp::SessionUpdate(std::move(updates.protocol)),
                                              std::nullopt};
  auto params = zelvo_acp::encode(notification);
  std::string method(zelvo_acp::method::kSessionUpdate);
  auto sent = co_await connection.notify(std::move(method), std::move(params));
  if (!sent) co_return std::unexpected(send_failed(sent.error()));
  co_return AcpResult<void>{};
}

boost::asio::awaitable<AcpResult<void>> send_status_progress(zelvo_jsonrpc::ConnectionContext connection, bool enabled,
                                                             std::string session_id, std::string message) {
  // Returning before the connection is used means a disabled call succeeds even when the
  // connection is closed.
  if (!enabled) co_return AcpResult<void>{};
  ZelvoSessionNotification notification{
      std::move(session_id), StatusMessageUpdate{StatusMessage{StatusMessageType::Progress, std::move(message)}}};
  auto sent = co_await send_zelvo_session_update(std::move(connection), std::move(notification));
  co_return sent;
}

nlohmann::ordered_json turn_failed_error_data() { return nlohmann::ordered_json{{"reason", "turn_failed"}}; }

}  // namespace zelvo::acp
