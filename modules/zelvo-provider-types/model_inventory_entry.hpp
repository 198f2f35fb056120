#pragma once

// Model inventory entries: a provider's list of model names turned into what a model picker
// shows (display name, family, context limit, reasoning), each name looked up in the canonical
// registry, duplicates removed and one recommended model per well-known family.
//
// Every operation comes in two forms: one over the process-wide registry (a registry that cannot
// be had reads as knowing no model) and one over a given registry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo-provider-types/canonical_model.hpp"
#include "zelvo-provider-types/model_info.hpp"

namespace zelvo_provider_types {

struct InventoryModel {
  std::string model_id;  // the provider's own name, what is sent to it
  std::string name;      // display name
  std::optional<std::string> family;
  std::optional<std::uint64_t> context_limit;
  std::optional<bool> reasoning;  // absent when the registry does not say
  bool recommended = false;

  bool operator==(const InventoryModel&) const = default;
};

// Model families of which the first model in a list is recommended, in this order.
inline constexpr std::string_view kRecommendedFamilies[] = {"gpt",         "glm",          "gemma",
                                                            "gpt-mini",    "gemini-pro",   "claude-opus",
                                                            "gemini-flash", "claude-sonnet"};

// Databricks serving endpoints named with this prefix are preferred over plain ones.
inline constexpr std::string_view kPreferredEndpointPrefix = "zelvo-";

struct ListedModel {
  std::string name;
  std::optional<std::uint64_t> context_limit;
};

// One entry, never recommended; `default_limit` stands when the registry has no record.
InventoryModel inventory_model_for(std::string_view provider, std::string_view model,
                                   std::optional<std::uint64_t> default_limit);
InventoryModel inventory_model_for(const CanonicalModelRegistry* registry, std::string_view provider,
                                   std::string_view model, std::optional<std::uint64_t> default_limit);

// A provider's listing with optional limits: one entry per display name (the first wins), then
// the recommended marks.
std::vector<InventoryModel> inventory_models_from_listing(std::string_view provider,
                                                          const std::vector<ListedModel>& listing);
std::vector<InventoryModel> inventory_models_from_listing(const CanonicalModelRegistry* registry,
                                                          std::string_view provider,
                                                          const std::vector<ListedModel>& listing);

// A provider's model names: as above, with the rules of LiteLLM (names taken as they are) and of
// Databricks (three-part catalogue names kept apart, preferred endpoints named).
std::vector<InventoryModel> inventory_models_for_provider(std::string_view provider,
                                                          const std::vector<std::string>& names);
std::vector<InventoryModel> inventory_models_for_provider(const CanonicalModelRegistry* registry,
                                                          std::string_view provider,
                                                          const std::vector<std::string>& names);

// Sets `recommended` on the first entry of each recommended family, in list order.
void mark_recommended_models(std::vector<InventoryModel>& models);

// The rows a model inventory stores for the ids a provider of `family` reported (the rules of
// inventory_models_for_provider), over the process-wide registry.
std::vector<InventoryModel> canonical_inventory_models(std::string_view family, const std::vector<std::string>& ids);

// The rows a model inventory falls back to: one per known model, by name, with the known context
// limit where the registry has no record; duplicates of a display name dropped.
std::vector<InventoryModel> known_inventory_models(std::string_view family, const std::vector<ModelInfo>& known);
std::vector<InventoryModel> known_inventory_models(const CanonicalModelRegistry* registry, std::string_view family,
                                                   const std::vector<ModelInfo>& known);

// False for ids of models that do not chat: their lower-case form contains "embed", "rerank",
// "tts" or "asr".
bool is_chat_model_id(std::string_view id);

}  // namespace zelvo_provider_types
