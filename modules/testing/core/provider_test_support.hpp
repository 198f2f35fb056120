#pragma once

// A configuration store of its own for the provider and model-settings tests: config.yaml and
// secrets.yaml in a fresh directory (also the process's ZELVO_PATH_ROOT), and every environment
// variable those settings read unset, so neither the machine's configuration nor its environment
// leaks in.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo::test_support {

class SettingsSandbox {
 public:
  SettingsSandbox() {
    for (const char* key : {"ZELVO_PROVIDER", "ACTIVE_PROVIDER", "ZELVO_MODEL", "ZELVO_TEMPERATURE", "ZELVO_TOOLSHIM",
                            "ZELVO_TOOLSHIM_OLLAMA_MODEL", "ZELVO_MAX_TOKENS", "ZELVO_THINKING_EFFORT",
                            "CLAUDE_THINKING_TYPE", "CLAUDE_THINKING_ENABLED", "GEMINI3_THINKING_LEVEL",
                            "ZELVO_CACHE_TTL", "OPENAI_STORE", "ZELVO_ADDITIONAL_CONFIG_FILES", "PROVIDERS"}) {
      unset_.push_back(std::make_unique<platform::ScopedEnv>(key, std::nullopt));
    }
  }

  void write_config(std::string_view yaml) const { dir_.write("config/config.yaml", yaml); }
  const std::filesystem::path& root() const { return dir_.path(); }
  config::Config& config() { return *config_; }
  // A handle that keeps the configuration alive: for work that may outlive the sandbox (a
  // refresh left running when a test ends).
  std::shared_ptr<const config::Config> config_handle() const { return config_; }

 private:
  zelvo_testing::TempDir dir_;
  platform::ScopedEnv root_{"ZELVO_PATH_ROOT", dir_.path().string()};
  std::vector<std::unique_ptr<platform::ScopedEnv>> unset_;
  std::shared_ptr<config::Config> config_ = std::make_shared<config::Config>(
      std::vector<std::filesystem::path>{dir_.path() / "config" / "config.yaml"},
      config::SecretStore::file(dir_.path() / "config" / "secrets.yaml"), nullptr,
      dir_.path() / "config" / "secrets.yaml");
};

}  // namespace zelvo::test_support
