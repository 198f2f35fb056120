#pragma once

// One record of the canonical model catalogue (a model as one hosted service offers it) and the
// keyed map that holds the loaded catalogue.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/record_reader.hpp"

namespace zelvo_provider_types {

enum class Modality { Text, Image, Audio, Video, Pdf };

// "text", "image", "audio", "video", "pdf".
std::string_view modality_text(Modality modality);

struct Modalities {
  std::vector<Modality> input;
  std::vector<Modality> output;

  bool operator==(const Modalities&) const = default;
};

enum class ThinkingMode { Enabled, Adaptive, AlwaysOnAdaptive };

// "enabled", "adaptive", "always_on_adaptive".
std::string_view thinking_mode_text(ThinkingMode mode);

// Prices per million tokens.
struct PricingTier {
  std::uint64_t above_input_tokens = 0;  // applies when a request's input tokens exceed this
  std::optional<double> input;
  std::optional<double> output;
  std::optional<double> cache_read;
  std::optional<double> cache_write;

  bool operator==(const PricingTier&) const = default;
};

struct Pricing {
  std::optional<double> input;
  std::optional<double> output;
  std::optional<double> cache_read;
  std::optional<double> cache_write;
  std::vector<PricingTier> tiers;

  bool operator==(const Pricing&) const = default;
};

struct Limit {
  std::uint64_t context = 0;
  std::optional<std::uint64_t> output;

  bool operator==(const Limit&) const = default;
};

struct CanonicalModel {
  std::string id;  // registry provider id, "/", model name
  std::string name;
  std::optional<std::string> family;
  std::optional<bool> attachment;
  std::optional<bool> reasoning;
  std::optional<std::vector<std::string>> reasoning_efforts;
  std::optional<ThinkingMode> thinking_mode;
  bool tool_call = false;
  std::optional<bool> temperature;
  std::optional<std::string> knowledge;
  std::optional<std::string> release_date;
  std::optional<std::string> last_updated;
  Modalities modalities;
  std::optional<bool> open_weights;
  Pricing cost;
  Limit limit;

  bool operator==(const CanonicalModel&) const = default;
};

// --- reading and writing -----------------------------------------------------------------------

zelvo_common::ReadResult<Modalities> read_modalities(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<PricingTier> read_pricing_tier(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<Pricing> read_pricing(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<Limit> read_limit(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<CanonicalModel> read_canonical_model(const zelvo_common::JsonNode& node);
// The catalogue's form: an array of records; the first failing record fails the whole list.
zelvo_common::ReadResult<std::vector<CanonicalModel>> read_canonical_model_list(const zelvo_common::JsonNode& node);

// Parses and reads JSON text; errors carry " at line L column C" where known.
std::expected<CanonicalModel, std::string> canonical_model_from_json(std::string_view text);
std::expected<std::vector<CanonicalModel>, std::string> canonical_models_from_json(std::string_view text);

// The stored form: members in declaration order, absent optional members and empty tier lists
// left out.
nlohmann::ordered_json canonical_model_to_json(const CanonicalModel& model);

// --- the keyed map -----------------------------------------------------------------------------

// Splits a canonical id at its first "/" into (registry provider id, model name); none when the
// id holds no "/".
std::optional<std::pair<std::string_view, std::string_view>> split_canonical_id(std::string_view id);

// Records keyed by (registry provider id, model name), both compared exactly. Built once and
// never changed afterwards.
class CanonicalModelRegistry {
 public:
  struct Key {
    std::string provider;
    std::string model;
    bool operator==(const Key&) const = default;
  };

 private:
  using KeyView = std::pair<std::string_view, std::string_view>;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(KeyView k) const noexcept;
    std::size_t operator()(const Key& k) const noexcept { return (*this)(KeyView(k.provider, k.model)); }
  };
  struct Equal {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.provider, k.model}; }
    static KeyView view(KeyView k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) == view(b);
    }
  };
  using Map = std::unordered_map<Key, CanonicalModel, Hash, Equal>;

 public:
  CanonicalModelRegistry() = default;

  // Inserts the records in order under the halves of their ids. Fails on the first record whose
  // id was seen before ("duplicate canonical model id: <id>") or holds no "/" ("invalid canonical
  // model id: <id>"); the duplicate check comes first.
  static std::expected<CanonicalModelRegistry, std::string> build(std::vector<CanonicalModel> models);

  const CanonicalModel* find(std::string_view provider, std::string_view model) const;
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};

}  // namespace zelvo_provider_types
