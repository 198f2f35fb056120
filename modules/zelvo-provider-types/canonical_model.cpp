#include "zelvo-provider-types/canonical_model.hpp"

#include <array>

namespace zelvo_provider_types {

using zelvo_common::Fields;
using zelvo_common::JsonNode;
using zelvo_common::ReadResult;

namespace {

constexpr std::array<std::string_view, 5> kModalityNames = {"text", "image", "audio", "video", "pdf"};
constexpr std::array<std::string_view, 3> kThinkingModeNames = {"enabled", "adaptive", "always_on_adaptive"};

ReadResult<Modality> read_modality(const JsonNode& node) {
  auto index = zelvo_common::read_unit_variant(node, kModalityNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Modality>(*index);
}

ReadResult<std::vector<Modality>> read_modality_list(const JsonNode& node) {
  return zelvo_common::read_list<Modality>(node, read_modality);
}

ReadResult<ThinkingMode> read_thinking_mode(const JsonNode& node) {
  auto index = zelvo_common::read_unit_variant(node, kThinkingModeNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<ThinkingMode>(*index);
}

ReadResult<std::vector<std::string>> read_string_list(const JsonNode& node) {
  return zelvo_common::read_list<std::string>(node, zelvo_common::read_string);
}

// Assigns a read member or hands its error back.
#define ZELVO_TRY_ASSIGN(target, expr)                   \
  do {                                                   \
    auto _v = (expr);                                    \
    if (!_v) return std::unexpected(std::move(_v.error())); \
    target = std::move(*_v);                             \
  } while (false)

}  // namespace

std::string_view modality_text(Modality modality) { return kModalityNames[static_cast<std::size_t>(modality)]; }

std::string_view thinking_mode_text(ThinkingMode mode) { return kThinkingModeNames[static_cast<std::size_t>(mode)]; }

ReadResult<Modalities> read_modalities(const JsonNode& node) {
  auto f = Fields::scan(node, {"input", "output"}, "struct Modalities");
  if (!f) return std::unexpected(std::move(f.error()));
  Modalities m;
  ZELVO_TRY_ASSIGN(m.input, f->or_default(0, read_modality_list, std::vector<Modality>{}));
  ZELVO_TRY_ASSIGN(m.output, f->or_default(1, read_modality_list, std::vector<Modality>{}));
  return m;
}

ReadResult<PricingTier> read_pricing_tier(const JsonNode& node) {
  auto f = Fields::scan(node, {"above_input_tokens", "input", "output", "cache_read", "cache_write"},
                        "struct PricingTier");
  if (!f) return std::unexpected(std::move(f.error()));
  PricingTier t;
  ZELVO_TRY_ASSIGN(t.above_input_tokens, f->required(0, zelvo_common::read_u64));
  ZELVO_TRY_ASSIGN(t.input, f->optional(1, zelvo_common::read_f64));
  ZELVO_TRY_ASSIGN(t.output, f->optional(2, zelvo_common::read_f64));
  ZELVO_TRY_ASSIGN(t.cache_read, f->optional(3, zelvo_common::read_f64));
  ZELVO_TRY_ASSIGN(t.cache_write, f->optional(4, zelvo_common::read_f64));
  return t;
}

ReadResult<Pricing> read_pricing(const JsonNode& node) {
  auto f = Fields::scan(node, {"input", "output", "cache_read", "cache_write", "tiers"}, "struct Pricing");
  if (!f) return std::unexpected(std::move(f.error()));
  Pricing p;
  ZELVO_TRY_ASSIGN(p.input, f->optional(0, zelvo_common::read_f64));
  ZELVO_TRY_ASSIGN(p.output, f->optional(1, zelvo_common::read_f64));
  ZELVO_TRY_ASSIGN(p.cache_read, f->optional(2, zelvo_common::read_f64));
  ZELVO_TRY_ASSIGN(p.cache_write, f->optional(3, zelvo_common::read_f64));
  auto read_tiers = [](const JsonNode& n) { return zelvo_common::read_list<PricingTier>(n, read_pricing_tier); };
  ZELVO_TRY_ASSIGN(p.tiers, f->or_default(4, read_tiers, std::vector<PricingTier>{}));
  return p;
}

ReadResult<Limit> read_limit(const JsonNode& node) {
  auto f = Fields::scan(node, {"context", "output"}, "struct Limit");
  if (!f) return std::unexpected(std::move(f.error()));
  Limit l;
  ZELVO_TRY_ASSIGN(l.context, f->required(0, zelvo_common::read_u64));
  ZELVO_TRY_ASSIGN(l.output, f->optional(1, zelvo_common::read_u64));
  return l;
}

ReadResult<CanonicalModel> read_canonical_model(const JsonNode& node) {
  enum Slot : std::size_t {
    kId,
    kName,
    kFamily,
    kAttachment,
    kReasoning,
    kReasoningEfforts,
    kThinkingMode,
    kToolCall,
    kTemperature,
    kKnowledge,
    kReleaseDate,
    kLastUpdated,
    kModalities,
    kOpenWeights,
    kCost,
    kLimit,
  };
  auto f = Fields::scan(node,
                        {"id", "name", "family", "attachment", "reasoning", "reasoning_efforts", "thinking_mode",
                         "tool_call", "temperature", "knowledge", "release_date", "last_updated", "modalities",
                         "open_weights", "cost", "limit"},
                        "struct CanonicalModel");
  if (!f) return std::unexpected(std::move(f.error()));
  using namespace zelvo_common;
  CanonicalModel m;
  ZELVO_TRY_ASSIGN(m.id, f->required(kId, read_string));
  ZELVO_TRY_ASSIGN(m.name, f->required(kName, read_string));
  ZELVO_TRY_ASSIGN(m.family, f->optional(kFamily, read_string));
  ZELVO_TRY_ASSIGN(m.attachment, f->optional(kAttachment, read_bool));
  ZELVO_TRY_ASSIGN(m.reasoning, f->optional(kReasoning, read_bool));
  ZELVO_TRY_ASSIGN(m.reasoning_efforts, f->optional(kReasoningEfforts, read_string_list));
  ZELVO_TRY_ASSIGN(m.thinking_mode, f->optional(kThinkingMode, read_thinking_mode));
  ZELVO_TRY_ASSIGN(m.tool_call, f->or_default(kToolCall, read_bool, false));
  ZELVO_TRY_ASSIGN(m.temperature, f->optional(kTemperature, read_bool));
  ZELVO_TRY_ASSIGN(m.knowledge, f->optional(kKnowledge, read_string));
  ZELVO_TRY_ASSIGN(m.release_date, f->optional(kReleaseDate, read_string));
  ZELVO_TRY_ASSIGN(m.last_updated, f->optional(kLastUpdated, read_string));
  ZELVO_TRY_ASSIGN(m.modalities, f->or_default(kModalities, read_modalities, Modalities{}));
  ZELVO_TRY_ASSIGN(m.open_weights, f->optional(kOpenWeights, read_bool));
  ZELVO_TRY_ASSIGN(m.cost, f->or_default(kCost, read_pricing, Pricing{}));
  ZELVO_TRY_ASSIGN(m.limit, f->or_default(kLimit, read_limit, Limit{}));
  return m;
}

#undef ZELVO_TRY_ASSIGN

ReadResult<std::vector<CanonicalModel>> read_canonical_model_list(const JsonNode& node) {
  return zelvo_common::read_list<CanonicalModel>(node, read_canonical_model);
}

std::expected<CanonicalModel, std::string> canonical_model_from_json(std::string_view text) {
  return zelvo_common::read_from_text(text, read_canonical_model);
}

std::expected<std::vector<CanonicalModel>, std::string> canonical_models_from_json(std::string_view text) {
  return zelvo_common::read_from_text(text, read_canonical_model_list);
}

namespace {

void put_prices(nlohmann::ordered_json& out, const std::optional<double>& input, const std::optional<double>& output,
                const std::optional<double>& cache_read, const std::optional<double>& cache_write) {
  if (input) out["input"] = *input;
  if (output) out["output"] = *output;
  if (cache_read) out["cache_read"] = *cache_read;
  if (cache_write) out["cache_write"] = *cache_write;
}

nlohmann::ordered_json modality_list_json(const std::vector<Modality>& list) {
  auto out = nlohmann::ordered_json::array();
  for (auto m : list) out.push_back(std::string(modality_text(m)));
  return out;
}

}  // namespace

nlohmann::ordered_json canonical_model_to_json(const CanonicalModel& m) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = m.id;
  out["name"] = m.name;
  if (m.family) out["family"] = *m.family;
  if (m.attachment) out["attachment"] = *m.attachment;
  if (m.reasoning) out["reasoning"] = *m.reasoning;
  if (m.reasoning_efforts) out["reasoning_efforts"] = *m.reasoning_efforts;
  if (m.thinking_mode) out["thinking_mode"] = std::string(thinking_mode_text(*m.thinking_mode));
  out["tool_call"] = m.tool_call;
  if (m.temperature) out["temperature"] = *m.temperature;
  if (m.knowledge) out["knowledge"] = *m.knowledge;
  if (m.release_date) out["release_date"] = *m.release_date;
  if (m.last_updated) out["last_updated"] = *m.last_updated;
  out["modalities"] = {{"input", modality_list_json(m.modalities.input)},
                       {"output", modality_list_json(m.modalities.output)}};
  if (m.open_weights) out["open_weights"] = *m.open_weights;
  auto cost = nlohmann::ordered_json::object();
  put_prices(cost, m.cost.input, m.cost.output, m.cost.cache_read, m.cost.cache_write);
  if (!m.cost.tiers.empty()) {
    auto tiers = nlohmann::ordered_json::array();
    for (const auto& t : m.cost.tiers) {
      nlohmann::ordered_json tier = {{"above_input_tokens", t.above_input_tokens}};
      put_prices(tier, t.input, t.output, t.cache_read, t.cache_write);
      tiers.push_back(std::move(tier));
    }
    cost["tiers"] = std::move(tiers);
  }
  out["cost"] = std::move(cost);
  auto limit = nlohmann::ordered_json::object();
  limit["context"] = m.limit.context;
  if (m.limit.output) limit["output"] = *m.limit.output;
  out["limit"] = std::move(limit);
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> split_canonical_id(std::string_view id) {
  auto slash = id.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair{id.substr(0, slash), id.substr(slash + 1)};
}

std::size_t CanonicalModelRegistry::Hash::operator()(KeyView k) const noexcept {
  std::size_t h = std::hash<std::string_view>{}(k.first);
  // Boost's combine: keeps ("a", "bc") and ("ab", "c") apart.
  h ^= std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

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
    Key key{std::string(halves->first), std::string(halves->second)};
    registry.map_.emplace(std::move(key), std::move(m));
  }
  return registry;
}

const CanonicalModel* CanonicalModelRegistry::find(std::string_view provider, std::string_view model) const {
  auto it = map_.find(KeyView(provider, model));
  return it == map_.end() ? nullptr : &it->second;
}

}  // namespace zelvo_provider_types
