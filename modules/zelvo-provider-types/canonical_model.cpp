/*
 * Reads and writes canonical model records through one member table per type, and indexes loaded
 * records by the two halves of their id. The describe overloads hold the tables; the read
 * functions and canonical_model_to_json hand them to the shared record code, so a member's JSON
 * name is written down once. Text goes through parsing and reading to a list of records, which
 * CanonicalModelRegistry::build then takes over and turns into the map that find searches.
 */
#include "zelvo-provider-types/canonical_model.hpp"

#include <array>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_table.hpp"

namespace zelvo_provider_types {

using zelvo_common::Described;
using zelvo_common::JsonNode;
using zelvo_common::ReadResult;

namespace {

// Names are tied to enumerators by position: Audio has the value 2 and "audio" sits at index 2. A
// new enumerator needs its name at the same place.
constexpr std::array<std::string_view, 5> kModalityNames = {"text", "image", "audio", "video", "pdf"};
constexpr std::array<std::string_view, 3> kThinkingModeNames = {"enabled", "adaptive", "always_on_adaptive"};

}  // namespace

constexpr auto describe(Described<Modality>) { return zelvo_common::table::enumeration<Modality>(kModalityNames); }
constexpr auto describe(Described<ThinkingMode>) {
  return zelvo_common::table::enumeration<ThinkingMode>(kThinkingModeNames);
}

// The describe functions return auto, so each must be defined before the code that uses it.
constexpr auto describe(Described<Modalities>) {
  using namespace zelvo_common::table;
  return record<Modalities>("struct Modalities", defaulted("input", &Modalities::input),
                            defaulted("output", &Modalities::output));
}

constexpr auto describe(Described<PricingTier>) {
  using namespace zelvo_common::table;
  using T = PricingTier;
  return record<T>("struct PricingTier", required("above_input_tokens", &T::above_input_tokens),
                   optional("input", &T::input), optional("output", &T::output),
                   optional("cache_read", &T::cache_read), optional("cache_write", &T::cache_write));
}

constexpr auto describe(Described<Pricing>) {
  using namespace zelvo_common::table;
  // The tiers member alone is marked omit_when_default, which keeps an empty tier list out of the
  // written JSON.
  return record<Pricing>("struct Pricing", optional("input", &Pricing::input), optional("output", &Pricing::output),
                         optional("cache_read", &Pricing::cache_read), optional("cache_write", &Pricing::cache_write),
                         defaulted("tiers", &Pricing::tiers).omit_when_default());
}

constexpr auto describe(Described<Limit>) {
  using namespace zelvo_common::table;
  return record<Limit>("struct Limit", required("context", &Limit::context), optional("output", &Limit::output));
}

constexpr auto describe(Described<CanonicalModel>) {
  using namespace zelvo_common::table;
  using M = CanonicalModel;
  // The order of the entries is the order of members in the stored form, so moving one changes the
  // output.
  return record<M>("struct CanonicalModel", required("id", &M::id), required("name", &M::name),
                   optional("family", &M::family), optional("attachment", &M::attachment),
                   optional("reasoning", &M::reasoning), optional("reasoning_efforts", &M::reasoning_efforts),
                   optional("thinking_mode", &M::thinking_mode), defaulted("tool_call", &M::tool_call),
                   optional("temperature", &M::temperature), optional("knowledge", &M::knowledge),
                   optional("release_date", &M::release_date), optional("last_updated", &M::last_updated),
                   defaulted("modalities", &M::modalities), optional("open_weights", &M::open_weights),
                   defaulted("cost", &M::cost), defaulted("limit", &M::limit));
}

std::string_view modality_text(Modality modality) { return zelvo_common::described_name(modality); }

std::string_view thinking_mode_text(ThinkingMode mode) { return zelvo_common::described_name(mode); }

ReadResult<Modalities> read_modalities(const JsonNode& node) { return zelvo_common::read_described<Modalities>(node); }
ReadResult<PricingTier> read_pricing_tier(const JsonNode& node) {
  return zelvo_common::read_described<PricingTier>(node);
}
ReadResult<Pricing> read_pricing(const JsonNode& node) { return zelvo_common::read_described<Pricing>(node); }
ReadResult<Limit> read_limit(const JsonNode& node) { return zelvo_common::read_described<Limit>(node); }
ReadResult<CanonicalModel> read_canonical_model(const JsonNode& node) {
  return zelvo_common::read_described<CanonicalModel>(node);
}

ReadResult<std::vector<CanonicalModel>> read_canonical_model_list(const JsonNode& node) {
  // List elements use the same reader as a single record, so both forms accept the same members.
  return zelvo_common::read_list<CanonicalModel>(node, read_canonical_model);
}

std::expected<CanonicalModel, std::string> canonical_model_from_json(std::string_view text) {
  return zelvo_common::read_from_text(text, read_canonical_model);
}

std::expected<std::vector<CanonicalModel>, std::string> canonical_models_from_json(std::string_view text) {
  return zelvo_common::read_from_text(text, read_canonical_model_list);
}

nlohmann::ordered_json canonical_model_to_json(const CanonicalModel& m) {
  zelvo_common::ValueJsonWriter w;
  zelvo_common::write_described(w, m);
  return w.take();
}

// The views point into the caller's id, which must outlive them. Later slashes stay in the model
// name: "a/b/c" gives "a" and "b/c".
std::optional<std::pair<std::string_view, std::string_view>> split_canonical_id(std::string_view id) {
  auto slash = id.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair{id.substr(0, slash), id.substr(slash + 1)};
}

// Lookups by view and stored keys must hash alike, which is why the Key overload forwards here.
std::size_t CanonicalModelRegistry::Hash::operator()(KeyView k) const noexcept {
  std::size_t h = std::hash<std::string_view>{}(k.first);
  // Boost's combine: keeps ("a", "bc") and ("ab", "c") apart.
  h ^= std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// A failure returns the error in place of the registry, so callers do not see a partly filled map.
// For the ids "a/b", "x", "a/b" the result is the invalid id "x", because records are checked in
// order.
std::expected<CanonicalModelRegistry, std::string> CanonicalModelRegistry::build(std::vector<CanonicalModel> models) {
  CanonicalModelRegistry registry;
  registry.map_.reserve(models.size());
  for (auto& m : models) {
    auto halves = split_canonical_id(m.id);
    // Every stored id holds a "/", so a repeated id is always a repeated key.
    if (halves && registry.find(halves->first, halves->second) != nullptr) {
      return std::unexpected("duplicate canonical model id: " + m.id);
    }
    if (!halves) return std::unexpected("invalid canonical model id: " + m.id);
    // The key copies both halves before the record is moved, since the views refer to m.id and may
    // dangle once the move has taken its text.
    Key key{std::string(halves->first), std::string(halves->second)};
    registry.map_.emplace(std::move(key), std::move(m));
  }
  return registry;
}

const CanonicalModel* CanonicalModelRegistry::find(std::string_view provider, std::string_view model) const {
  // The transparent hash and equality let the map compare views directly, so a lookup builds no
  // temporary strings.
  auto it = map_.find(KeyView(provider, model));
  // The record stays owned by the registry, so the pointer must not be used after the registry's
  // map is gone; nullptr means no such pair.
  return it == map_.end() ? nullptr : &it->second;
}

}  // namespace zelvo_provider_types
