/*
 * Connects the completion cache to live program data and ties its filling to the extensions'
 * background start. `AgentCompletionSources` turns agent, registry, inventory and configuration
 * results into the plain types that completion works with. The `refresh_completion_cache` and
 * `complete_extension_loading` overloads build such a source and pass it to the overloads that
 * take one. `start_completion_follow_up` replaces the session's loading task with one that runs
 * this follow-up, so whoever waits for the session's extensions waits for the new task.
 */
#include <exception>

#include "zelvo-cli/session/completion/completion_refresh.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-providers/provider_metadata.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/providers_section.hpp"
#include "zelvo/providers/init.hpp"
#include "zelvo/providers/inventory/inventory_refresh.hpp"
#include "zelvo/providers/inventory/inventory_store.hpp"
#include "zelvo/session/messages.hpp"

// The completion data's sources in the running program: the agent's services, the provider
// registry, the stored model inventory and the process's configuration.

namespace zelvo_cli {

namespace {

namespace agents = zelvo::agents;

class AgentCompletionSources final : public CompletionSources {
 public:
  explicit AgentCompletionSources(std::shared_ptr<agents::AgentServices> agent) : agent_(std::move(agent)) {}

  boost::asio::awaitable<std::expected<ListedPrompts, CliError>> list_prompts(std::string session_id) override {
    auto record = co_await zelvo::session::get_session(*agent_->store, session_id, false);
    if (!record) co_return std::unexpected(CliError(record.error().display()));
    // The prompts are asked for through this lease, which is built from the stored record; the
    // local keeps it alive until the listing has returned.
    auto lease = co_await agent_->extension_manager()->build_session_lease(*record);
    if (!lease) co_return std::unexpected(CliError(lease.error().message));
    auto listed = co_await lease->list_prompts(zelvo_common::CancellationToken());
    ListedPrompts out;
    for (auto& [extension, prompts] : listed) {
      // Indexing creates the entry, so an extension that lists no prompts still appears, with an
      // empty list.
      auto& target = out[extension];
      for (auto& prompt : prompts) {
        ListedPrompt entry{std::move(prompt.name), std::move(prompt.description), std::nullopt};
        // A prompt without an argument list keeps `nullopt`, which stays distinct from a list that
        // is present but empty.
        if (prompt.arguments) {
          std::vector<PromptArgumentInfo> arguments;
          // An argument that does not say whether it is required is treated as optional.
          for (auto& argument : *prompt.arguments)
            arguments.push_back({std::move(argument.name), argument.required.value_or(false),
                                 std::move(argument.description)});
          entry.arguments = std::move(arguments);
        }
        target.push_back(std::move(entry));
      }
    }
    co_return out;
  }

  boost::asio::awaitable<std::vector<ProviderModels>> providers() override {
    auto listed = co_await zelvo::providers::list_provider_metadata();
    std::vector<ProviderModels> out;
    // The return type has no room for an error, so an unreadable registry looks like one without
    // providers.
    if (!listed) co_return out;
    for (const auto& [metadata, type] : *listed) {
      ProviderModels entry{metadata.name, {}};
      for (const auto& model : metadata.known_models.list()) entry.known_models.push_back(model.name);
      out.push_back(std::move(entry));
    }
    co_return out;
  }

  boost::asio::awaitable<std::expected<std::string, CliError>> current_provider(std::string session_id) override {
    // Sets the session's provider up if need be and then asks it for its name, so this can fail
    // where reading a stored name would not.
    auto provider = co_await agents::ensure_session_provider(*agent_->provider_manager, std::move(session_id));
    if (!provider) co_return std::unexpected(CliError(provider.error().message));
    co_return (*provider)->name();
  }

