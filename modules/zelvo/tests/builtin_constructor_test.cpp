/*
 * Checks how builtin_constructor_body turns a set of routines into one constructor that picks a
 * routine from the probe flag and the optional directory. The recording routines append each call
 * to a vector owned by the test, and run_async drives the returned coroutine to a provider or an
 * error. Those routines hold references to the vector and to the fail flag, so both must outlive
 * every run. Further tests go through the registry entry operations and check the default
 * directory.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/async_run.hpp"
#include "testing/core/registry_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/providers/builtin_constructor.hpp"

using namespace zelvo::providers;
using zelvo::test_support::builtin_extension;
using zelvo::test_support::ScriptedProvider;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;
using zelvo_testing::run_async;

namespace {

using Made = std::unique_ptr<ScriptedProvider>;

// One routine run as seen from inside the routine. Extensions are reduced to their names, and dir
// stays empty for the routines that take no directory.
struct RoutineCall {
  std::string routine;
  std::vector<std::string> extensions;
  std::optional<std::filesystem::path> dir;
  std::optional<ProviderTlsConfig> tls;
};

// Keeps the order of the list, so comparing the result also checks that the extensions were not
// reordered.
std::vector<std::string> names_of(const std::vector<zelvo::config::ExtensionConfig>& extensions) {
  std::vector<std::string> out;
  for (const auto& x : extensions) out.push_back(x.name());
  return out;
}

// Three routines that record their calls and name their provider after the routine (and the
// directory); `fail` makes every routine fail.
BuiltinRoutines<Made> recording_routines(std::vector<RoutineCall>& calls, const bool& fail) {
  // Builds a routine of the shape without a directory. The name is captured by value because
  // flat's parameter is gone once it returns; calls and fail stay references, so a test can flip
  // the flag later.
  auto flat = [&calls, &fail](std::string routine) -> BuiltinRoutine<Made> {
    // This lambda is itself a coroutine and reads its captures while running, so the closure has
    // to stay alive until the coroutine has finished.
    return [&calls, &fail, routine](std::vector<zelvo::config::ExtensionConfig> extensions,
                                    std::optional<ProviderTlsConfig> tls) -> BuiltinRoutineResult<Made> {
      // Recorded before the fail check, so that failed runs are counted as well.
      calls.push_back({routine, names_of(extensions), std::nullopt, tls});
      if (fail) co_return std::unexpected(std::string("agent binary not found"));
      co_return std::make_unique<ScriptedProvider>(routine);
    };
  };
  BuiltinRoutines<Made> routines;
  routines.probe = flat("probe");
  routines.by_default = flat("default");
  routines.in_dir = [&calls, &fail](std::vector<zelvo::config::ExtensionConfig> extensions, std::filesystem::path dir,
                                    std::optional<ProviderTlsConfig> tls) -> BuiltinRoutineResult<Made> {
    calls.push_back({"in_dir", names_of(extensions), dir, tls});
    if (fail) co_return std::unexpected(std::string("agent binary not found"));
    // The directory goes into the provider's name, so "/work/project" gives "dir:/work/project"
    // and the result alone shows which path arrived.
    co_return std::make_unique<ScriptedProvider>("dir:" + dir.string());
  };
  return routines;
}

// Sets both the client identity and the CA bundle, so that losing either on the way shows up when
// the settings are compared.
ProviderTlsConfig sample_tls() {
  ProviderTlsConfig tls;
  tls.client_identity.emplace("/etc/pelloran/client.pem", "/etc/pelloran/client.key");
  tls.ca_bundle = "/etc/pelloran/ca.pem";
  return tls;
}

}  // namespace

TEST(BuiltinConstructor, PicksTheRoutineFromTheProbeFlagAndTheDirectory) {
  struct Case {
    bool probe;
    std::optional<std::filesystem::path> dir;
    std::string provider;
    std::string routine;
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, "probe", "probe"},
      {true, "/work/project", "probe", "probe"},  // a probe never uses the directory
      {false, std::nullopt, "default", "default"},
      {false, "/work/project", "dir:/work/project", "in_dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routine + (c.dir ? " with a directory" : " without a directory"));
    std::vector<RoutineCall> calls;
    // Needs to be a named variable: the routines keep a reference to it, and one to a literal
    // would dangle after the statement that builds them.
    const bool fail = false;
    auto constructor = builtin_constructor_body(recording_routines(calls, fail));
    std::vector<zelvo::config::ExtensionConfig> extensions{builtin_extension("developer"), builtin_extension("memory")};
    auto made = run_async(constructor(std::move(extensions), c.dir, sample_tls(), c.probe));
    ASSERT_THAT(made, HasValue());
    EXPECT_EQ((*made)->name(), c.provider);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].routine, c.routine);
    EXPECT_EQ(calls[0].extensions, (std::vector<std::string>{"developer", "memory"}));
    EXPECT_EQ(calls[0].tls, sample_tls());
    // In the probe row with "/work/project" the expected directory is still nullopt; just the
    // in_dir row expects its path back.
    EXPECT_EQ(calls[0].dir, c.routine == "in_dir" ? c.dir : std::nullopt);
  }
}

TEST(BuiltinConstructor, PicksNothingUntilAwaitedAndOwnsItsArguments) {
  std::vector<RoutineCall> calls;
  const bool fail = false;
  auto constructor = builtin_constructor_body(recording_routines(calls, fail));
  // Declared outside the block so that the creation outlives the arguments it was made from.
  std::optional<ProviderCreation> pending;
  {
    std::vector<zelvo::config::ExtensionConfig> extensions{builtin_extension("developer")};
    std::optional<std::filesystem::path> dir = std::filesystem::path("/srv/checkout");
    // Both arguments are moved in, and the locals end with this block, so whatever the coroutine
    // reads later has to be held by the creation itself.
    pending.emplace(constructor(std::move(extensions), std::move(dir), std::nullopt, false));
  }
  // The constructor itself, and the routines it shares with every call, may go first too.
  constructor = nullptr;
  // Calling the constructor has not run a routine yet; that happens when the creation is awaited
  // below.
  EXPECT_TRUE(calls.empty());
  auto made = run_async(std::move(*pending));
  ASSERT_THAT(made, HasValue());
  EXPECT_EQ((*made)->name(), "dir:/srv/checkout");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].extensions, std::vector<std::string>{"developer"});
}

TEST(BuiltinConstructor, ARoutineErrorComesBackUnchangedAndTheNextCallTriesAgain) {
  std::vector<RoutineCall> calls;
  // Not const, unlike in the other tests: the routines see the later change to false through their
  // reference, without a new constructor being built.
  bool fail = true;
  auto constructor = builtin_constructor_body(recording_routines(calls, fail));
  // Covers the default routine first and the probe routine second; both fail with the same text.
  for (bool probe : {false, true}) {
    auto failed = run_async(constructor({}, std::nullopt, std::nullopt, probe));
    EXPECT_THAT(failed, ErrorIs("agent binary not found"));
  }
  fail = false;
  auto made = run_async(constructor({}, std::nullopt, std::nullopt, false));
  ASSERT_THAT(made, HasValue());
  EXPECT_EQ((*made)->name(), "default");
  // Two failed runs and one successful run make 3, so a failure is neither cached nor retried
  // behind the caller's back.
  EXPECT_EQ(calls.size(), 3u);
}

TEST(BuiltinConstructor, OneRoutineServesEveryCaseThroughTheEntryOperations) {
  std::vector<std::optional<ProviderTlsConfig>> seen_tls;
  // Uses shared_ptr where the tests above use unique_ptr, so the constructor body is exercised
  // with both kinds of pointer.
  BuiltinRoutine<std::shared_ptr<ScriptedProvider>> routine =
      [&seen_tls](std::vector<zelvo::config::ExtensionConfig>,
                  std::optional<ProviderTlsConfig> tls) -> BuiltinRoutineResult<std::shared_ptr<ScriptedProvider>> {
    seen_tls.push_back(std::move(tls));
    co_return std::make_shared<ScriptedProvider>("ollama");
  };
  ProviderRegistryEntry entry;
  entry.metadata.name = "ollama";
  entry.tls = sample_tls();
  // The same routine fills every slot. It takes no directory, which is why the path given to the
  // in_dir operation below has no effect.
  entry.constructor = builtin_constructor_body(builtin_routines_one(routine));

  // No TLS settings are passed to these three operations; the routine can get them just from the
  // entry.
  auto by_default = run_async(registry_entry_create(entry, {}));
  auto probe = run_async(registry_entry_create_probe(entry, {}));
  auto in_dir = run_async(registry_entry_create_in_dir(entry, {builtin_extension("developer")}, "/tmp/ignored"));
  // Iterates over pointers so that the results are not copied; `**made` is then the provider
  // pointer inside the result.
  for (auto* made : {&by_default, &probe, &in_dir}) {
    ASSERT_THAT(*made, HasValue());
    EXPECT_EQ((**made)->name(), "ollama");
  }
  // Every call makes its own provider, each with the entry's TLS settings.
  EXPECT_NE(by_default->get(), probe->get());
  EXPECT_NE(probe->get(), in_dir->get());
  // The parentheses select the constructor that takes a count and a value, giving three equal
  // elements, one for each call above.
  EXPECT_EQ(seen_tls, (std::vector<std::optional<ProviderTlsConfig>>(3, sample_tls())));
}

TEST(BuiltinConstructor, TheDefaultDirectoryIsTheCurrentOne) {
  EXPECT_EQ(current_dir_or_dot(), std::filesystem::current_path());
}
