/*
 * Turns provider model names into inventory entries by looking each one up in the registry and
 * copying the record's display fields, or by falling back to the raw name. The list functions
 * build entries one at a time, drop any whose key was already kept, and mark recommendations last,
 * so that a mark cannot land on an entry that is then dropped. Overloads without a registry
 * argument fetch the process-wide one through with_registry and forward to the explicit form. A
 * null registry takes the same path as an unknown model.
 */
#include "zelvo-provider-types/model_inventory_entry.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo-provider-types/model_name_normalizer.hpp"

namespace zelvo_provider_types {

namespace {

// Tries the canonical mapping first and the variant lookup only if that yields no record. The
// record is returned by value, so the result stays usable after the registry access ends.
std::optional<CanonicalModel> record_for(const CanonicalModelRegistry& registry, std::string_view provider,
                                         std::string_view model) {
  if (auto id = map_to_canonical_model(provider, model, registry)) {
    if (auto parts = split_canonical_id(*id)) {
      if (const auto* record = registry.find(parts->first, parts->second)) return *record;
    }
  }
  // Only an OpenRouter variant (":free", ":thinking" ...) of a known model counts beyond that.
  auto lookup = canonical_model_lookup_with_variant(registry, provider, model);
  // Both tests matter: a record found here without a variant suffix is dropped, and the name is
  // then treated as unknown.
  if (lookup.variant_suffix && lookup.model) return std::move(lookup.model);
  return std::nullopt;
}

// Three-part Unity Catalog names ("catalog.schema.model") of Databricks.
bool is_catalogue_name(std::string_view model) { return std::count(model.begin(), model.end(), '.') >= 2; }

// Runs `f` with the process-wide registry, or with none when it cannot be had.
template <class F>
auto with_registry(F&& f) {
  // The access object lives until f returns, so the pointer is valid only inside the callback, and
  // results must not refer into the registry. Callbacks use the overloads that take a pointer, so
  // a whole list needs one access.
  auto access = canonical_registry();
  return f(access ? &**access : nullptr);
}

}  // namespace

InventoryModel inventory_model_for(const CanonicalModelRegistry* registry, std::string_view provider,
                                   std::string_view model, std::optional<std::uint64_t> default_limit) {
  std::optional<CanonicalModel> record;
  if (registry != nullptr) record = record_for(*registry, provider, model);
  InventoryModel out;
  out.model_id = std::string(model);
  if (record) {
    out.name = record->name;
    out.family = record->family;
    // The record's limit replaces the caller's: with a default of 8000 and a recorded 200000, the
    // entry gets 200000.
    out.context_limit = record->limit.context;
    out.reasoning = record->reasoning;
  } else {
    out.name = std::string(model);
    // Family and reasoning stay empty here, so mark_recommended_models will skip this entry.
    out.context_limit = default_limit;
  }
  return out;
}

InventoryModel inventory_model_for(std::string_view provider, std::string_view model,
                                   std::optional<std::uint64_t> default_limit) {
  return with_registry([&](const CanonicalModelRegistry* r) { return inventory_model_for(r, provider, model, default_limit); });
}

void mark_recommended_models(std::vector<InventoryModel>& models) {
  // Views into the entries' own family strings. They stay valid because the loop neither resizes
  // the vector nor changes a family.
  std::set<std::string_view> seen;
  for (auto& m : models) {
    if (!m.family) continue;
    const auto& family = *m.family;
    if (std::find(std::begin(kRecommendedFamilies), std::end(kRecommendedFamilies), family) ==
        std::end(kRecommendedFamilies)) {
      continue;
    }
    // For families gpt, glm, gpt, the first two entries are marked and the third is left as it
    // was; an existing mark is never cleared.
    if (seen.insert(family).second) m.recommended = true;
  }
}

std::vector<InventoryModel> inventory_models_from_listing(const CanonicalModelRegistry* registry,
                                                          std::string_view provider,
                                                          const std::vector<ListedModel>& listing) {
  std::vector<InventoryModel> out;
  std::unordered_set<std::string> kept;
  for (const auto& listed : listing) {
    auto entry = inventory_model_for(registry, provider, listed.name, listed.context_limit);
    // The key is the display name after lookup, so two spellings of one record collapse into the
    // first. insert copies the name before the entry is moved.
    if (kept.insert(entry.name).second) out.push_back(std::move(entry));
  }
  mark_recommended_models(out);
  return out;
}

std::vector<InventoryModel> inventory_models_from_listing(std::string_view provider,
                                                          const std::vector<ListedModel>& listing) {
  return with_registry([&](const CanonicalModelRegistry* r) { return inventory_models_from_listing(r, provider, listing); });
}

std::vector<InventoryModel> inventory_models_for_provider(const CanonicalModelRegistry* registry,
                                                          std::string_view provider,
                                                          const std::vector<std::string>& names) {
  std::vector<InventoryModel> out;
  // These names skip the registry, deduplication and marking, so repeated names give repeated rows
  // in the same order.
  if (provider == "litellm") {
    out.reserve(names.size());
    for (const auto& name : names) out.push_back(InventoryModel{name, name, {}, {}, {}, false});
    return out;
  }

  const bool v2 = provider == "databricks_v2";
  std::unordered_set<std::string> kept;
  for (const auto& name : names) {
    auto entry = inventory_model_for(registry, provider, name, std::nullopt);
    // Under databricks_v2 a catalogue name is its own key, so "main.ai.m" and "dev.ai.m" both stay
    // even if they resolve to one display name.
    const std::string key = v2 && is_catalogue_name(name) ? name : entry.name;
    if (kept.insert(key).second) out.push_back(std::move(entry));
  }

  if (provider == "databricks" || v2) {
    // Maps a display name to its row position. emplace keeps the first position, and out does not
    // change size afterwards, so positions hold.
    std::unordered_map<std::string, std::size_t> by_name;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Catalogue rows are left out of the index so that a preferred endpoint cannot replace their
      // full names.
      if (v2 && is_catalogue_name(out[i].model_id)) continue;
      by_name.emplace(out[i].name, i);
    }
    // A second pass over the input is needed because a preferred endpoint listed later was dropped
    // as a duplicate above. If "m" and "zelvo-m" share a display name, the row kept for "m" gets
    // the id "zelvo-m".
    for (const auto& name : names) {
      if (!name.starts_with(kPreferredEndpointPrefix)) continue;
      const auto entry = inventory_model_for(registry, provider, name, std::nullopt);
      const auto found = by_name.find(entry.name);
      if (found == by_name.end()) continue;
      auto& indexed = out[found->second];
      // Once a row has a preferred id, later preferred names leave it alone, so the first one
      // listed wins.
      if (!indexed.model_id.starts_with(kPreferredEndpointPrefix)) indexed.model_id = name;
    }
  }

