/*
 * Turns the compressed model catalogue into an in-memory registry and answers questions about
 * providers' models from it. Loading decompresses, checks the encoding, parses and builds, and the
 * first stage to fail decides the error. The overloads without a registry argument mostly obtain
 * the shared registry with its read lock and hand it to the explicit overloads, which work on the
 * reference they are given. A lookup maps the provider's name to a canonical id, copies that
 * record and adjusts the copy for the provider. The settings functions at the end fill their gaps
 * from such a copy.
 */
#include "zelvo-provider-types/canonical_registry.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_set>


#include "zelvo-common/regex.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/zstd.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-provider-types/bundled_model_data.hpp"
#include "zelvo-provider-types/formats/model_name_rules.hpp"
#include "zelvo-provider-types/model_name_normalizer.hpp"

namespace zelvo_provider_types {

// --- loading -----------------------------------------------------------------------------------

std::string CanonicalRegistryError::full_text() const { return cause ? message + ": " + *cause : message; }

namespace {

constexpr std::string_view kDecompressFailed = "Failed to decompress bundled canonical models JSON";

}  // namespace

CanonicalRegistryResult load_canonical_registry(std::span<const std::byte> compressed) {
  auto text = zelvo_common::zstd_decompress(compressed);
  // The decoder's own error is kept as the cause, so full_text() gives this fixed message, a colon
  // and then the detail.
  if (!text) return std::unexpected(CanonicalRegistryError{std::string(kDecompressFailed), std::move(text.error())});
  return load_canonical_registry_from_json(*text);
}

CanonicalRegistryResult load_canonical_registry_from_json(std::string_view text) {
  // `valid` counts the leading bytes that are well-formed UTF-8, so it is also the index of the
  // first bad byte: a 10-byte text that breaks at byte 4 reports index 4. Checking first keeps
  // malformed text away from the JSON parser.
  auto valid = zelvo_common::utf8_valid_prefix(text);
  if (valid != text.size()) {
    return std::unexpected(
        CanonicalRegistryError{"invalid utf-8 sequence from index " + std::to_string(valid), std::nullopt});
  }
  auto models = canonical_models_from_json(text);
  if (!models) {
    return std::unexpected(CanonicalRegistryError{"Failed to parse canonical models JSON", std::move(models.error())});
  }
  // Without this check an empty catalogue could load as a success, and every later lookup would
  // quietly find nothing.
  if (models->empty()) return std::unexpected(CanonicalRegistryError{"canonical model catalog is empty", std::nullopt});
  // `models` is given up here and must not be read afterwards. A build failure is a plain string,
  // so it becomes the message and there is no cause.
  auto registry = CanonicalModelRegistry::build(std::move(*models));
  if (!registry) return std::unexpected(CanonicalRegistryError{std::move(registry.error()), std::nullopt});
  return std::move(*registry);
}

CanonicalRegistryResult load_bundled_canonical_registry() {
  return load_canonical_registry(bundled_canonical_models_zstd());
}

// Usually one pass through the loop under the shared lock is enough. The first caller finds no
// outcome, loads under the exclusive lock, drops that lock at the end of the iteration and goes
// round again to take the shared lock it returns. std::shared_mutex cannot turn one kind of lock
// into the other, hence the loop.
std::expected<CanonicalRegistryAccess, CanonicalRegistryError> LazyCanonicalRegistry::access() {
  for (;;) {
    std::shared_lock read(mutex_);
    if (outcome_) {
      if (!*outcome_) return std::unexpected(outcome_->error());
      // The lock moves into the returned object, so the registry stays read-locked for as long as
      // the caller keeps it. The first star opens the optional, the second the loaded result. The
      // reference stays good because `outcome_` is set once and not replaced.
      return CanonicalRegistryAccess(std::move(read), **outcome_);
    }
    // The shared lock has to go first: asking for the exclusive lock while this thread still holds
    // the shared one could block forever.
    read.unlock();
    std::unique_lock write(mutex_);
    // Another thread may have loaded it between the two locks.
    if (!outcome_) outcome_.emplace(loader_());
  }
}

std::expected<CanonicalRegistryAccess, CanonicalRegistryError> canonical_registry() {
  // Constructing the static only stores the loader; the catalogue is read by the first access(). A
  // thread should let go of one access object before asking for another, since std::shared_mutex
  // does not support repeated locking by the same thread.
  static LazyCanonicalRegistry registry(load_bundled_canonical_registry);
  return registry.access();
}

// --- the mapping report ------------------------------------------------------------------------

std::span<const CanonicalMapping> CanonicalMappingReport::mappings_for(std::string_view provider) const {
  // The provider is matched exactly as given, without canonical_provider_id. The span points into
  // the report, so it is usable only while the report lives and its lists are unchanged.
  auto it = all_mappings.find(std::string(provider));
  if (it == all_mappings.end()) return {};
  return it->second;
}

namespace {

// An absent key and a value that is not a string both give nullopt, while an empty string counts
// as present.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<CanonicalMappingReport, std::string> parse_canonical_mapping_report(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  CanonicalMappingReport report;
  // Valid JSON with another top-level type, such as `[]`, is not an error and gives an empty
  // report.
  if (!doc.is_object()) return report;
  if (auto all = doc.find("all_mappings"); all != doc.end() && all->is_object()) {
    for (const auto& [provider, entries] : all->items()) {
      // The list is created before the type check, so a provider whose value is not an array still
      // gets a key, with no entries.
      auto& list = report.all_mappings[provider];
      if (!entries.is_array()) continue;
      for (const auto& e : entries) {
        if (!e.is_object()) continue;
        auto provider_model = text_member(e, "provider_model");
        auto canonical_model = text_member(e, "canonical_model");
        // Both texts are needed. Entries keep their order in the file and duplicates stay, which
        // matters to pick_provider_model_fold, where the earlier of two equal entries wins.
        if (provider_model && canonical_model) list.push_back({std::move(*provider_model), std::move(*canonical_model)});
      }
    }
  }
  if (auto unmapped = doc.find("unmapped_models"); unmapped != doc.end() && unmapped->is_array()) {
    for (const auto& e : *unmapped) {
      if (!e.is_object()) continue;
      auto provider = text_member(e, "provider");
      auto model = text_member(e, "model");
      if (provider && model) report.unmapped_models.push_back({std::move(*provider), std::move(*model)});
    }
  }
  return report;
}

const CanonicalMappingReport& canonical_mapping_report() {
  // Initialisation of a local static is thread-safe and runs once, so the report needs no lock of
  // its own, and the returned reference can be kept while the program runs.
  static const CanonicalMappingReport report = [] {
    auto parsed = parse_canonical_mapping_report(bundled_canonical_mapping_report());
    if (!parsed) {
      std::fputs("bundled canonical mapping report must be valid\n", stderr);
      std::abort();
    }
    return std::move(*parsed);
  }();
  return report;
}

bool keep_listed_model(std::string_view provider, std::string_view model) {
  if (provider != "google") return true;
  // The words match anywhere in the name and with exact case, so "gemini-2.5-flash-image" is
  // dropped because of "image".
  for (std::string_view word : {"deep-research", "live", "image", "tts", "embedding"}) {
    if (model.find(word) != std::string_view::npos) return false;
  }
  return true;
}

// The tests run from strongest to weakest: "m-1-latest" beats "m-1" although it is longer, and
// "m-1" beats "m-1-001" on length. The result refers to one of the arguments, so both must outlive
// its use.
const CanonicalMapping& pick_provider_model(const CanonicalMapping& best, const CanonicalMapping& candidate) {
  const bool best_latest = best.provider_model.ends_with("-latest");
  const bool candidate_latest = candidate.provider_model.ends_with("-latest");
  if (best_latest != candidate_latest) return candidate_latest ? candidate : best;
  if (candidate.provider_model.size() != best.provider_model.size()) {
    return candidate.provider_model.size() < best.provider_model.size() ? candidate : best;
  }
  return candidate.provider_model < best.provider_model ? candidate : best;
}

std::optional<CanonicalMapping> pick_provider_model_fold(std::span<const CanonicalMapping> entries,
                                                         std::string_view canonical_id) {
  // `best` points into `entries` during the scan, and the winner is copied on return, so the
  // result does not depend on the report's lifetime.
  const CanonicalMapping* best = nullptr;
  for (const auto& e : entries) {
    if (e.canonical_model != canonical_id) continue;
    best = best == nullptr ? &e : &pick_provider_model(*best, e);
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// --- lookups -----------------------------------------------------------------------------------

namespace {

// The pointer leads into the registry itself, so it must not outlive the registry or the read lock
// that covers it. An id that cannot be split gives null, the same as an id with no record.
const CanonicalModel* find_by_id(const CanonicalModelRegistry& registry, std::string_view id) {
  auto halves = split_canonical_id(id);
  if (!halves) return nullptr;
  return registry.find(halves->first, halves->second);
}

using zelvo_common::ascii_lower;

// OpenRouter names variants of one model with a lower-case word after the last colon
// ("...:free", "...:thinking"); the text before that colon, when the name has such a word.
std::optional<std::string_view> openrouter_variant_base(std::string_view model) {
  // Searching from the end means "a/b:x:free" gives "a/b:x". A name such as "a/b:v2" is no variant
  // because of the digit, nor is "a/b:" with nothing after the colon.
  auto colon = model.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto suffix = model.substr(colon + 1);
  if (suffix.empty()) return std::nullopt;
  for (char c : suffix) {
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  return model.substr(0, colon);
}

// Cleared prices are absent, which is not the same as 0.0: the lookup below writes zeros
// explicitly for a ":free" variant.
void clear_prices(Pricing& cost) {
  cost.input.reset();
  cost.output.reset();
  cost.cache_read.reset();
  cost.cache_write.reset();
  cost.tiers.clear();
}

bool unpriced(const std::optional<double>& price) { return !price || *price == 0.0; }

}  // namespace

// The full name is tried first, and the text before an OpenRouter suffix only when that maps to
// nothing. A variant that maps under its full name therefore does not count as one here, and
// `variant_suffix` stays false.
CanonicalLookup canonical_model_lookup_with_variant(const CanonicalModelRegistry& registry, std::string_view provider,
                                                    std::string_view model) {
  CanonicalLookup result;
  auto id = map_to_canonical_model(provider, model, registry);
  if (!id && provider == "openrouter") {
    if (auto base = openrouter_variant_base(model)) {
      id = map_to_canonical_model("openrouter", *base, registry);
      // This is set before it is known whether the base maps. The failure returns below hand back
      // a fresh CanonicalLookup, so a caller never sees the flag without a model.
      result.variant_suffix = true;
    }
  }
  if (!id) return CanonicalLookup{};
  const CanonicalModel* record = find_by_id(registry, *id);
  if (record == nullptr) return CanonicalLookup{};
  // The adjustments below work on a copy, because the registry is shared by all readers and must
  // not change.
  CanonicalModel m = *record;

  if (result.variant_suffix) {
    if (model.ends_with(":thinking")) m.reasoning = true;
    const bool free = model.ends_with(":free");
    // The record belongs to the base model, so its prices are not passed off as the variant's.
    // "a/b:free" ends with input and output at 0.0 and no cache prices or tiers; "a/b:thinking"
    // ends with no prices at all.
    clear_prices(m.cost);
    if (free) {
      m.cost.input = 0.0;
      m.cost.output = 0.0;
    }
  } else if (provider == "local" || provider == "ollama") {
    clear_prices(m.cost);
  } else if (is_hosting_provider(provider)) {
    // Resellers' records often carry no prices of their own; the provider's own catalogue entry
    // for the name is the better source then.
    if (unpriced(m.cost.input) || unpriced(m.cost.output)) {
      // The cost is replaced as a whole, not field by field: with input 3.0 and output 0.0, the
      // 3.0 is dropped too. If the provider's own entry has no usable prices, the model ends up
      // with none.
      m.cost = registry_pricing_for_provider(registry, provider, model).value_or(Pricing{});
    }
  }
  result.model = std::move(m);
  return result;
}

CanonicalLookup canonical_model_lookup_with_variant(std::string_view provider, std::string_view model) {
  auto registry = canonical_registry();
  if (!registry) return CanonicalLookup{};
  // `registry` holds the read lock until this function returns, which covers the whole lookup; the
  // result owns its data and can outlive the lock.
  return canonical_model_lookup_with_variant(**registry, provider, model);
}

std::optional<CanonicalModel> canonical_model_lookup(const CanonicalModelRegistry& registry, std::string_view provider,
                                                     std::string_view model) {
  return canonical_model_lookup_with_variant(registry, provider, model).model;
}

std::optional<CanonicalModel> canonical_model_lookup(std::string_view provider, std::string_view model) {
  return canonical_model_lookup_with_variant(provider, model).model;
}

std::optional<Pricing> registry_pricing_for_provider(const CanonicalModelRegistry& registry, std::string_view provider,
                                                     std::string_view model) {
  const std::string p = canonical_provider_id(provider);
  // Three spellings are tried: normalised, as given, then lower-cased. The first record found
  // decides, so if it lacks a price the result is none, even if a later spelling would lead to a
  // priced record.
  const CanonicalModel* record = registry.find(p, normalize_model_name(model));
  if (record == nullptr) record = registry.find(p, model);
  if (record == nullptr) record = registry.find(p, ascii_lower(model));
  if (record == nullptr || unpriced(record->cost.input) || unpriced(record->cost.output)) return std::nullopt;
  return record->cost;
}

std::optional<Pricing> registry_pricing_for_provider(std::string_view provider, std::string_view model) {
  auto registry = canonical_registry();
  if (!registry) return std::nullopt;
  return registry_pricing_for_provider(**registry, provider, model);
}

ModelInfo canonical_model_info(const CanonicalModelRegistry& registry, std::string_view provider,
                               std::string_view model) {
  const CanonicalModel* record = nullptr;
  // This uses the mapping directly, without the OpenRouter suffix step or the price adjustments of
  // canonical_model_lookup_with_variant.
  if (auto id = map_to_canonical_model(provider, model, registry)) record = find_by_id(registry, *id);
  ModelInfo info;
  info.name = std::string(model);
  if (record != nullptr) info.context_limit = static_cast<std::size_t>(record->limit.context);
  // A flag in the record wins even when it is false; the guess from the name is used only when
  // there is no record or it leaves the flag unset.
  if (record != nullptr && record->reasoning) {
    info.reasoning = *record->reasoning;
  } else {
    info.reasoning = model_supports_thinking(bare_model_config(std::string(model)));
  }
  return info;
}

ModelInfo canonical_model_info(std::string_view provider, std::string_view model) {
  auto registry = canonical_registry();
  if (!registry) {
    // Without a registry the caller still gets the name and the reasoning guess, and the context
    // limit keeps its default.
    ModelInfo info;
    info.name = std::string(model);
    info.reasoning = model_supports_thinking(bare_model_config(std::string(model)));
    return info;
  }
  return canonical_model_info(**registry, provider, model);
}

namespace {

bool supports_temperature(const std::optional<CanonicalModel>& record) {
  return !record || !record->temperature || *record->temperature;
}

bool uses_adaptive_thinking(const std::optional<CanonicalModel>& record) {
  return record && record->thinking_mode == ThinkingMode::Adaptive;
}

}  // namespace

bool registry_supports_temperature(const CanonicalModelRegistry& registry, std::string_view provider,
                                   const ModelConfig& settings) {
  return supports_temperature(canonical_model_lookup(registry, provider, settings.model_name));
}

bool registry_supports_temperature(std::string_view provider, const ModelConfig& settings) {
  return supports_temperature(canonical_model_lookup(provider, settings.model_name));
}

bool registry_uses_adaptive_thinking(const CanonicalModelRegistry& registry, std::string_view provider,
                                     std::string_view model) {
  return uses_adaptive_thinking(canonical_model_lookup(registry, provider, model));
}

bool registry_uses_adaptive_thinking(std::string_view provider, std::string_view model) {
  return uses_adaptive_thinking(canonical_model_lookup(provider, model));
}

std::vector<std::string> registry_provider_models(const CanonicalModelRegistry& registry,
                                                  const CanonicalMappingReport& report, std::string_view provider) {
  struct Listed {
    std::string name;
    std::optional<std::string> release_date;
  };
  std::vector<Listed> listed;
  const std::string p = canonical_provider_id(provider);
  for (const auto& [key, record] : registry) {
    // The catalogue is filtered by the canonical provider id, while the report is asked with the
    // provider name as the caller gave it.
    if (key.provider != p) continue;
    listed.push_back({canonical_to_provider_model(report, provider, record.id, key.model), record.release_date});
  }
  if (provider == "xai" || provider == "google") {
    for (const auto& e : report.mappings_for(provider)) {
      // Names from the report carry no release date, so they sort after every dated catalogue
      // model.
      if (keep_listed_model(provider, e.provider_model)) listed.push_back({e.provider_model, std::nullopt});
    }
  }
  // Dated entries come first, newest to oldest, then undated ones; equal dates fall back to the
  // name. Dates are compared as text, so they sort properly only in a form like "2025-01-15",
  // where text order is time order.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.release_date.has_value() != b.release_date.has_value()) return a.release_date.has_value();
    if (a.release_date && *a.release_date != *b.release_date) return *a.release_date > *b.release_date;
    return a.name < b.name;
  });
  std::vector<std::string> names;
  names.reserve(listed.size());
  // The set holds views into the strings of `listed`, so that vector must stay untouched while the
  // loop runs, and names are copied out, not moved. The first occurrence is kept: a name listed
  // both with and without a date holds its dated position.
  std::unordered_set<std::string_view> seen;
  for (const auto& l : listed) {
    if (seen.insert(l.name).second) names.push_back(l.name);
  }
  return names;
}

std::vector<std::string> registry_provider_models(std::string_view provider) {
  auto registry = canonical_registry();
  if (!registry) return {};
  return registry_provider_models(**registry, canonical_mapping_report(), provider);
}

std::vector<std::string> canonical_provider_models(std::string_view provider) {
  auto names = registry_provider_models(provider);
  std::sort(names.begin(), names.end());
  return names;  // already one of each
}

std::string canonical_to_provider_model(const CanonicalMappingReport& report, std::string_view provider,
                                        std::string_view canonical_id, std::string_view model_part) {
  if (canonical_provider_id(provider) == "anthropic") {
    // Anthropic's API writes versions with dashes: "claude-sonnet-4.5" is "claude-sonnet-4-5".
    std::string out(model_part);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The bounds keep i - 1 and i + 1 inside the text, and writing the test as i + 1 < size also
    // copes with an empty name. Digits are read from `model_part` while `out` changes, so
    // "x-1.2.3" becomes "x-1-2-3".
    for (std::size_t i = 1; i + 1 < model_part.size(); ++i) {
      if (model_part[i] == '.' && digit(model_part[i - 1]) && digit(model_part[i + 1])) out[i] = '-';
    }
    return out;
  }
  if (auto best = pick_provider_model_fold(report.mappings_for(provider), canonical_id)) {
    // `best` is a local copy, so moving its name out leaves the report intact.
    return std::move(best->provider_model);
  }
  // For "m" this returns "m-latest" only if the report lists exactly that name as unmapped for
  // this provider.
  const std::string latest = std::string(model_part) + "-latest";
  for (const auto& u : report.unmapped_models) {
    if (u.provider == provider && u.model == latest) return latest;
  }
  return std::string(model_part);
}

std::string canonical_to_provider_model(std::string_view provider, std::string_view canonical_id,
                                        std::string_view model_part) {
  return canonical_to_provider_model(canonical_mapping_report(), provider, canonical_id, model_part);
}

// The model comes before the provider here, the reverse of canonical_model_lookup. Both are string
// views, so swapped arguments would still compile.
std::optional<CanonicalModel> lookup_model_with_effort_fallback(const CanonicalModelRegistry& registry,
                                                                std::string_view model, std::string_view provider) {
  if (auto found = canonical_model_lookup(registry, provider, model)) return found;
  const auto split = split_model_effort_suffix(model);
  // An unchanged base means there was no suffix to remove, and a second lookup would only repeat
  // the first.
  if (split.base == model) return std::nullopt;
  return canonical_model_lookup(registry, provider, split.base);
}

std::optional<CanonicalModel> lookup_model_with_effort_fallback(std::string_view model, std::string_view provider) {
  // Each lookup takes and releases the read lock by itself, so no lock is held between the two
  // attempts.
  if (auto found = canonical_model_lookup(provider, model)) return found;
  const auto split = split_model_effort_suffix(model);
  if (split.base == model) return std::nullopt;
  return canonical_model_lookup(provider, split.base);
}

// --- filling model settings --------------------------------------------------------------------

namespace {

bool has_image_input(const CanonicalModel& record) {
  const auto& in = record.modalities.input;
  return std::find(in.begin(), in.end(), Modality::Image) != in.end();
}

}  // namespace

ModelConfig apply_canonical_limits_from(ModelConfig settings, const std::optional<CanonicalModel>& record) {
  if (!record) return settings;
  const auto& limit = record->limit;
  // With a context of 200000, an output limit of 8192 is taken and one of 200000 is not. The range
  // check comes before the cast, so the narrowing to 32 bits cannot change the value.
  if (!settings.max_tokens && limit.output && *limit.output < limit.context &&
      *limit.output <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    settings.max_tokens = static_cast<std::int32_t>(*limit.output);
  }
  if (!settings.reasoning) settings.reasoning = record->reasoning;
  // Once there is a record, this always settles the flag as true or false, whereas `reasoning`
  // stays absent if the record does not state it.
  if (!settings.supports_vision) settings.supports_vision = has_image_input(*record);
  return settings;
}

ModelConfig apply_canonical_modalities_from(ModelConfig settings, const std::optional<CanonicalModel>& record) {
  if (record && !settings.supports_vision) settings.supports_vision = has_image_input(*record);
  return settings;
}

ModelConfig apply_canonical_limits(ModelConfig settings, std::string_view provider) {
  // The lookup needs `model_name`, so it must finish before `settings` is moved in the next
  // statement.
  auto record = lookup_model_with_effort_fallback(settings.model_name, provider);
  return apply_canonical_limits_from(std::move(settings), record);
}

ModelConfig apply_canonical_modalities(ModelConfig settings, std::string_view provider) {
  // A flag already set, even to false, makes the lookup pointless, so it is skipped.
  if (settings.supports_vision) return settings;
  auto record = lookup_model_with_effort_fallback(settings.model_name, provider);
  return apply_canonical_modalities_from(std::move(settings), record);
}

}  // namespace zelvo_provider_types
