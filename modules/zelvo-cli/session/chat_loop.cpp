#include "zelvo-cli/session/chat_loop.hpp"

namespace zelvo_cli {

boost::asio::awaitable<CliResult> interactive(CliSession&, std::optional<std::string>, const output::Console&) {
  co_return std::unexpected(CliError("the interactive chat loop is not available in this build"));
}

}  // namespace zelvo_cli
