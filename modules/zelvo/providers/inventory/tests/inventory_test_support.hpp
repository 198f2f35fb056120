#pragma once

// What the inventory tests share: a registry built by the test, entries whose identity,
// configured check and refresh flag the test sets, a session database in a temporary directory,
// and scripted providers whose model listing the test controls.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/core/scripted_provider.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/providers/inventory/inventory_refresh.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::providers::inventory_test {

// Settings of one test entry; the resolver reads `inputs` at each call, so a test can change the
// configuration between two calls.
struct EntrySettings {
  std::string family;
  std::map<std::string, std::string> public_inputs;
  std::map<std::string, std::string> secret_inputs;
  std::optional<std::string> resolver_error;
  bool configured = true;
  bool supports_refresh = true;
  bool toolshim = false;
  std::vector<std::string> known_models;
};

using SharedSettings = std::shared_ptr<EntrySettings>;

inline ProviderRegistryEntry test_entry(std::string id, SharedSettings settings) {
  ProviderRegistryEntry e;
  e.metadata.name = id;
  e.metadata.display_name = "Display " + id;
  std::vector<zelvo_provider_types::ModelInfo> known;
  for (const auto& name : settings->known_models) {
    zelvo_provider_types::ModelInfo m;
    m.name = name;
    known.push_back(m);
  }
  e.metadata.known_models = std::move(known);
  e.supports_refresh = settings->supports_refresh;
  e.toolshim = settings->toolshim;
  e.identity_resolver = std::make_shared<const IdentityResolverFn>(
      [id, settings]() -> std::expected<InventoryIdentityInputs, std::string> {
        if (settings->resolver_error) return std::unexpected(*settings->resolver_error);
        return InventoryIdentityInputs{id, settings->family.empty() ? id : settings->family, settings->public_inputs,
                                       settings->secret_inputs};
      });
  e.configured_check = std::make_shared<const std::function<bool()>>([settings] { return settings->configured; });
  return e;
}

struct TestRegistry {
  std::shared_ptr<ProviderRegistry> registry = std::make_shared<ProviderRegistry>();
  std::map<std::string, SharedSettings> settings;

  SharedSettings add(std::string id, EntrySettings s = {}) {
    auto shared = std::make_shared<EntrySettings>(std::move(s));
    settings[id] = shared;
    registry->insert_entry(test_entry(id, shared));
    return shared;
  }
  // Re-registers the entry after its settings changed the flags the registry copies.
  void refresh(const std::string& id) { registry->insert_entry(test_entry(id, settings.at(id))); }
  RegistryHandle handle() const { return registry; }
};

// A session database of its own in a temporary directory.
struct TestStore {
  zelvo_testing::TempDir dir;
  std::shared_ptr<session::SessionStore> store = std::make_shared<session::SessionStore>(dir.path());
  ProviderInventory inventory{store};
  std::filesystem::path database() const { return store->database_path(); }
};

// A scripted provider whose model listing answers from `models` and counts its calls; with
// `gate` set, each listing waits until the gate is opened.
class ListingProvider : public zelvo::test_support::ScriptedProvider {
 public:
  explicit ListingProvider(std::string name) : ScriptedProvider(std::move(name)) {}

  std::expected<std::vector<std::string>, zelvo_provider_types::ProviderError> models = std::vector<std::string>{};
  bool throws = false;
  std::atomic<bool> gate_closed{false};
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> waiting{0};
  mutable std::atomic<bool> last_toolshim{false};

  zelvo_provider_types::ProviderResult<std::vector<std::string>> fetch_recommended_models(
      bool include_without_tools) const override {
    ++calls;
    last_toolshim = include_without_tools;
    if (gate_closed) {
      ++waiting;
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      while (gate_closed) {
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      --waiting;
    }
    if (throws) throw std::runtime_error("listing blew up");
    co_return models;
  }
};

}  // namespace zelvo::providers::inventory_test
