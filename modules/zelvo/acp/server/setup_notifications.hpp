#pragma once

// The figures a client is sent once it has created, loaded or forked a session (how full the
// context is, what the session has cost, which slash commands it offers), and the usage update
// after every turn.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/session/session_usage.hpp"

namespace zelvo::acp {

class AcpServer;

struct SetupSnapshot {
  // As read by the last load, without messages.
  session::Session session;
  // Of the session and every session below it; none when the query failed.
  std::optional<session::SessionUsageTotals> usage_totals;
  // Of the session's model, as the session's provider resolves it.
  std::uint64_t context_limit = 0;
};

// How often load_setup_snapshot gathers the figures before it gives up on a session whose record
// and provider never agree.
inline constexpr int kSetupSnapshotPasses = 8;

// Makes sure the session's agent is attached to this connection and gathers the session record,
// its usage totals and its context limit. The gathering is repeated until the record read before
// and after resolving the provider names the same provider and model and the provider that
// resolved the limit is still the session's; that closes the window in which a concurrent
// provider or model change lands between the reads.
//
// Failures are internal errors "<context>: <cause>" ("Failed to load session for setup
// notifications", "Failed to resolve session provider", "Failed to resolve context limit",
// "Failed to refresh session for setup notifications", "Failed to refresh session provider"), or
// "Session has no model"; get_session_agent's errors come back unchanged. After
// kSetupSnapshotPasses passes without agreement: an internal error saying so.
boost::asio::awaitable<AcpResult<SetupSnapshot>> load_setup_snapshot(std::shared_ptr<AcpServer> server,
                                                                     std::string session_id);

// Sends, stopping at the first failed send: the agent's own usage notification (only with
// `custom_notifications`), the protocol's usage_update, and an available_commands_update with the
// slash commands for the session's working directory (an empty list when
// ZELVO_SLASH_COMMANDS_ENABLED reads as false).
boost::asio::awaitable<AcpResult<void>> send_setup_notifications(zelvo_jsonrpc::ConnectionContext connection,
                                                                 session::Session session,
                                                                 std::optional<session::SessionUsageTotals> usage_totals,
                                                                 std::uint64_t context_limit, bool custom_notifications);

// After a turn: reads the session again, resolves its provider and context limit and sends its
// usage update (the agent's own form first when the client declared custom notifications).
// Answers the record read. Errors as load_setup_snapshot's ("Failed to load session", "Failed to
// resolve session provider", "Session has no model", "Failed to resolve context limit") or the
// error of a failed send; what was sent before it stays sent.
boost::asio::awaitable<AcpResult<session::Session>> send_turn_usage_update(std::shared_ptr<AcpServer> server,
                                                                           zelvo_jsonrpc::ConnectionContext client,
                                                                           std::string session_id);

}  // namespace zelvo::acp
