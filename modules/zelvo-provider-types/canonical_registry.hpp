#pragma once

// The canonical model registry: the catalogue shipped inside the program, loaded once on first
// use and shared read-only, and the questions the rest of the program asks it (limits, prices,
// capabilities, the provider-side names of a canonical model).
//
// Every lookup comes in two forms: one that consults the process-wide registry (and mapping
// report), and one that takes them explicitly, which is what the first form calls while it holds
// the read lock.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelvo-provider-types/canonical_model.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo-provider-types/model_info.hpp"

namespace zelvo_provider_types {

// --- loading -----------------------------------------------------------------------------------

struct CanonicalRegistryError {
  std::string message;
  std::optional<std::string> cause;  // the underlying decoder or parser error, when there is one

  // "message: cause", or the message alone.
  std::string full_text() const;
  bool operator==(const CanonicalRegistryError&) const = default;
};

using CanonicalRegistryResult = std::expected<CanonicalModelRegistry, CanonicalRegistryError>;

// Builds a registry from the catalogue as stored: Zstandard-compressed UTF-8 JSON.
CanonicalRegistryResult load_canonical_registry(std::span<const std::byte> compressed);
// The same from the decompressed text.
CanonicalRegistryResult load_canonical_registry_from_json(std::string_view text);
// The catalogue linked into the program.
CanonicalRegistryResult load_bundled_canonical_registry();

// Shared read access to a loaded registry; holds the read lock until destroyed.
class CanonicalRegistryAccess {
 public:
  CanonicalRegistryAccess(std::shared_lock<std::shared_mutex> lock, const CanonicalModelRegistry& registry)
      : lock_(std::move(lock)), registry_(&registry) {}
  const CanonicalModelRegistry& operator*() const { return *registry_; }
  const CanonicalModelRegistry* operator->() const { return registry_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const CanonicalModelRegistry* registry_;
};

// A registry loaded on first access, exactly once even when several threads ask at the same
// moment (the others wait). The outcome is kept: a failed load is not retried, and every later
// access fails with the same error.
class LazyCanonicalRegistry {
 public:
  using Loader = std::function<CanonicalRegistryResult()>;
  explicit LazyCanonicalRegistry(Loader loader) : loader_(std::move(loader)) {}
  LazyCanonicalRegistry(const LazyCanonicalRegistry&) = delete;
  LazyCanonicalRegistry& operator=(const LazyCanonicalRegistry&) = delete;

  std::expected<CanonicalRegistryAccess, CanonicalRegistryError> access();

 private:
  Loader loader_;
  std::shared_mutex mutex_;
  std::optional<CanonicalRegistryResult> outcome_;
};

// The process-wide registry, built from the bundled catalogue.
std::expected<CanonicalRegistryAccess, CanonicalRegistryError> canonical_registry();

// --- the mapping report ------------------------------------------------------------------------

struct CanonicalMapping {
  std::string provider_model;
  std::string canonical_model;
  bool operator==(const CanonicalMapping&) const = default;
};

struct UnmappedModel {
  std::string provider;
  std::string model;
  bool operator==(const UnmappedModel&) const = default;
};

// Which provider-side names map to which canonical ids, keyed by the program's provider ids.
// Only the parts that lookups consult are kept.
struct CanonicalMappingReport {
  std::unordered_map<std::string, std::vector<CanonicalMapping>> all_mappings;
  std::vector<UnmappedModel> unmapped_models;

