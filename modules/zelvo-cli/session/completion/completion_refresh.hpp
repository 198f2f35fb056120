#pragma once

// Filling the line editor's completion data from what the agent knows: the prompts of the
// session's running extensions, the registered providers and the models of each (known ones, the
// stored inventory, the model the configuration records), and the provider the session uses.
// Everything is gathered first; the cache is then replaced in one locked update, so a reader sees
// either the old or the new content.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/session/cli_session.hpp"
#include "zelvo-cli/session/completion/completion_cache.hpp"

namespace zelvo::agents {
class AgentServices;
}

namespace zelvo_cli {

struct ListedPrompt {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::vector<PromptArgumentInfo>> arguments;
};

// Extension name -> its prompts in listed order.
using ListedPrompts = std::unordered_map<std::string, std::vector<ListedPrompt>>;

struct ProviderModels {
  std::string name;                       // the provider id
  std::vector<std::string> known_models;  // in the registry's order
};

// Where the refresh gathers from; the agent's services in the program, fakes in tests.
class CompletionSources {
 public:
  virtual ~CompletionSources() = default;
  // The prompts of the session's extensions (a failing extension is left out); an error when the
  // session's extensions cannot be had.
  virtual boost::asio::awaitable<std::expected<ListedPrompts, CliError>> list_prompts(std::string session_id) = 0;
  // Every registered provider, in the registry's order.
  virtual boost::asio::awaitable<std::vector<ProviderModels>> providers() = 0;
  // The name of the session's provider, or why it cannot be had.
  virtual boost::asio::awaitable<std::expected<std::string, CliError>> current_provider(std::string session_id) = 0;
  // Provider id -> the model ids of its stored inventory, in stored order.
  virtual boost::asio::awaitable<std::expected<std::map<std::string, std::vector<std::string>>, CliError>>
  inventory_models(std::vector<std::string> provider_ids) = 0;
  // The model the configuration records for the provider (empty or none: none).
  virtual std::optional<std::string> configured_model(const std::string& provider_id) = 0;
};

// The sources over the agent's services, the provider registry, the stored inventory and the
// process's configuration.
std::shared_ptr<CompletionSources> agent_completion_sources(std::shared_ptr<zelvo::agents::AgentServices> agent);

// Errors of the extension lease and of the session's provider are returned with the cache left
// as it was; an unreadable inventory only leaves its models out.
boost::asio::awaitable<CliResult> refresh_completion_cache(CompletionSources& sources, std::string session_id,
                                                           std::shared_ptr<SharedCompletionCache> cache);
boost::asio::awaitable<CliResult> refresh_completion_cache(std::string session_id,
                                                           std::shared_ptr<zelvo::agents::AgentServices> agent,
                                                           std::shared_ptr<SharedCompletionCache> cache);
// The same for the session's own id, agent services and cache.
boost::asio::awaitable<CliResult> refresh_completion_cache(CliSession& session);

// The follow-up of the background extension start: waits for it and, with `refresh_completions`,
// refreshes the cache. The start's failures, its own error, or the refresh's error (which then
// replaces the failures).
boost::asio::awaitable<ExtensionLoading> complete_extension_loading(std::shared_ptr<CompletionSources> sources,
                                                                    std::string session_id,
                                                                    std::shared_ptr<SharedCompletionCache> cache,
                                                                    ExtensionLoadingTask background,
                                                                    bool refresh_completions);
boost::asio::awaitable<ExtensionLoading> complete_extension_loading(std::string session_id,
                                                                    std::shared_ptr<zelvo::agents::AgentServices> agent,
                                                                    std::shared_ptr<SharedCompletionCache> cache,
                                                                    ExtensionLoadingTask background,
                                                                    bool refresh_completions);

// Puts the follow-up in place of the session's background extension start, so that awaiting the
// extensions also awaits the refresh. Nothing when the session has no background start.
void start_completion_follow_up(CliSession& session, const boost::asio::any_io_executor& executor,
                                bool refresh_completions);

}  // namespace zelvo_cli
