/*
 * Checks that a completion refresh turns the answers of scripted sources into the expected cache,
 * and that a refresh which fails leaves the old contents in place. A test sets the public fields
 * of the fake, runs the refresh to its end through a blocking helper and then reads the shared
 * cache and what the fake recorded. The last two tests put the same refresh behind a background
 * extension task, whose own result has to come through unless the start or the refresh fails.
 */
#include "zelvo-cli/session/completion/completion_refresh.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "testing/async_run.hpp"

namespace zelvo_cli {
namespace {

using Models = std::map<std::string, std::vector<std::string>>;

// Each coroutine answers from a field without suspending, so a test sets the fields before the run
// and reads the recorded values after it.
class FakeSources final : public CompletionSources {
 public:
  boost::asio::awaitable<std::expected<ListedPrompts, CliError>> list_prompts(std::string session_id) override {
    asked_sessions.push_back(session_id);
    ++calls;
    co_return prompts;
  }
  boost::asio::awaitable<std::vector<ProviderModels>> providers() override {
    ++calls;
    co_return provider_list;
  }
  boost::asio::awaitable<std::expected<std::string, CliError>> current_provider(std::string) override {
    ++calls;
    co_return current;
  }
  boost::asio::awaitable<std::expected<Models, CliError>> inventory_models(std::vector<std::string> ids) override {
    ++calls;
    inventory_asked = ids;
    co_return inventory;
  }
  // Not counted in calls, unlike the coroutines. A provider missing from the map yields nullopt,
  // which is how p3 in the merge test ends up with no models at all.
  std::optional<std::string> configured_model(const std::string& provider_id) override {
    auto found = configured.find(provider_id);
    if (found == configured.end()) return std::nullopt;
    return found->second;
  }

