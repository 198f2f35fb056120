/*
 * Settles how many tokens a model's context holds. A positive setting becomes an override handed
 * to the provider, whose answer is the result either way. A missing setting just means no
 * override, while a zero or unreadable one ends the call before the provider is asked.
 */
#include "zelvo/agents/context_limit.hpp"

#include <optional>
#include <string>

#include "zelvo-common/record_reader.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo::agents {

boost::asio::awaitable<std::expected<std::size_t, config::ConfigError>> resolve_context_limit(
    zelvo_provider_types::Provider& provider, std::string_view model_name, const config::Config& config) {
  std::optional<std::size_t> override_limit;
  const auto setting = config.get_param_as("ZELVO_CONTEXT_LIMIT", zelvo_common::read_u64);
  if (setting) {
    if (*setting == 0)
      co_return std::unexpected(config::ConfigError::deserialize("ZELVO_CONTEXT_LIMIT must be greater than 0"));
    override_limit = static_cast<std::size_t>(*setting);
  } else if (setting.error().kind() != config::ConfigError::Kind::NotFound) {
    co_return std::unexpected(setting.error());
  }
  // Copied into the coroutine's frame, so the name stays alive while the provider's call is
  // suspended.
  const std::string model(model_name);
  const std::size_t limit = co_await provider.context_limit(model, override_limit);
  co_return limit;
}

boost::asio::awaitable<std::expected<std::size_t, config::ConfigError>> resolve_context_limit(
    zelvo_provider_types::Provider& provider, std::string_view model_name) {
  auto limit = co_await resolve_context_limit(provider, model_name, config::Config::global());
  co_return limit;
}

}  // namespace zelvo::agents
