/*
 * Checks how a ProviderRegistryCell builds its shared registry on first demand from a set of
 * RegistryStartupSteps, and what callers get when a step fails. A test takes the steps from
 * builtin_steps or fills its own, replaces those it wants to observe, moves them into a cell, and
 * then asks the cell or the free functions that look up, list and create through it. Steps hold
 * counters by reference, so each counter is declared before the cell that runs them. A failed TLS
 * load leaves the cell unstarted and open to another attempt, while a failed declarative step
 * costs a warning and keeps the built-ins.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "testing/async_run.hpp"
#include "testing/core/registry_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/providers/init.hpp"

using namespace zelvo::providers;
using zelvo::test_support::builtin_extension;
using zelvo::test_support::ConstructorCalls;
using zelvo::test_support::recording_entry;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;
using zelvo_testing::run_async;

namespace {

// An entry of `type` whose constructor records its calls (into a shared list, so that copies of
// the entry record into the same one) and names its provider after the entry.
ProviderRegistryEntry kind(std::string name, ProviderType type,
                           std::shared_ptr<ConstructorCalls> calls = std::make_shared<ConstructorCalls>()) {
  // The name goes in twice: first as the id the registry looks up, then as the name the created
  // provider reports.
  auto e = recording_entry(name, name, std::move(calls));
  e.metadata.display_name = name + " (" + std::to_string(static_cast<int>(type)) + ")";
  e.provider_type = type;
  return e;
}

// Each call makes a new hook whose coroutine finishes at once with success. The tests here look
// only at whether an entry holds a hook, so it needs no effect of its own.
ProviderCleanupHook hook_named(std::string) {
  return std::make_shared<const std::function<boost::asio::awaitable<std::expected<void, std::string>>()>>(
      []() -> boost::asio::awaitable<std::expected<void, std::string>> { co_return std::expected<void, std::string>{}; });
}

// The client identity stays unset, so the result describes a CA bundle and nothing else.
ProviderTlsConfig ca_only(std::filesystem::path ca) {
  ProviderTlsConfig tls;
  tls.ca_bundle = std::move(ca);
  return tls;
}

// Steps that register openai and huggingface as built-in kinds and attach two hooks.
RegistryStartupSteps builtin_steps(std::atomic<int>& starts) {
  // register_declarative keeps its default here; tests about declared kinds assign their own
  // before the steps move into a cell.
  RegistryStartupSteps steps;
  steps.load_tls = [] { return RegistryResult<std::optional<ProviderTlsConfig>>(ca_only("/etc/pelloran/ca.pem")); };
  steps.register_builtins = [&starts](ProviderRegistry& registry) {
    // Counts runs of this step, not attempts to start. An attempt that fails while loading the TLS
    // settings does not get this far, which is why a test can see two TLS reads but one start.
    ++starts;
    // Registration copies the registry's TLS settings into each entry.
    for (auto e : {kind("openai", ProviderType::Preferred), kind("huggingface", ProviderType::Builtin)}) {
      e.tls = registry.tls();
      registry.insert_entry(std::move(e));
    }
  };
  // huggingface is registered above and github_copilot is not, so the pair covers both a hook that
  // finds its entry and one that has none to attach to.
  steps.cleanup_hooks = [] {
    return std::vector<std::pair<std::string, ProviderCleanupHook>>{{"huggingface", hook_named("huggingface")},
                                                                    {"github_copilot", hook_named("github_copilot")}};
  };
  return steps;
}

// Keeps the order of the listing. Tests that compare two listings use it as it is; tests that care
// only about which ids are present sort it first.
std::vector<std::string> ids_of(const std::vector<std::pair<ProviderMetadata, ProviderType>>& listed) {
  std::vector<std::string> ids;
  for (const auto& [m, t] : listed) ids.push_back(m.name);
  return ids;
}

// Blocks (up to a deadline) until `count` callers are asking: a start-up that does this holds its
// permit until every other caller waits for it.
void wait_for_callers(const std::atomic<int>& asking, int count) {
  // The deadline turns a caller that does not arrive into failed expectations instead of a hung
  // test: when it passes, the function simply returns and the start-up goes on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (asking.load() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

// `count` tasks on a thread pool asking the cell at once; what each got.
std::vector<RegistryResult<SharedProviderRegistry>> ask_concurrently(ProviderRegistryCell& cell,
                                                                     std::atomic<int>& asking, int count) {
  // Fewer threads than callers, on purpose for the waiting tests: a step spinning in
  // wait_for_callers can hold one thread, so the other three must carry nine callers. That works
  // only if a caller waiting in get() suspends its coroutine. If each blocked its thread, the
  // count would stop at 4 of 10 and the step would run into its deadline.
  boost::asio::thread_pool pool(4);
  std::mutex mutex;
  std::vector<RegistryResult<SharedProviderRegistry>> got;
  // The tasks refer to locals of this function and to the caller's cell and counter, which is
  // sound because the pool is joined before the function returns.
  for (int i = 0; i < count; ++i) {
    boost::asio::co_spawn(
        pool,
        [&]() -> boost::asio::awaitable<void> {
          // Counted before get() is awaited, since a start-up held by wait_for_callers needs this
          // count to let get() finish.
          ++asking;
          auto registry = co_await cell.get();
          // Taken after the co_await, so the lock is not held while the coroutine is suspended,
          // when it might resume on another thread. It guards `got`, which tasks on several
          // threads append to.
          std::lock_guard lock(mutex);
          got.push_back(std::move(registry));
        },
        boost::asio::detached);
  }
  // Waits until every task has finished. After that `got` is complete and can be read without the
  // lock; its order is the order of completion, not of spawning.
  pool.join();
  return got;
}

}  // namespace

TEST(ProviderRegistryStartup, TenConcurrentCallersStartItOnceAndShareIt) {
  std::atomic<int> starts = 0;
  std::atomic<int> asking = 0;
  auto steps = builtin_steps(starts);
  // Copied out before the step is replaced, so that the replacement can still call the
  // registration it wraps. The lambda holds this copy by value.
  auto register_builtins = steps.register_builtins;
  steps.register_builtins = [&, register_builtins](ProviderRegistry& registry) {
    // Holding the first start-up open makes the callers overlap. Without it, the first could
    // finish before the others ask, and the test would pass without any concurrency.
    wait_for_callers(asking, 10);
    register_builtins(registry);
  };
  ProviderRegistryCell cell(std::move(steps));
  // Building the cell runs no step; the registry appears with the first request.
  EXPECT_EQ(cell.started(), nullptr);

  std::vector<SharedProviderRegistry> got;
  // A failed result becomes a null pointer, so the checks below can compare plain pointers: equal
  // pointers mean the callers share one registry, not equal copies.
  for (auto& r : ask_concurrently(cell, asking, 10)) got.push_back(r ? *r : nullptr);
  EXPECT_EQ(asking.load(), 10);
  EXPECT_EQ(starts.load(), 1);
  ASSERT_EQ(got.size(), 10u);
  ASSERT_NE(got[0], nullptr);
  for (const auto& r : got) EXPECT_EQ(r, got[0]);
  // started() hands out the registry the callers received, without asking for a start.
  EXPECT_EQ(cell.started(), got[0]);
  // Later calls return it at once.
  auto again = run_async(cell.get());
  ASSERT_THAT(again, HasValue());
  EXPECT_EQ(*again, got[0]);
  EXPECT_EQ(starts.load(), 1);
}

TEST(ProviderRegistryStartup, AStartUpThatFailsWhileOthersWaitLetsTheNextOneStartIt) {
  std::atomic<int> starts = 0;
  std::atomic<int> asking = 0;
  std::atomic<int> tls_reads = 0;
  auto steps = builtin_steps(starts);
  // The first reading of the TLS settings fails once every caller waits; the next succeeds.
  steps.load_tls = [&]() -> RegistryResult<std::optional<ProviderTlsConfig>> {
    // The counter reads 0 for the first attempt and 1 for the second. It is atomic because the
    // attempts may run on different pool threads.
    if (tls_reads++ == 0) {
      wait_for_callers(asking, 10);
      return std::unexpected(std::string("Client private key provided (ZELVO_CLIENT_KEY_PATH) but no certificate "
                                         "(ZELVO_CLIENT_CERT_PATH)"));
    }
    // Having no TLS settings is a success, not an error, so this attempt goes on to register the
    // kinds.
    return std::nullopt;
  };
  ProviderRegistryCell cell(std::move(steps));
  auto got = ask_concurrently(cell, asking, 10);
  ASSERT_EQ(got.size(), 10u);
  const auto failed = std::ranges::count_if(got, [](const auto& r) { return !r.has_value(); });
  // Only the caller whose attempt failed gets the error. Of the nine that waited, one runs the
  // steps again and the other eight share what it built, so there are two TLS reads, one failure
  // and one registration.
  EXPECT_EQ(failed, 1);
  for (const auto& r : got) {
    if (!r) {
      // The cell puts its own prefix before the step's message, so the caller can tell which part
      // of start-up failed.
      EXPECT_EQ(r.error(),
                "failed to load provider TLS config: Client private key provided (ZELVO_CLIENT_KEY_PATH) but no "
                "certificate (ZELVO_CLIENT_CERT_PATH)");
    } else {
      EXPECT_EQ(*r, cell.started());
    }
  }
  EXPECT_NE(cell.started(), nullptr);
  EXPECT_EQ(tls_reads.load(), 2);
  EXPECT_EQ(starts.load(), 1);
}

TEST(ProviderRegistryStartup, StartsAgainAfterTheTlsSettingsAreFixed) {
  zelvo_testing::TempDir dir;
  // A certificate path without a key path is refused by the loader, while the second configuration
  // has both. The files they name need not exist, since only the paths are read.
  auto broken = std::make_unique<zelvo::config::Config>(std::vector<std::filesystem::path>{
      dir.write("broken/config.yaml", "ZELVO_CLIENT_CERT_PATH: /etc/pelloran/client.pem\n")});
  auto fixed = std::make_unique<zelvo::config::Config>(std::vector<std::filesystem::path>{
      dir.write("fixed/config.yaml",
                "ZELVO_CLIENT_CERT_PATH: /etc/pelloran/client.pem\nZELVO_CLIENT_KEY_PATH: /etc/pelloran/client.key\n")});
  const zelvo::config::Config* current = broken.get();

  std::atomic<int> starts = 0;
  auto steps = builtin_steps(starts);
  // Captures the pointer itself by reference, so each attempt reads the configuration that
  // `current` points at then. Capturing its value would tie the cell to the broken one.
  steps.load_tls = [&current] { return zelvo_providers::load_provider_tls_config(*current); };
  ProviderRegistryCell cell(std::move(steps));

  const std::string failure =
      "failed to load provider TLS config: Client certificate provided (ZELVO_CLIENT_CERT_PATH) but no private key "
      "(ZELVO_CLIENT_KEY_PATH)";
  EXPECT_THAT(run_async(cell.get()), ErrorIs(failure));
  // Every operation on the registry reports it, and nothing was registered or kept.
  EXPECT_THAT(run_async(get_registry_entry(cell, "openai")), ErrorIs(failure));
  EXPECT_THAT(run_async(list_provider_metadata(cell)), ErrorIs(failure));
  EXPECT_THAT(run_async(create_provider_probe(cell, "openai", {})), ErrorIs(failure));
  // The four failed requests each stopped at the TLS settings, so the registration step has not
  // run once.
  EXPECT_EQ(starts.load(), 0);
  EXPECT_EQ(cell.started(), nullptr);

  // The same cell is asked again after the switch: the earlier failures were not remembered as its
  // final state.
  current = fixed.get();
  auto registry = run_async(cell.get());
  ASSERT_THAT(registry, HasValue());
  ProviderTlsConfig expected;
  expected.client_identity.emplace("/etc/pelloran/client.pem", "/etc/pelloran/client.key");
  EXPECT_EQ((*registry)->tls(), expected);
  EXPECT_EQ(starts.load(), 1);
}

TEST(ProviderRegistryStartup, AFailedDeclarativeStepLogsOnceAndKeepsTheBuiltins) {
  // Installed before the cell is asked for anything, since the warning is written while the
  // registry starts.
  zelvo_testing::LogCapture log(*zelvo_common::log_target("zelvo::providers::init"));
  std::atomic<int> starts = 0;
  auto steps = builtin_steps(starts);
  steps.register_declarative = [](ProviderRegistry&) -> RegistryResult<void> {
    return std::unexpected(std::string("custom_providers/custom_broken.json: expected value at line 1 column 1"));
  };
  ProviderRegistryCell cell(std::move(steps));
  // The failed step is not reported to this caller: the listing succeeds with the built-in kinds.
  auto listed = run_async(list_provider_metadata(cell));
  ASSERT_THAT(listed, HasValue());
  auto ids = ids_of(*listed);
  // Sorted because the test makes no claim about the order of the listing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"huggingface", "openai"}));
  // Comparing the whole list of warnings checks the count as well as the text: a second line would
  // fail it.
  EXPECT_EQ(log.at("warning"), std::vector<std::string>{"Failed to load custom providers: custom_providers/"
                                                        "custom_broken.json: expected value at line 1 column 1"});
  auto hf = run_async(get_registry_entry(cell, "huggingface"));
  ASSERT_THAT(hf, HasValue());
  // The hook is in place although the declarative step failed.
  EXPECT_NE(hf->cleanup_hook, nullptr);
  // The registration steps saw the TLS settings start-up loaded.
  EXPECT_EQ(hf->tls, ca_only("/etc/pelloran/ca.pem"));
}

TEST(ProviderRegistryStartup, ADeclaredKindReplacesTheBuiltinOfItsIdWithoutItsHook) {
  std::atomic<int> starts = 0;
  auto steps = builtin_steps(starts);
  // Start-up must attach the hooks after the built-ins and before this step. Inserting under an
  // existing id replaces the entry together with its hook; attached any later, the huggingface
  // hook would land on the declared entry.
  steps.register_declarative = [](ProviderRegistry& registry) -> RegistryResult<void> {
    auto declared = kind("huggingface", ProviderType::Declarative);
    declared.catalog_provider_id = "huggingface";
    declared.tls = registry.tls();
    registry.insert_entry(std::move(declared));
    registry.insert_entry(kind("custom_deepseek", ProviderType::Custom));
    return {};
  };
  ProviderRegistryCell cell(std::move(steps));
  auto hf = run_async(get_registry_entry(cell, "huggingface"));
  ASSERT_THAT(hf, HasValue());
  EXPECT_EQ(hf->provider_type, ProviderType::Declarative);
  EXPECT_EQ(hf->catalog_provider_id, "huggingface");
  EXPECT_EQ(hf->cleanup_hook, nullptr);
  // The hook of a kind no step registered was dropped.
  EXPECT_THAT(run_async(get_registry_entry(cell, "github_copilot")), ErrorIs("Unknown provider: github_copilot"));

  // Each entry once, in the same order on every call while nothing changes.
  auto first = run_async(list_provider_metadata(cell));
  auto second = run_async(list_provider_metadata(cell));
  ASSERT_THAT(first, HasValue());
  ASSERT_THAT(second, HasValue());
  EXPECT_EQ(ids_of(*first), ids_of(*second));
  auto ids = ids_of(*first);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"custom_deepseek", "huggingface", "openai"}));
  for (const auto& [metadata, type] : *first) {
    if (metadata.name == "custom_deepseek") {
      EXPECT_EQ(type, ProviderType::Custom);
    }
    if (metadata.name == "openai") {
      EXPECT_EQ(type, ProviderType::Preferred);
    }
  }
}

TEST(ProviderRegistryStartup, LookupsByIdMatchExactlyAndReportTheIdGiven) {
  // A cell without any steps still starts, with an empty registry, so its lookups fail with an
  // unknown id and not with a start-up error.
  ProviderRegistryCell empty(RegistryStartupSteps{});
  std::atomic<int> starts = 0;
  ProviderRegistryCell cell(builtin_steps(starts));
  for (const char* id : {"openai", "", "OpenAI", "openai "}) {
    EXPECT_THAT(run_async(get_registry_entry(empty, id)), ErrorIs(std::string("Unknown provider: ") + id));
  }
  // Ids are neither trimmed nor folded to one case, and the message repeats the id as given:
  // "openai " keeps its trailing space, and an empty id leaves nothing after the colon.
  for (const char* id : {"", "OpenAI", "openai ", "Huggingface"}) {
    EXPECT_THAT(run_async(get_registry_entry(cell, id)), ErrorIs(std::string("Unknown provider: ") + id));
  }
  EXPECT_THAT(run_async(get_registry_entry(cell, "openai")), HasValue());
}

TEST(ProviderRegistryStartup, SetupAndProbeCreationsLookUpThenCallTheConstructorOnce) {
  // Shared by the step, the entry and its copies, so calls made through a copy from the registry
  // still show up here.
  auto calls = std::make_shared<ConstructorCalls>();
  RegistryStartupSteps steps;
  steps.load_tls = [] { return RegistryResult<std::optional<ProviderTlsConfig>>(ca_only("/ca.pem")); };
  steps.register_builtins = [calls](ProviderRegistry& registry) {
    auto e = kind("ollama", ProviderType::Builtin, calls);
    e.tls = registry.tls();
    registry.insert_entry(std::move(e));
  };
  ProviderRegistryCell cell(std::move(steps));

  EXPECT_THAT(run_async(create_provider_for_setup(cell, "Ollama", {builtin_extension("developer")})),
              ErrorIs("Unknown provider: Ollama"));
  EXPECT_THAT(run_async(create_provider_probe(cell, "missing", {})), ErrorIs("Unknown provider: missing"));
  // Both lookups failed, one over a capital letter, and neither reached a constructor.
  EXPECT_TRUE(calls->empty());

  auto setup = run_async(create_provider_for_setup(cell, "ollama", {builtin_extension("developer")}));
  auto probe = run_async(create_provider_probe(cell, "ollama", {}));
  ASSERT_THAT(setup, HasValue());
  ASSERT_THAT(probe, HasValue());
  EXPECT_EQ((*setup)->name(), "ollama");
  // Each creation makes a new provider, even from the same entry.
  EXPECT_NE(setup->get(), probe->get());
  ASSERT_EQ(calls->size(), 2u);
  // run_async finishes the set-up creation before the probe begins, so call 0 is the set-up and
  // call 1 the probe. Neither is given a working directory; the probe flag tells them apart.
  EXPECT_EQ((*calls)[0].extensions, std::vector<std::string>{"developer"});
  EXPECT_FALSE((*calls)[0].probe);
  EXPECT_EQ((*calls)[0].working_dir, std::nullopt);
  EXPECT_EQ((*calls)[0].tls, ca_only("/ca.pem"));
  EXPECT_TRUE((*calls)[1].probe);
  EXPECT_EQ((*calls)[1].working_dir, std::nullopt);
}

TEST(ProviderRegistryStartup, AnEntryCopiedBeforeItsKindIsRemovedStillCreates) {
  std::atomic<int> starts = 0;
  RegistryStartupSteps steps = builtin_steps(starts);
  steps.register_declarative = [](ProviderRegistry& registry) -> RegistryResult<void> {
    registry.insert_entry(kind("custom_local", ProviderType::Custom));
    return {};
  };
  ProviderRegistryCell cell(std::move(steps));
  // This copy carries its own constructor, so it can be used later without the registry.
  auto copy = run_async(get_registry_entry(cell, "custom_local"));
  ASSERT_THAT(copy, HasValue());
  auto registry = cell.started();
  ASSERT_NE(registry, nullptr);
  // The cell and this pointer share one registry, so the removal shows in the next lookup through
  // the cell.
  registry->remove_entries([](std::string_view id) { return id.starts_with("custom_"); });
  EXPECT_THAT(run_async(get_registry_entry(cell, "custom_local")), ErrorIs("Unknown provider: custom_local"));
  auto made = run_async(registry_entry_create(*copy, {}));
  ASSERT_THAT(made, HasValue());
  EXPECT_EQ((*made)->name(), "custom_local");
}
