/*
 * Builds the provider records and works out their model lists on demand. A list passes through two
 * layers: a KnownModels cell, shared by its copies, runs its computation on the first read, and
 * that computation asks a process-wide cache, so separate records with the same names or provider
 * share the work as well. The with_ functions take a record by value, change one part and return
 * it, which lets definitions chain them; the key builders differ only in the sign-in flags they
 * pass to make_key.
 */
#include "zelvo-providers/provider_metadata.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "zelvo-provider-types/canonical_registry.hpp"

namespace zelvo_providers {

namespace {

// The project page of the local inference library.
constexpr std::string_view kLocalInferenceDocs = "https://github.com/ggml-org/llama.cpp";

// The initializer is positional: the order here must follow the field order of ProviderConfigKey,
// since swapped flags would still compile.
ProviderConfigKey make_key(std::string_view name, bool required, bool secret, std::optional<std::string> default_value,
                           bool oauth, bool device_code, bool primary) {
  return ProviderConfigKey{std::string(name), required, secret, std::move(default_value), oauth, device_code, primary};
}

}  // namespace

// Setup steps, setup data and deprecation stay empty here; the with_ functions add them.
ProviderMetadata provider_metadata_new(std::string_view name, std::string_view display_name,
                                       std::string_view description, std::string_view default_model,
                                       KnownModels known_models,
                                       std::string_view model_doc_link, std::vector<ProviderConfigKey> config_keys) {
  ProviderMetadata m;
  m.name = name;
  m.display_name = display_name;
  m.description = description;
  m.default_model = default_model;
  m.known_models = std::move(known_models);
  m.model_doc_link = model_doc_link;
  m.config_keys = std::move(config_keys);
  return m;
}

namespace {

// Model lists described by the bundled catalogue, which does not change while the program runs:
// each list is worked out once (every name goes through the catalogue's name mapping) and copied
// from then on. The keys are the kinds' fixed lists and the catalogue's providers, so the cache
// stays small.
class KnownModelLists {
 public:
  // Returns a copy, so callers hold nothing that points into the map. If `compute` throws, nothing
  // is stored and a later call tries again.
  template <class Compute>
  std::vector<zelvo_provider_types::ModelInfo> get(std::string key, Compute compute) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = lists_.find(key); it != lists_.end()) return it->second;
    }
    // Runs without the lock, so a slow list does not hold up readers of others. Two threads may
    // therefore work out the same key at once, which is harmless only because equal keys give
    // equal lists.
    auto models = compute();
    std::lock_guard lock(mutex_);
    // Keeps the list another thread may have stored meanwhile, and copies it out while the lock is
    // still held.
    return lists_.try_emplace(std::move(key), std::move(models)).first->second;
  }

 private:
  // Guards lists_.
  std::mutex mutex_;
  std::map<std::string, std::vector<zelvo_provider_types::ModelInfo>, std::less<>> lists_;
};

// Created on first use, which the language makes thread-safe, so definitions in other static data
// can call it regardless of initialization order.
KnownModelLists& known_model_lists() {
  static KnownModelLists lists;
  return lists;
}

// A name given twice yields two records; nothing is sorted or merged.
std::vector<zelvo_provider_types::ModelInfo> describe_models(std::string_view provider_id,
                                                             const std::vector<std::string>& names) {
  std::vector<zelvo_provider_types::ModelInfo> models;
  models.reserve(names.size());
  for (const auto& n : names) models.push_back(zelvo_provider_types::canonical_model_info(provider_id, n));
  return models;
}

}  // namespace

KnownModels::KnownModels(List models) {
  // An empty list needs no cell: list() answers with a shared empty list when there is none.
  if (models.empty()) return;
  cell_ = std::make_shared<Cell>();
  cell_->models = std::move(models);
  // Uses up the flag, so that list() returns the given models and does not call the `compute`
  // function, which is empty here.
  std::call_once(cell_->once, [] {});
}

// There is a cell even if the list turns out empty, since that is known only after the first read.
KnownModels KnownModels::deferred(std::function<List()> compute) {
  KnownModels known;
  known.cell_ = std::make_shared<Cell>();
  known.cell_->compute = std::move(compute);
  return known;
}

// The first reader computes while other threads wait for it. The reference stays valid as long as
// some copy holds the cell.
const KnownModels::List& KnownModels::list() const {
  static const List none;
  if (!cell_) return none;
  std::call_once(cell_->once, [cell = cell_.get()] {
    // If this throws, the flag remains unset and `compute` is still in place, so the next read
    // tries again.
    cell->models = cell->compute();
    // Frees what the function captured, such as the list of names, once it is no longer needed.
    cell->compute = nullptr;
  });
  return cell_->models;
}