  boost::asio::awaitable<std::expected<std::map<std::string, std::vector<std::string>>, CliError>> inventory_models(
      std::vector<std::string> provider_ids) override {
    auto registry = co_await zelvo::providers::provider_registry_get();
    if (!registry) co_return std::unexpected(CliError(registry.error()));
    zelvo::providers::ProviderInventory inventory(agent_->store);
    auto views = co_await zelvo::providers::inventory_list_entries(inventory, *registry, std::move(provider_ids));
    // The cause is replaced by a fixed text, unlike the registry error above, which is passed on.
    if (!views) co_return std::unexpected(CliError("the stored model inventory cannot be read"));
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& view : *views) {
      // As with the prompts, a provider whose view holds no models still gets a key with an empty
      // list.
      auto& models = out[view.provider_id];
      for (const auto& model : view.models) models.push_back(model.model_id);
    }
    co_return out;
  }

  std::optional<std::string> configured_model(const std::string& provider_id) override {
    auto entry = zelvo::config::read_providers_config(zelvo::config::Config::global(), provider_id);
    // An empty model name counts as not configured, so callers get either a usable name or
    // nothing.
    if (!entry || entry->model.empty()) return std::nullopt;
    return entry->model;
  }

 private:
  std::shared_ptr<agents::AgentServices> agent_;
};

}  // namespace

std::shared_ptr<CompletionSources> agent_completion_sources(std::shared_ptr<zelvo::agents::AgentServices> agent) {
  return std::make_shared<AgentCompletionSources>(std::move(agent));
}

boost::asio::awaitable<CliResult> refresh_completion_cache(std::string session_id,
                                                           std::shared_ptr<zelvo::agents::AgentServices> agent,
                                                           std::shared_ptr<SharedCompletionCache> cache) {
  auto sources = agent_completion_sources(std::move(agent));
  // The other overload receives a plain reference, so `sources` has to stay in this frame until
  // the await is over.
  auto result = co_await refresh_completion_cache(*sources, std::move(session_id), std::move(cache));
  co_return result;
}

boost::asio::awaitable<CliResult> refresh_completion_cache(CliSession& session) {
  // The three arguments select the overload that takes an id, the agent and the cache; its
  // parameters are values, so it works on its own copy of the id and shares the other two.
  auto refreshed = co_await refresh_completion_cache(session.session_id, session.agent, session.completion_cache);
  co_return refreshed;
}

boost::asio::awaitable<ExtensionLoading> complete_extension_loading(std::string session_id,
                                                                    std::shared_ptr<zelvo::agents::AgentServices> agent,
                                                                    std::shared_ptr<SharedCompletionCache> cache,
                                                                    ExtensionLoadingTask background,
                                                                    bool refresh_completions) {
  auto sources = agent_completion_sources(std::move(agent));
  auto result = co_await complete_extension_loading(std::move(sources), std::move(session_id), std::move(cache),
                                                    std::move(background), refresh_completions);
  co_return result;
}

void start_completion_follow_up(CliSession& session, const boost::asio::any_io_executor& executor,
                                bool refresh_completions) {
  // Without a background start there is nothing to follow, and no completion work is started here
  // either, whatever `refresh_completions` says.
  if (!session.extension_loading) return;
  // The old task is taken out before the new one is put in its place. The new body carries it
  // along, so its result is not lost.
  ExtensionLoadingTask background = std::move(*session.extension_loading);
  session.extension_loading.reset();
  // Everything is captured by value and `session` is not, so the spawned body does not depend on
  // the session object staying in place. The lambda is not mutable, so the captured task is passed
  // on as a copy.
  auto body = [sources = agent_completion_sources(session.agent), id = session.session_id,
               cache = session.completion_cache, background, refresh_completions]() {
    return complete_extension_loading(sources, id, cache, background, refresh_completions);
  };
  // Turns an exception from the body into an `ExtensionLoading` error, which
  // `await_extension_loading` then returns like any other failed start.
  auto on_exception = extension_loading_failed;
  session.extension_loading = ExtensionLoadingTask::spawn(executor, std::move(body), std::move(on_exception));
}

}  // namespace zelvo_cli
