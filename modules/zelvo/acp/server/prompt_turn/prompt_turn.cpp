#include "zelvo/acp/server/prompt_turn/prompt_turn.hpp"

#include <nlohmann/json.hpp>

namespace zelvo::acp {

boost::asio::awaitable<AcpResult<TurnOutcome>> prompt_turn(std::string, agents::ReplyStreamPtr stream,
                                                           std::shared_ptr<AcpServer>, zelvo_jsonrpc::ConnectionContext,
                                                           zelvo_common::CancellationToken) {
  // Forwarding a turn's events to the client comes with the turn loop; until then the started
  // turn is given back unread.
  stream.reset();
  co_return std::unexpected(internal_error(nlohmann::ordered_json("the prompt turn is not available in this build")));
}

}  // namespace zelvo::acp
