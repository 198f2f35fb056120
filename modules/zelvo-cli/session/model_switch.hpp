#pragma once

// "/model": shows the session's model, or moves the session to another model of its provider or
// to another provider and model, after checking the request against the provider registry and
// the providers involved. Refusals are reported and change nothing; the new provider and model
// are stored in the session only once everything else has worked.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/session/cli_session.hpp"
#include "zelvo-cli/session/new_session.hpp"
#include "zelvo-cli/session/output/console.hpp"
#include "zelvo-provider-types/model_config.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo_cli {

// Errors are those that end the session: the session's provider or model settings, the new
// settings, the context limits, storing the switch and refreshing the completion data (which
// happens after the switch is stored; without `refresh_completions` nothing is refreshed).
boost::asio::awaitable<CliResult> switch_model(CliSession& session, std::optional<std::string> provider,
                                               std::optional<std::string> model, const output::Console& console,
                                               const zelvo::config::Config& config,
                                               const CompletionRefresh& refresh_completions);

// Fresh settings for the provider and model, with the configuration's and environment's model
// settings, completed for the provider; the temperature and the tool shim choices of `current`
// are kept. "Failed to create model configuration: ..." on failure.
std::expected<zelvo_provider_types::ModelConfig, CliError> target_model_config(
    std::string_view provider, std::string_view model, const zelvo_provider_types::ModelConfig& current,
    const zelvo::config::Config& config);

}  // namespace zelvo_cli
