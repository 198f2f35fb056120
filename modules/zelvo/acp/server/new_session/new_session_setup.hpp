#pragma once

// The first settings of a session that session/new has just stored: missing recipe parameters
// asked of the client, provider and model, the session row updated, its tags stored.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo/recipe/recipe.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::acp {

class AcpServer;

struct NewSessionSettings {
  std::optional<recipe::Recipe> recipe;
  std::optional<std::string> project_id;
  std::optional<std::string> title;
  std::vector<std::pair<std::string, std::string>> tags;
};

boost::asio::awaitable<std::expected<void, zelvo_jsonrpc::ErrorObject>> setup_new_session(
    std::shared_ptr<AcpServer> agent, zelvo_jsonrpc::ConnectionContext connection, session::Session session,
    zelvo_acp::NewSessionRequest request, NewSessionSettings settings);

}  // namespace zelvo::acp