  // The defaults describe a refresh that succeeds with empty lists and the provider p1, so a test
  // sets only the answers it is about.
  std::expected<ListedPrompts, CliError> prompts = ListedPrompts{};
  std::vector<ProviderModels> provider_list;
  std::expected<std::string, CliError> current = std::string("p1");
  std::expected<Models, CliError> inventory = Models{};
  std::map<std::string, std::string> configured;
  std::vector<std::string> asked_sessions;
  std::vector<std::string> inventory_asked;
  // Rises when a coroutine body runs, which for an awaitable is when it is awaited, not when the
  // method is called.
  int calls = 0;
};

// Blocks until the coroutine is done, so the sources may live on the caller's stack. The session
// id is fixed, and the prompt test checks that this id is passed on.
CliResult refresh(FakeSources& sources, const std::shared_ptr<SharedCompletionCache>& cache) {
  return zelvo_testing::run_async(refresh_completion_cache(sources, "session-1", cache));
}

TEST(CompletionRefreshTest, ModelListsMergeKnownInventoryAndConfiguredModelsOnce) {
  FakeSources sources;
  // For p1 the known a and b come first, the inventory adds c and d but not a second a, and the
  // configured b is already there, giving a, b, c, d. p2 gets only its configured x, and p4 adds y
  // after a single k.
  sources.provider_list = {{"p1", {"a", "b"}}, {"p2", {}}, {"p3", {}}, {"p4", {"k"}}};
  sources.inventory = Models{{"p1", {"c", "a", "d"}}, {"p4", {"k"}}, {"unregistered", {"z"}}};
  sources.configured = {{"p1", "b"}, {"p2", "x"}, {"p4", "y"}};
  auto cache = std::make_shared<SharedCompletionCache>();
  ASSERT_TRUE(refresh(sources, cache));
  const auto& data = cache->cache;
  EXPECT_EQ(data.provider_names, (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
  EXPECT_EQ(data.current_provider, "p1");
  // The inventory is asked for all the listed providers in list order, including those with known
  // models.
  EXPECT_EQ(sources.inventory_asked, data.provider_names);
  // p3 keeps an entry with an empty list, while the unregistered provider from the inventory gets
  // none.
  EXPECT_EQ(data.models, (Models{{"p1", {"a", "b", "c", "d"}}, {"p2", {"x"}}, {"p3", {}}, {"p4", {"k", "y"}}}));
}

TEST(CompletionRefreshTest, UnreadableInventoryLeavesKnownAndConfiguredModels) {
  FakeSources sources;
  sources.provider_list = {{"p1", {"a"}}};
  // An inventory error is tolerated: the refresh still succeeds, and only the inventory's share of
  // the merge is absent.
  sources.inventory = std::unexpected(CliError("database is locked"));
  sources.configured = {{"p1", "b"}};
  auto cache = std::make_shared<SharedCompletionCache>();
  ASSERT_TRUE(refresh(sources, cache));
  EXPECT_EQ(cache->cache.models, (Models{{"p1", {"a", "b"}}}));
}

TEST(CompletionRefreshTest, PromptsOfEveryExtensionWithTheirDetails) {
  FakeSources sources;
  const std::vector<PromptArgumentInfo> arguments = {{"path", true, "the file"}, {"depth", false, std::nullopt}};
  // Prompt names are kept for each extension, but details are keyed by the prompt name alone. The
  // three listed prompts therefore leave two details, because both extensions offer "shared".
  sources.prompts = ListedPrompts{
      {"one", {{"shared", "from one", arguments}, {"solo", std::nullopt, std::nullopt}}},
      {"two", {{"shared", "from two", std::nullopt}}},
  };
  auto cache = std::make_shared<SharedCompletionCache>();
  ASSERT_TRUE(refresh(sources, cache));
  const auto& data = cache->cache;
  EXPECT_EQ(data.prompts, (Models{{"one", {"shared", "solo"}}, {"two", {"shared"}}}));
  ASSERT_EQ(data.prompt_details.size(), 2U);
  const PromptInfo& shared = data.prompt_details.at("shared");
  // The one processed last wins; each extension's own version stays consistent.
  if (shared.extension == "one") {
    EXPECT_EQ(shared.description, "from one");
    EXPECT_EQ(shared.arguments, arguments);
  } else {
    EXPECT_EQ(shared.extension, "two");
    EXPECT_EQ(shared.description, "from two");
    EXPECT_EQ(shared.arguments, std::nullopt);
  }
  // Both maps must hold the same extension's version, or the arguments would not belong to the
  // description next to them.
  EXPECT_EQ(data.prompt_info.at("shared"), shared.arguments);
  EXPECT_EQ(data.prompt_details.at("solo"), (PromptInfo{"solo", std::nullopt, std::nullopt, "one"}));
  EXPECT_EQ(sources.asked_sessions, (std::vector<std::string>{"session-1"}));
}

TEST(CompletionRefreshTest, ARefreshReplacesEverythingItWritesButNotTheHint) {
  auto cache = std::make_shared<SharedCompletionCache>();
  cache->cache.prompts["gone"] = {"old-prompt"};
  cache->cache.prompt_info["old-prompt"] = std::nullopt;
  cache->cache.prompt_details["old-prompt"] = PromptInfo{"old-prompt", std::nullopt, std::nullopt, "gone"};
  cache->cache.models["old-provider"] = {"m"};
  cache->cache.provider_names = {"old-provider"};
  // The hint does not come from the sources. A refresh that assigned a whole new cache object
  // would lose it.
  cache->cache.hint = HintState::ExitArmed;
  FakeSources sources;
  sources.provider_list = {{"p1", {}}};
  sources.prompts = ListedPrompts{{"kept", {{"fresh", std::nullopt, std::nullopt}}}};
  ASSERT_TRUE(refresh(sources, cache));
  const auto& data = cache->cache;
  EXPECT_EQ(data.prompts, (Models{{"kept", {"fresh"}}}));
  EXPECT_EQ(data.prompt_info.count("old-prompt"), 0U);
  EXPECT_EQ(data.prompt_details.count("old-prompt"), 0U);
  EXPECT_EQ(data.models, (Models{{"p1", {}}}));
  EXPECT_EQ(data.provider_names, (std::vector<std::string>{"p1"}));
  EXPECT_EQ(data.hint, HintState::ExitArmed);
}

TEST(CompletionRefreshTest, FailuresOfTheLeaseOrTheProviderLeaveTheCacheAlone) {
  // The second round matters most: the prompts have already been read when the provider lookup
  // fails, so any write made before all required answers are in would show up as "ext2" or
  // "after".
  for (const bool lease_fails : {true, false}) {
    auto cache = std::make_shared<SharedCompletionCache>();
    cache->cache.provider_names = {"before"};
    cache->cache.models["before"] = {"m1"};
    cache->cache.prompts["ext"] = {"p"};
    cache->cache.current_provider = "before";
    FakeSources sources;
    sources.provider_list = {{"after", {"m2"}}};
    sources.prompts = ListedPrompts{{"ext2", {{"q", std::nullopt, std::nullopt}}}};
    if (lease_fails)
      sources.prompts = std::unexpected(CliError("session not found"));
    else
      sources.current = std::unexpected(CliError("Failed to propagate mode to provider: no key"));
    auto result = refresh(sources, cache);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              lease_fails ? "session not found" : "Failed to propagate mode to provider: no key");
    EXPECT_EQ(cache->cache.provider_names, (std::vector<std::string>{"before"}));
    EXPECT_EQ(cache->cache.current_provider, "before");
    EXPECT_EQ(cache->cache.models, (Models{{"before", {"m1"}}}));
    EXPECT_EQ(cache->cache.prompts, (Models{{"ext", {"p"}}}));
    // A failed lease stops before anything else is asked.
    if (lease_fails) {
      EXPECT_EQ(sources.calls, 1);
    }
  }
}

// --- the follow-up of the background extension start ------------------------------------------------

struct FollowUp {
  ExtensionLoading result;
  int source_calls = 0;
};

// Runs the follow-up behind a task that ends at once with the given result. The fake is copied, so
// the caller's object keeps its fields and its call count, and source_calls counts this run alone.
FollowUp run_follow_up(ExtensionLoading background_result, bool refresh_completions, FakeSources* prepared,
                       const std::shared_ptr<SharedCompletionCache>& cache) {
  auto sources = std::make_shared<FakeSources>(*prepared);
  // The lambda captures the locals by reference, so it has to be named and stay alive until
  // run_async returns. Calling a temporary lambda here would leave the coroutine with dangling
  // captures.
  auto task = [&]() -> boost::asio::awaitable<ExtensionLoading> {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto body = [background_result]() -> boost::asio::awaitable<ExtensionLoading> { co_return background_result; };
    auto on_exception = [](std::exception_ptr) -> ExtensionLoading { return std::unexpected(CliError("thrown")); };
    auto background = ExtensionLoadingTask::spawn(executor, body, on_exception);
    auto result = co_await complete_extension_loading(sources, "session-1", cache, background, refresh_completions);
    co_return result;
  };
  auto result = zelvo_testing::run_async(task());
  return FollowUp{std::move(result), sources->calls};
}

TEST(CompletionRefreshTest, FollowUpYieldsTheFailuresAndRefreshesOnlyWhenAsked) {
  const std::vector<ExtensionStartFailure> failures = {{"broken", "exited early"}};
  FakeSources sources;
  sources.provider_list = {{"p1", {"m"}}};

  auto untouched = std::make_shared<SharedCompletionCache>();
  // With the refresh off the start result still comes through, but no source is asked and the
  // cache stays empty.
  auto off = run_follow_up(failures, false, &sources, untouched);
  ASSERT_TRUE(off.result);
  EXPECT_EQ(*off.result, failures);
  EXPECT_EQ(off.source_calls, 0);
  EXPECT_TRUE(untouched->cache.provider_names.empty());

  auto filled = std::make_shared<SharedCompletionCache>();
  auto on = run_follow_up(failures, true, &sources, filled);
  ASSERT_TRUE(on.result);
  EXPECT_EQ(*on.result, failures);
  EXPECT_EQ(filled->cache.models, (Models{{"p1", {"m"}}}));
}

TEST(CompletionRefreshTest, FollowUpPassesOnTheStartErrorOrTheRefreshError) {
  FakeSources sources;
  auto cache = std::make_shared<SharedCompletionCache>();
  // The refresh is asked for here, yet a failed start skips it, as the count of zero shows.
  auto start_failed = run_follow_up(std::unexpected(CliError("Extension loading task failed: boom")), true, &sources, cache);
  ASSERT_FALSE(start_failed.result);
  EXPECT_EQ(start_failed.result.error().message, "Extension loading task failed: boom");
  EXPECT_EQ(start_failed.source_calls, 0);

  sources.current = std::unexpected(CliError("no provider"));
  // The start itself succeeds with one failure in its list. The refresh error takes the place of
  // that list in the result.
  auto refresh_failed = run_follow_up(std::vector<ExtensionStartFailure>{{"x", "y"}}, true, &sources, cache);
  ASSERT_FALSE(refresh_failed.result);
  EXPECT_EQ(refresh_failed.result.error().message, "no provider");
}

}  // namespace
}  // namespace zelvo_cli
