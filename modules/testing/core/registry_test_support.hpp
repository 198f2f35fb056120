#pragma once

// Provider registry entries for tests: a constructor that records every call and makes a
// scripted provider, or fails.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/core/scripted_provider.hpp"
#include "zelvo/config/extension_config.hpp"
#include "zelvo/providers/provider_registry.hpp"

namespace zelvo::test_support {

// What one constructor call was given.
struct ConstructorCall {
  std::vector<std::string> extensions;  // names
  std::optional<std::filesystem::path> working_dir;
  std::optional<providers::ProviderTlsConfig> tls;
  bool probe = false;
};
using ConstructorCalls = std::vector<ConstructorCall>;

// An entry named `name` whose constructor records its calls into `calls` and makes a scripted
// provider named `made_as`; with `made_as` empty it fails with "cannot start the agent".
inline providers::ProviderRegistryEntry recording_entry(std::string name, std::string made_as,
                                                        std::shared_ptr<ConstructorCalls> calls) {
  providers::ProviderRegistryEntry e;
  e.metadata.name = std::move(name);
  e.constructor = [calls, made_as](std::vector<config::ExtensionConfig> extensions,
                                   std::optional<std::filesystem::path> dir,
                                   std::optional<providers::ProviderTlsConfig> tls,
                                   bool probe) -> providers::ProviderCreation {
    ConstructorCall call{{}, std::move(dir), std::move(tls), probe};
    for (const auto& x : extensions) call.extensions.push_back(x.name());
    calls->push_back(std::move(call));
    if (made_as.empty()) co_return std::unexpected(std::string("cannot start the agent"));
    co_return std::make_shared<ScriptedProvider>(made_as);
  };
  return e;
}

// The same, recording into a list the caller keeps alive as long as the entry.
inline providers::ProviderRegistryEntry recording_entry(std::string name, std::string made_as, ConstructorCalls& calls) {
  return recording_entry(std::move(name), std::move(made_as), std::shared_ptr<ConstructorCalls>(std::shared_ptr<void>(), &calls));
}

inline config::ExtensionConfig builtin_extension(std::string name) {
  config::ExtensionConfig::Builtin b;
  b.name = std::move(name);
  return b;
}

}  // namespace zelvo::test_support