KnownModels known_models_from_names(std::string_view provider_id, std::vector<std::string> names) {
  // Answers without a deferred cell, so reading such a list touches neither the cache nor the
  // catalogue.
  if (names.empty()) return {};
  return KnownModels::deferred([provider = std::string(provider_id), names = std::move(names)] {
    std::string key = "names\n" + provider;
    // The line breaks keep names apart: "a", "b" and "ab" give different keys. Order counts too,
    // since the list follows it. The leading "names" keeps these keys distinct from the
    // "catalogue" ones.
    for (const auto& n : names) key.append("\n").append(n);
    return known_model_lists().get(std::move(key), [&] { return describe_models(provider, names); });
  });
}

// `name` serves twice, as the record's id and as the provider under which the models are looked
// up.
ProviderMetadata provider_metadata_from_model_names(std::string_view name, std::string_view display_name,
                                                    std::string_view description, std::string_view default_model,
                                                    std::vector<std::string> model_names,
                                                    std::string_view model_doc_link,
                                                    std::vector<ProviderConfigKey> config_keys) {
  return provider_metadata_new(name, display_name, description, default_model,
                               known_models_from_names(name, std::move(model_names)), model_doc_link,
                               std::move(config_keys));
}

KnownModels canonical_known_models(std::string_view provider_id) {
  return KnownModels::deferred([provider = std::string(provider_id)] {
    // The provider's names are fetched inside the inner function, so a cache hit skips both the
    // listing and the describing.
    return known_model_lists().get("catalogue\n" + provider, [&] {
      return describe_models(provider, zelvo_provider_types::canonical_provider_models(provider));
    });
  });
}

ProviderMetadata local_inference_metadata() {
  return provider_metadata_from_model_names("local", "Local Inference",
                                            "Local inference using GGUF (llama.cpp) and MLX models", "", {},
                                            kLocalInferenceDocs, {});
}

// Replaces any steps set before; it does not add to them.
ProviderMetadata with_setup_steps(ProviderMetadata metadata, std::vector<std::string> steps) {
  metadata.setup_steps = std::move(steps);
  return metadata;
}

// Replaces the whole setup record, so changes to its parts have to be made before it is passed in.
ProviderMetadata with_setup(ProviderMetadata metadata, ProviderSetupMetadata setup) {
  metadata.setup = std::move(setup);
  return metadata;
}

// Marks the kind deprecated even without a replacement: deprecated() is then true while
// replacement() gives none.
ProviderMetadata with_deprecation(ProviderMetadata metadata, std::optional<std::string> replacement) {
  metadata.deprecation = ProviderDeprecation{std::move(replacement)};
  return metadata;
}

// An ordinary key, whose value does not come from a sign-in: both flow flags are off.
ProviderConfigKey config_key_new(std::string_view name, bool required, bool secret,
                                 std::optional<std::string> default_value, bool primary) {
  return make_key(name, required, secret, std::move(default_value), false, false, primary);
}

ProviderConfigKey config_key_oauth(std::string_view name, bool required, bool secret,
                                   std::optional<std::string> default_value, bool primary) {
  return make_key(name, required, secret, std::move(default_value), true, false, primary);
}

// Sets both flags, as a device-code sign-in is also an interactive one; code that tests only
// oauth_flow thus covers these keys too.
ProviderConfigKey config_key_device_code(std::string_view name, bool required, bool secret,
                                         std::optional<std::string> default_value, bool primary) {
  return make_key(name, required, secret, std::move(default_value), true, true, primary);
}

// Fixes category, method and group; the fields not set here keep their defaults until a with_
// function fills them.
ProviderSetupMetadata agent_setup(std::string_view binary_name, std::vector<std::string> aliases) {
  ProviderSetupMetadata s;
  s.category = ProviderSetupCategory::Agent;
  s.setup_method = ProviderSetupMethod::CliAuth;
  s.group = ProviderSetupGroup::Default;
  s.binary_name = std::string(binary_name);
  s.aliases = std::move(aliases);
  return s;
}

ProviderSetupMetadata with_field_override(ProviderSetupMetadata setup, std::string_view key, std::string_view label,
                                          std::optional<std::string> placeholder,
                                          std::optional<std::string> default_value) {
  // Appends, so repeated calls add up in call order; a key used twice gives two entries.
  setup.field_overrides.push_back(
      ProviderSetupFieldOverride{std::string(key), std::string(label), std::move(placeholder), std::move(default_value)});
  return setup;
}

// Discards earlier aliases, including those given to agent_setup.
ProviderSetupMetadata with_aliases(ProviderSetupMetadata setup, std::vector<std::string> aliases) {
  setup.aliases = std::move(aliases);
  return setup;
}

// The text is copied, so the view need only be valid during the call.
ProviderSetupMetadata with_docs_url(ProviderSetupMetadata setup, std::string_view url) {
  setup.docs_url = std::string(url);
  return setup;
}

ProviderSetupMetadata with_native_connect_query(ProviderSetupMetadata setup, std::string_view query) {
  setup.native_connect_query = std::string(query);
  return setup;
}

}  // namespace zelvo_providers
