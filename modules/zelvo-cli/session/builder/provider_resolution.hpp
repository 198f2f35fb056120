#pragma once

// The provider, model and model settings a terminal session runs with, chosen from the command
// line, the stored session being resumed, the recipe, the configuration and, last, the provider's
// registered default model. A missing provider or model ends the command before anything is
// written.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/session/builder/session_builder_config.hpp"
#include "zelvo-cli/session/output/console.hpp"
#include "zelvo-provider-types/model_config.hpp"

namespace zelvo::config {
class Config;
}
namespace zelvo::providers {
class ProviderRegistry;
}
namespace zelvo::session {
class SessionStore;
}

namespace zelvo_cli {

struct ResolvedModel {
  std::string provider;
  std::string model;
  zelvo_provider_types::ModelConfig model_config;
  // What the resumed session had stored (both absent when not resuming a named session).
  std::optional<std::string> stored_provider;
  std::optional<std::string> stored_model;
};

// Prints `text` as the command line's error line and gives the failure that ends the process
// with status 1.
CliError print_and_exit(const output::Console& console, std::string_view text);

// The choice as the session builder makes it. Every failure has been printed already and ends
// the process (its error is `process_exit(1)`).
boost::asio::awaitable<std::expected<ResolvedModel, CliError>> resolve_provider_and_model(
    const SessionBuilderConfig& setup, zelvo::session::SessionStore& store, const zelvo::config::Config& config,
    const zelvo::providers::ProviderRegistry& registry, const output::Console& console);

// Fresh settings for a provider and model: the model's record with the environment's overrides,
// completed from the configuration; with `interactive` off a long prompt-cache lifetime becomes
// "5m". The failure's text as given.
std::expected<zelvo_provider_types::ModelConfig, std::string> fresh_model_config(const std::string& provider,
                                                                                const std::string& model,
                                                                                const zelvo::config::Config& config);

}  // namespace zelvo_cli
