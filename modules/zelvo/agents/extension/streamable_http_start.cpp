#include "zelvo/agents/extension/streamable_http_start.hpp"

namespace zelvo::agents::extension {

boost::asio::awaitable<std::expected<ConnectedClient, ExtensionError>> connect_streamable_http_extension(
    config::ExtensionConfig::StreamableHttp, ConnectionSettings) {
  co_return std::unexpected(
      ExtensionError::start_failed("streamable HTTP extensions are not available in this build"));
}

}  // namespace zelvo::agents::extension
