#pragma once

// How many tokens fit into the context window of a session's model: ZELVO_CONTEXT_LIMIT when it
// is set (environment first, then the configuration files), else the provider's own answer.

#include <cstddef>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo/config/config_error.hpp"

namespace zelvo_provider_types {
class Provider;
}
namespace zelvo::config {
class Config;
}

namespace zelvo::agents {

// Reads the setting on every call. A 0 fails with the deserialisation error "ZELVO_CONTEXT_LIMIT
// must be greater than 0", any other unreadable setting with the store's own error; the provider
// is not asked then.
boost::asio::awaitable<std::expected<std::size_t, config::ConfigError>> resolve_context_limit(
    zelvo_provider_types::Provider& provider, std::string_view model_name, const config::Config& config);
boost::asio::awaitable<std::expected<std::size_t, config::ConfigError>> resolve_context_limit(
    zelvo_provider_types::Provider& provider, std::string_view model_name);

}  // namespace zelvo::agents
