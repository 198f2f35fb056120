#pragma once

// The user's own providers: one definition per JSON file in the custom providers directory,
// named after the provider's id, with its API key in the secret store. Reading also finds the
// definitions that ship with the program, which can have their key set but are never written.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-provider-types/model_info.hpp"
#include "zelvo-providers/declarative/declarative_provider_config.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo_providers {

// What a caller gives to create or change a custom provider.
struct CustomProviderParams {
  // "openai", "ollama" or "anthropic", also with "_compatible"; any letter case, blanks around.
  std::string engine;
  std::string display_name;
  std::string api_url;
  std::optional<std::string> api_key;
  std::vector<zelvo_provider_types::ModelInfo> models;
  std::optional<bool> supports_streaming;
  std::optional<std::map<std::string, std::string>> headers;
  bool requires_auth = true;
  std::optional<std::string> catalog_provider_id;
  std::optional<std::string> base_path;
  std::optional<bool> preserves_thinking;
  std::optional<std::size_t> default_context_limit;
  std::optional<AuthConfig> auth;
  bool toolshim = false;
  // Update only: the provider to change.
  std::string id;
};

struct CustomProviderDefinition {
  DeclarativeProviderConfig config;
  // From a custom provider file; false for a definition that ships with the program.
  bool editable = false;
};

// "custom_providers" in the configuration directory.
std::expected<std::filesystem::path, std::string> custom_providers_dir();

// Every file of `dir` whose extension is exactly ".json", parsed as a definition, in the order
// the directory lists them (unsorted). A directory that does not exist gives an empty list; one
// that cannot be listed fails; entries the listing cannot examine are skipped. A file that cannot
// be read (anything but a regular file included) fails the whole load with the read error, one
// that does not parse with "Failed to parse <path>: <error>".
std::expected<std::vector<DeclarativeProviderConfig>, std::string> load_custom_provider_files(
    const std::filesystem::path& dir);

// Fails with "Invalid provider id: provider id cannot be empty" or "Invalid provider id: " + id
// unless the id starts with a lower-case ASCII letter, digit or '_' and goes on with those or '-'.
std::expected<void, std::string> validate_provider_id(std::string_view id);

// The display name lower-cased, every character other than a-z, 0-9 and '-' made '_', and '_'
// stripped from both ends.
std::string custom_provider_slug(std::string_view display_name);

// The secret under which a provider's API key is kept: the id upper-cased and "_API_KEY".
std::string custom_provider_api_key_env(std::string_view id);

// Every field the new model leaves unset is taken from the existing one; reasoning is true when
// either says so.
zelvo_provider_types::ModelInfo merge_model_details(zelvo_provider_types::ModelInfo incoming,
                                                    const zelvo_provider_types::ModelInfo& existing);

class CustomProviderFiles {
 public:
  // `dir` is the custom providers directory; `builtins` the definitions that ship with the
  // program, found by their exact name when no file exists for an id. Secrets go to `config`.
  CustomProviderFiles(zelvo::config::Config& config, std::filesystem::path dir,
                      std::vector<DeclarativeProviderConfig> builtins);

  const std::filesystem::path& dir() const { return dir_; }

  // The file of an id: id + ".json" in the directory. An empty id, or one with a control
  // character, '/' or '\', fails with "Invalid provider id: " + id ("<empty>" for an empty one).
  std::expected<std::filesystem::path, std::string> path_of(std::string_view id) const;

  // "custom_" + slug, then with "_1", "_2"... appended: the first whose file does not exist.
  std::string generate_id(std::string_view display_name) const;

  std::expected<CustomProviderDefinition, std::string> read(std::string_view id) const;
  std::expected<DeclarativeProviderConfig, std::string> create(const CustomProviderParams& params) const;
  std::expected<void, std::string> update(const CustomProviderParams& params) const;
  // Pretty JSON written owner-only through a temporary file that replaces the target.
  std::expected<void, std::string> write(const DeclarativeProviderConfig& config) const;
  // Removes the id's file; "Provider not found: " + id when there is none. The stored key stays.
  std::expected<void, std::string> remove(std::string_view id) const;
  // The ids of the files in the directory whose names make a valid file of an id, sorted.
  std::vector<std::string> list_ids() const;

 private:
  zelvo::config::Config& config_;
  std::filesystem::path dir_;
  std::vector<DeclarativeProviderConfig> builtins_;
};

}  // namespace zelvo_providers
