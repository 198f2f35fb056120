/*
 * Fills the shared completion cache that the line editor reads. refresh_completion_cache asks a
 * CompletionSources for the prompts, the providers, the current provider and the models in turn,
 * merges the models per provider in local containers, and then moves the results into the cache
 * under its exclusive lock. A failure to get the prompts or the current provider returns before
 * the lock, so the cache keeps its content. complete_extension_loading runs this refresh behind
 * the background start of the extensions.
 */
#include "zelvo-cli/session/completion/completion_refresh.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace zelvo_cli {

namespace {

void add_once(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

}  // namespace

boost::asio::awaitable<CliResult> refresh_completion_cache(CompletionSources& sources, std::string session_id,
                                                           std::shared_ptr<SharedCompletionCache> cache) {
  auto prompts = co_await sources.list_prompts(session_id);
  if (!prompts) co_return std::unexpected(std::move(prompts.error()));
  const auto providers = co_await sources.providers();
  auto current = co_await sources.current_provider(session_id);
  if (!current) co_return std::unexpected(std::move(current.error()));

  std::vector<std::string> provider_ids;
  for (const auto& provider : providers) provider_ids.push_back(provider.name);
  auto inventory_read = co_await sources.inventory_models(provider_ids);
  // An unreadable inventory only means fewer models to offer.
  std::map<std::string, std::vector<std::string>> inventory;
  if (inventory_read) inventory = std::move(*inventory_read);
  std::map<std::string, std::string> configured;
  for (const auto& provider : providers)
    if (auto model = sources.configured_model(provider.name)) configured[provider.name] = std::move(*model);

  // Known models come first, then stored ones, then the configured one, and a name keeps its first
  // position: known a, b with stored b, c and configured a gives a, b, c. A provider without
  // models still gets an empty list.
  std::map<std::string, std::vector<std::string>> models;
  for (const auto& provider : providers) {
    std::vector<std::string> list;
    for (const auto& model : provider.known_models) add_once(list, model);
    if (auto found = inventory.find(provider.name); found != inventory.end())
      for (const auto& model : found->second) add_once(list, model);
    if (auto found = configured.find(provider.name); found != configured.end()) add_once(list, found->second);
    models[provider.name] = std::move(list);
  }

  // Taken after the last co_await: a suspended coroutine may resume on another thread, and a mutex
  // must be unlocked by the thread that locked it.
  std::unique_lock lock(cache->lock);
  CompletionCache& data = cache->cache;
  data.prompts.clear();
  data.prompt_info.clear();
  data.prompt_details.clear();
  for (const auto& [extension, listed] : *prompts) {
    auto& names = data.prompts[extension];
    names.clear();
    for (const auto& prompt : listed) names.push_back(prompt.name);
    for (const auto& prompt : listed) {
      // Keyed by prompt name alone: when two extensions offer the same name, the entry written
      // last stays, while data.prompts lists it under both.
      data.prompt_info[prompt.name] = prompt.arguments;
      data.prompt_details[prompt.name] = PromptInfo{prompt.name, prompt.description, prompt.arguments, extension};
    }
  }
  data.provider_names = std::move(provider_ids);
  data.current_provider = std::move(*current);
  data.models = std::move(models);
  data.last_updated = std::chrono::system_clock::now();
  co_return CliResult{};
}

boost::asio::awaitable<ExtensionLoading> complete_extension_loading(std::shared_ptr<CompletionSources> sources,
                                                                    std::string session_id,
                                                                    std::shared_ptr<SharedCompletionCache> cache,
                                                                    ExtensionLoadingTask background,
                                                                    bool refresh_completions) {
  auto loaded = co_await background.wait();
  // A failed start skips the refresh, so the cache stays as it was.
  if (!loaded) co_return loaded;
  if (refresh_completions) {
    auto refreshed = co_await refresh_completion_cache(*sources, std::move(session_id), std::move(cache));
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  }
  co_return loaded;
}

}  // namespace zelvo_cli
