#pragma once

// What the registry knows of a provider kind before any provider of it exists: its id and
// names, the models it is known to offer, the configuration keys it reads, the texts and hints
// of its setup screens and whether it was replaced by another kind. Every definition builds its
// record with the builders below; records are plain values. Copies are deep, except that copies of
// a list of known models still to be worked out share that work.

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-provider-types/model_info.hpp"
#include "zelvo-providers/declarative/provider_setup_metadata.hpp"

namespace zelvo_providers {

// One configuration key of a kind. A secret key's value lives in the secret store, any other in
// the configuration (both are also looked up as environment variables).
struct ProviderConfigKey {
  std::string name;
  bool required = false;
  bool secret = false;
  std::optional<std::string> default_value;
  bool oauth_flow = false;        // the value comes from an interactive sign-in
  bool device_code_flow = false;  // that sign-in is a device-code one; only with oauth_flow
  bool primary = false;
  bool operator==(const ProviderConfigKey&) const = default;
};

// A deprecated kind, with the kind that replaces it when there is one.
struct ProviderDeprecation {
  std::optional<std::string> replacement;
  bool operator==(const ProviderDeprecation&) const = default;
};

// The models a kind is known to offer. A list described by the bundled model catalogue is worked
// out the first time it is read, since that maps every name through the catalogue and most runs
// of the program never read it; the copies of one such list share it. Otherwise a plain list.
class KnownModels {
 public:
  using List = std::vector<zelvo_provider_types::ModelInfo>;
  using value_type = zelvo_provider_types::ModelInfo;
  using const_iterator = List::const_iterator;
  using iterator = const_iterator;

  KnownModels() = default;
  KnownModels(List models);  // NOLINT: a list is known models
  KnownModels(std::initializer_list<zelvo_provider_types::ModelInfo> models) : KnownModels(List(models)) {}
  // The list `compute` gives, asked for on the first read. `compute` must be safe to run on any
  // thread and give the same list whenever it runs.
  static KnownModels deferred(std::function<List()> compute);

  const List& list() const;
  operator const List&() const { return list(); }  // NOLINT: reads as the list
  const_iterator begin() const { return list().begin(); }
  const_iterator end() const { return list().end(); }
  std::size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const zelvo_provider_types::ModelInfo& operator[](std::size_t i) const { return list()[i]; }
  const zelvo_provider_types::ModelInfo& front() const { return list().front(); }

  bool operator==(const KnownModels& other) const { return list() == other.list(); }
  bool operator==(const List& other) const { return list() == other; }

 private:
  struct Cell {
    std::once_flag once;
    std::function<List()> compute;
    List models;
  };
  std::shared_ptr<Cell> cell_;  // none: no models
};

struct ProviderMetadata {
  std::string name;  // the provider id, the registry key
  std::string display_name;
  std::string description;
  std::string default_model;  // may be empty
  KnownModels known_models;
  std::string model_doc_link;
  std::vector<ProviderConfigKey> config_keys;
  std::vector<std::string> setup_steps;
  std::optional<ProviderSetupMetadata> setup;
  std::optional<ProviderDeprecation> deprecation;  // none: not deprecated

  bool deprecated() const { return deprecation.has_value(); }
  // The kind to use instead, when the deprecation names one.
  std::optional<std::string> replacement() const { return deprecation ? deprecation->replacement : std::nullopt; }
  bool operator==(const ProviderMetadata&) const = default;
};

// --- metadata constructors ---------------------------------------------------------------------

ProviderMetadata provider_metadata_new(std::string_view name, std::string_view display_name,
                                       std::string_view description, std::string_view default_model,
                                       KnownModels known_models, std::string_view model_doc_link,
                                       std::vector<ProviderConfigKey> config_keys);
// The same, with each known model given by name and described by the canonical model registry
// for the kind's own id; one record per name, in order, also for names the registry lacks.
ProviderMetadata provider_metadata_from_model_names(std::string_view name, std::string_view display_name,
                                                    std::string_view description, std::string_view default_model,
                                                    std::vector<std::string> model_names,
                                                    std::string_view model_doc_link,
                                                    std::vector<ProviderConfigKey> config_keys);
// The canonical registry's models of a provider id (sorted by name, each once), each described
// by the registry for that id; worked out when first read.
KnownModels canonical_known_models(std::string_view provider_id);
// The models named, each described by the canonical registry for `provider_id`; worked out when
// first read.
KnownModels known_models_from_names(std::string_view provider_id, std::vector<std::string> names);

// The local inference kind: no keys, no known models, no default model.
ProviderMetadata local_inference_metadata();

// --- metadata modifiers ------------------------------------------------------------------------

ProviderMetadata with_setup_steps(ProviderMetadata metadata, std::vector<std::string> steps);
ProviderMetadata with_setup(ProviderMetadata metadata, ProviderSetupMetadata setup);
ProviderMetadata with_deprecation(ProviderMetadata metadata, std::optional<std::string> replacement);

// --- configuration keys ------------------------------------------------------------------------

ProviderConfigKey config_key_new(std::string_view name, bool required, bool secret,
                                 std::optional<std::string> default_value, bool primary);
ProviderConfigKey config_key_oauth(std::string_view name, bool required, bool secret,
                                   std::optional<std::string> default_value, bool primary);
ProviderConfigKey config_key_device_code(std::string_view name, bool required, bool secret,
                                         std::optional<std::string> default_value, bool primary);

// --- setup data --------------------------------------------------------------------------------

// The setup record of an outside agent or command-line kind: an agent set up by its own sign-in.
ProviderSetupMetadata agent_setup(std::string_view binary_name, std::vector<std::string> aliases);
ProviderSetupMetadata with_field_override(ProviderSetupMetadata setup, std::string_view key, std::string_view label,
                                          std::optional<std::string> placeholder = std::nullopt,
                                          std::optional<std::string> default_value = std::nullopt);
ProviderSetupMetadata with_aliases(ProviderSetupMetadata setup, std::vector<std::string> aliases);
ProviderSetupMetadata with_docs_url(ProviderSetupMetadata setup, std::string_view url);
ProviderSetupMetadata with_native_connect_query(ProviderSetupMetadata setup, std::string_view query);

}  // namespace zelvo_providers