  // The provider's entries; empty when the report has none.
  std::span<const CanonicalMapping> mappings_for(std::string_view provider) const;
};

// Reads the report from JSON text. A missing member, or one of another JSON type, reads as
// empty; entries whose texts are missing are passed over. Fails only when the text is not JSON.
std::expected<CanonicalMappingReport, std::string> parse_canonical_mapping_report(std::string_view text);

// The bundled report, parsed on first use. It is built with the program, so a report that does
// not parse stops the program.
const CanonicalMappingReport& canonical_mapping_report();

// Whether a provider-side name belongs in a provider's model list: Google's research, live,
// image, speech and embedding models do not.
bool keep_listed_model(std::string_view provider, std::string_view model);

// The preferred of two mappings to one canonical id: a "-latest" alias, else the shorter name,
// else the name first in byte order; `best` stays on a tie.
const CanonicalMapping& pick_provider_model(const CanonicalMapping& best, const CanonicalMapping& candidate);

// The preferred entry among those mapped to `canonical_id`, scanning in order; none when no
// entry maps to it.
std::optional<CanonicalMapping> pick_provider_model_fold(std::span<const CanonicalMapping> entries,
                                                         std::string_view canonical_id);

// --- lookups -----------------------------------------------------------------------------------

struct CanonicalLookup {
  std::optional<CanonicalModel> model;
  // The record was found through OpenRouter's variant suffix (":free", ":thinking", ...).
  bool variant_suffix = false;
};

// The record for a provider's model, adjusted to that provider: OpenRouter variants, local
// models and hosting providers get their own prices. Registry errors read as not found.
CanonicalLookup canonical_model_lookup_with_variant(std::string_view provider, std::string_view model);
CanonicalLookup canonical_model_lookup_with_variant(const CanonicalModelRegistry& registry, std::string_view provider,
                                                    std::string_view model);
std::optional<CanonicalModel> canonical_model_lookup(std::string_view provider, std::string_view model);
std::optional<CanonicalModel> canonical_model_lookup(const CanonicalModelRegistry& registry, std::string_view provider,
                                                     std::string_view model);

// The provider's own catalogue prices for a model, when both input and output prices are set and
// not zero.
std::optional<Pricing> registry_pricing_for_provider(std::string_view provider, std::string_view model);
std::optional<Pricing> registry_pricing_for_provider(const CanonicalModelRegistry& registry, std::string_view provider,
                                                     std::string_view model);

// What the registry says about a provider's model, as model information: name, context limit and
// the reasoning flag (from the model name when the registry does not say).
ModelInfo canonical_model_info(std::string_view provider, std::string_view model);
ModelInfo canonical_model_info(const CanonicalModelRegistry& registry, std::string_view provider,
                               std::string_view model);

// False only when the model's record says it takes no temperature.
bool registry_supports_temperature(std::string_view provider, const ModelConfig& settings);
bool registry_supports_temperature(const CanonicalModelRegistry& registry, std::string_view provider,
                                   const ModelConfig& settings);

// True only when the model's record names adaptive thinking.
bool registry_uses_adaptive_thinking(std::string_view provider, std::string_view model);
bool registry_uses_adaptive_thinking(const CanonicalModelRegistry& registry, std::string_view provider,
                                     std::string_view model);

// The provider-side names of the provider's catalogue models, newest release first, each once.
std::vector<std::string> registry_provider_models(std::string_view provider);
std::vector<std::string> registry_provider_models(const CanonicalModelRegistry& registry,
                                                  const CanonicalMappingReport& report, std::string_view provider);

// The provider's model names (with the mapping report's names for xai and google), sorted by
// name, each once.
std::vector<std::string> canonical_provider_models(std::string_view provider);

// The name under which a provider serves a canonical model (`model_part` is the id after its
// first "/"); the model part itself when nothing better is known.
std::string canonical_to_provider_model(std::string_view provider, std::string_view canonical_id,
                                        std::string_view model_part);
std::string canonical_to_provider_model(const CanonicalMappingReport& report, std::string_view provider,
                                        std::string_view canonical_id, std::string_view model_part);

// The record for a model name, retried without a reasoning-effort suffix ("gpt-5-high" ->
// "gpt-5") when the full name finds nothing.
std::optional<CanonicalModel> lookup_model_with_effort_fallback(std::string_view model, std::string_view provider);
std::optional<CanonicalModel> lookup_model_with_effort_fallback(const CanonicalModelRegistry& registry,
                                                                std::string_view model, std::string_view provider);

// --- filling model settings --------------------------------------------------------------------

// Fills an absent output limit, reasoning flag and vision flag from a record; fields already set
// never change, and no record changes nothing. The output limit is taken only when it is below
// the context limit (otherwise it is no real cap) and fits the settings' integer.
ModelConfig apply_canonical_limits_from(ModelConfig settings, const std::optional<CanonicalModel>& record);
// Fills an absent vision flag from a record.
ModelConfig apply_canonical_modalities_from(ModelConfig settings, const std::optional<CanonicalModel>& record);

// The same with the record looked up for (provider, the settings' model name).
ModelConfig apply_canonical_limits(ModelConfig settings, std::string_view provider);
ModelConfig apply_canonical_modalities(ModelConfig settings, std::string_view provider);

}  // namespace zelvo_provider_types