  mark_recommended_models(out);
  return out;
}

std::vector<InventoryModel> inventory_models_for_provider(std::string_view provider,
                                                          const std::vector<std::string>& names) {
  return with_registry([&](const CanonicalModelRegistry* r) { return inventory_models_for_provider(r, provider, names); });
}

std::vector<InventoryModel> canonical_inventory_models(std::string_view family, const std::vector<std::string>& ids) {
  return inventory_models_for_provider(family, ids);
}

std::vector<InventoryModel> known_inventory_models(const CanonicalModelRegistry* registry, std::string_view family,
                                                   const std::vector<ModelInfo>& known) {
  std::vector<ListedModel> listing;
  listing.reserve(known.size());
  for (const auto& m : known) {
    // A missing limit stays absent rather than becoming zero.
    listing.push_back(ListedModel{m.name, m.context_limit ? std::optional<std::uint64_t>(*m.context_limit) : std::nullopt});
  }
  return inventory_models_from_listing(registry, family, listing);
}

std::vector<InventoryModel> known_inventory_models(std::string_view family, const std::vector<ModelInfo>& known) {
  return with_registry([&](const CanonicalModelRegistry* r) { return known_inventory_models(r, family, known); });
}

bool is_chat_model_id(std::string_view id) {
  const std::string lower = zelvo_common::to_lower(id);
  for (std::string_view word : {"embed", "rerank", "tts", "asr"}) {
    // Matches anywhere in the id, so "text-embedding-3-small" is rejected through "embed". An
    // empty id passes.
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

}  // namespace zelvo_provider_types
