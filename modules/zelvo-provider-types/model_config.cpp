/*
 * Builds and edits the settings record for one model, from a name, stored JSON or the
 * configuration store. For a provider and model, the configured values and the effort-suffix rule
 * come first, then the remaining gaps are filled from configuration, and the canonical registry is
 * applied last. Thinking effort and cache lifetime have no fields of their own; they live as
 * entries in request_params, which the small helpers read and write. The editing helpers take a
 * record by value and return the changed one, so a caller must use the result. Configuration
 * readers report failure as text, and the builders stop at the first one.
 */
#include "zelvo-provider-types/model_config.hpp"

#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo-provider-types/formats/model_name_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>

#include "zelvo-common/record_table.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_provider_types {

std::string_view thinking_effort_text(ThinkingEffort effort) {
  switch (effort) {
    case ThinkingEffort::Off:
      return "off";
    case ThinkingEffort::Low:
      return "low";
    case ThinkingEffort::Medium:
      return "medium";
    case ThinkingEffort::High:
      return "high";
    case ThinkingEffort::Max:
      return "max";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "off";
}

// Accepts more words than thinking_effort_text produces, so a text can change on a round trip:
// "xhigh" parses to Max, which is written as "max". Each text that function gives for an
// enumerator parses back to the same one.
std::expected<ThinkingEffort, std::string> parse_thinking_effort(std::string_view text) {
  auto lower = zelvo_common::to_lower(text);
  if (lower == "off" || lower == "none" || lower == "disabled") return ThinkingEffort::Off;
  if (lower == "low") return ThinkingEffort::Low;
  if (lower == "med" || lower == "medium") return ThinkingEffort::Medium;
  if (lower == "high") return ThinkingEffort::High;
  if (lower == "max" || lower == "xhigh") return ThinkingEffort::Max;
  return std::unexpected("unknown thinking effort: '" + lower + "'");
}

// The name goes through the suffix rule, so "grok-4.3-low" becomes model "grok-4.3" with
// "thinking_effort" set to "low".
ModelConfig bare_model_config(std::string model_name) {
  ModelConfig c;
  c.model_name = std::move(model_name);
  reasoning_effort_from_model(c);
  return c;
}

namespace {

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  // Without this length check the loop would index past the end of a shorter name.
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

using zelvo_common::ascii_lower;

}  // namespace

// Only the text after the last dash is tested. "grok-3-mini-xhigh" splits into "grok-3-mini" and
// "xhigh", stored as "max", while plain "grok-3-mini" ends in "mini" and stays whole.
void reasoning_effort_from_model(ModelConfig& config) {
  const std::string& name = config.model_name;
  bool applies = is_reasoning_model_name(name) || starts_with_ascii_ci(name, "grok-4.5") ||
                 starts_with_ascii_ci(name, "grok-4.3") || starts_with_ascii_ci(name, "grok-3-mini");
  if (!applies) return;
  auto dash = name.rfind('-');
  if (dash == std::string::npos) return;
  std::string_view last = std::string_view(name).substr(dash + 1);
  // Compared exactly, unlike the family prefixes above, so a name ending in "-High" keeps its
  // ending.
  static constexpr std::array<std::string_view, 5> kEfforts = {"none", "low", "medium", "high", "xhigh"};
  if (std::find(kEfforts.begin(), kEfforts.end(), last) == kEfforts.end()) return;
  // Copied into its own string before the resize below, because `last` is a view into the name
  // being cut. The words are mapped to those thinking_effort_text writes.
  std::string effort = last == "none" ? "off" : last == "xhigh" ? "max" : std::string(last);
  config.model_name.resize(dash);
  if (!config.request_params) config.request_params = nlohmann::ordered_json::object();
  // The suffix is already gone by now, so when an effort is present the one from the name is
  // dropped and the existing entry stays.
  if (!config.request_params->contains("thinking_effort")) (*config.request_params)["thinking_effort"] = effort;
}

bool model_supports_thinking(const ModelConfig& config) {
  // An explicit false wins too, even for a name the tests below would accept.
  if (config.reasoning) return *config.reasoning;
  const std::string& name = config.model_name;
  if (ascii_lower(name).find("claude") != std::string::npos) return true;
  // These tests are case-sensitive, unlike the one above. The family name must start the whole
  // name or follow a slash or dash, so "x/gemini-3-pro" matches and "mygemini-3" does not.
  return name.starts_with("gemini-3") || name.find("/gemini-3") != std::string::npos ||
         name.find("-gemini-3") != std::string::npos;
}

std::optional<std::string> request_param_get(const ModelConfig& config, std::string_view key) {
  if (!config.request_params || !config.request_params->is_object()) return std::nullopt;
  auto it = config.request_params->find(key);
  // A member of another type counts as absent. Callers that test for a setting through this
  // function therefore treat a number or null under the key as not set, and may overwrite it.
  if (it == config.request_params->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> request_param_bool(const ModelConfig& config, std::string_view key) {
  if (!config.request_params || !config.request_params->is_object()) return std::nullopt;
  auto it = config.request_params->find(key);
  if (it == config.request_params->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Replaced keys keep their place and new ones go to the end. Params that are not an object add
// nothing, but an absent request_params still becomes an empty object.
ModelConfig merge_request_params(ModelConfig config, const nlohmann::ordered_json& params) {
  if (!config.request_params) {
    config.request_params = params.is_object() ? params : nlohmann::ordered_json::object();
    return config;
  }
  if (params.is_object()) {
    for (const auto& [k, v] : params.items()) (*config.request_params)[k] = v;
  }
  return config;
}

ModelConfig with_thinking_effort(ModelConfig config, ThinkingEffort effort) {
  if (!config.request_params) config.request_params = nlohmann::ordered_json::object();
  (*config.request_params)["thinking_effort"] = std::string(thinking_effort_text(effort));
  return config;
}

std::optional<ThinkingEffort> thinking_effort_from_config(const ModelConfig& config) {
  const auto text = request_param_get(config, "thinking_effort");
  if (!text) return std::nullopt;
  // A text that is no effort gives none here, yet apply_thinking_params still counts it as set and
  // leaves it in place.
  const auto effort = parse_thinking_effort(*text);
  if (!effort) return std::nullopt;
  return *effort;
}

ModelConfig apply_thinking_params(ModelConfig config, std::optional<ThinkingEffort> effort) {
  // This is what lets an effort taken from the model name win over the configured one:
  // "grok-3-mini-low" with a configured High stays at "low".
  if (request_param_get(config, "thinking_effort") || !effort) return config;
  return with_thinking_effort(std::move(config), *effort);
}

ModelConfig with_cache_ttl(ModelConfig config, std::string ttl) {
  // The doubled braces build an object with one member, which is what merge_request_params needs;
  // an array would be ignored.
  return merge_request_params(std::move(config), nlohmann::ordered_json{{"cache_ttl", std::move(ttl)}});
}

ModelConfig without_cache_ttl(ModelConfig config) {
  if (!config.request_params) return config;
  config.request_params->erase("cache_ttl");
  // Unsetting the empty object makes the record equal to one that never had parameters, and keeps
  // the member out of the written JSON.
  if (config.request_params->empty()) config.request_params.reset();
  return config;
}

std::optional<std::string> cache_ttl(const ModelConfig& config) { return request_param_get(config, "cache_ttl"); }

ModelConfig disable_prompt_cache(ModelConfig config) {
  return merge_request_params(std::move(config), nlohmann::ordered_json{{"disable_prompt_cache", true}});
}

ModelConfig with_short_cache_ttl(ModelConfig config) {
  auto ttl = cache_ttl(config);
  // A record without a lifetime must stay without one, so this shortens "1h" to "5m" but never
  // adds an entry.
  if (!ttl || *ttl == "5m") return config;
  return with_cache_ttl(std::move(config), "5m");
}

ModelConfig with_toolshim_model(ModelConfig config, std::optional<std::string> model) {
  // Passing none clears the model. The toolshim switch itself is left as it was.
  config.toolshim_model = std::move(model);
  return config;
}

std::string model_name_or_unknown(const nlohmann::ordered_json& reply) {
  if (reply.is_object()) {
    auto it = reply.find("model");
    // An empty text is still a text and is returned as it is, not replaced by "Unknown".
    if (it != reply.end() && it->is_string()) return it->get<std::string>();
  }
  return "Unknown";
}

// --- built from the configuration ---------------------------------------------------------------

namespace {

using zelvo::config::Config;
using zelvo::config::ConfigError;

// A key's value, none when it is set nowhere, or the store's error as text.
template <class T>
std::expected<std::optional<T>, std::string> read_key(const Config& config, std::string_view key) {
  auto v = config.get_param<T>(key);
  if (v) return std::optional<T>(std::move(*v));
  // Only this kind becomes an empty optional. Callers must test the outer expected for failure
  // first, then the inner optional for absence.
  if (v.error().kind() == ConfigError::Kind::NotFound) return std::optional<T>();
  return std::unexpected(v.error().message());
}

// Shortest text that reads back as the same float, without an exponent (-0.1, 1, 100000000000).
std::string float_display(float value) {
  // Large enough for fixed notation: the largest float has 39 digits before the point, and the
  // smallest ones need about 50 characters.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::expected<std::optional<float>, std::string> configured_temperature(const Config& config) {
  auto t = read_key<float>(config, "ZELVO_TEMPERATURE");
  // The three tests go through the layers in order: read without error, set at all, and below
  // zero. Zero itself is accepted, and an error or absence falls through to the return unchanged.
  if (t && *t && **t < 0) {
    return std::unexpected("Value for 'ZELVO_TEMPERATURE' is out of valid range: " + float_display(**t));
  }
  return t;
}

// ZELVO_TOOLSHIM as a switch. The environment turns "true" and "1" into a boolean and a number,
// so those forms count as well as the words.
std::expected<bool, std::string> configured_toolshim(const Config& config) {
  auto v = read_key<nlohmann::ordered_json>(config, "ZELVO_TOOLSHIM");
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return false;
  const auto& value = **v;
  if (value.is_boolean()) return value.get<bool>();
  // Only 0 and 1 count as numbers. A 2 skips the word tests below and ends in the error, with its
  // JSON text quoted.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 1) return value.get<std::uint64_t>() == 1;
  std::string text = value.is_string() ? value.get<std::string>() : zelvo_common::to_compact_text(value);
  if (value.is_string()) {
    // Lower-cased but not trimmed, so "Yes" is accepted and " yes" is refused. The error message
    // quotes the original spelling.
    auto lower = zelvo_common::to_lower(text);
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
    if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
  }
  return std::unexpected("Invalid value for 'ZELVO_TOOLSHIM': '" + text +
                         "' - must be one of: 1, true, yes, on, 0, false, no, off");
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_toolshim_model(const Config& config) {
  auto m = read_key<std::string>(config, "ZELVO_TOOLSHIM_OLLAMA_MODEL");
  // Trimming serves only the blank test; the value is returned with its spaces.
  if (m && *m && zelvo_common::trim_whitespace(**m).empty()) {
    return std::unexpected("Invalid value for 'ZELVO_TOOLSHIM_OLLAMA_MODEL': '" + **m + "' - cannot be empty if set");
  }
  return m;
}

std::expected<std::optional<std::string>, std::string> read_cache_ttl(const Config& config) {
  auto ttl = read_key<std::string>(config, "ZELVO_CACHE_TTL");
  // A read failure and an absent key both leave here as they are; only a value that is set gets
  // checked.
  if (!ttl || !*ttl) return ttl;
  auto value = zelvo_common::to_lower(zelvo_common::trim_whitespace(**ttl));
  if (value != "5m" && value != "1h") return std::unexpected("ZELVO_CACHE_TTL must be '5m' or '1h', got '" + value + "'");
  return value;
}

// Unlike the other readers, this one cannot fail: a key that is missing, unreadable or holds an
// unknown word passes the question on to the next key.
std::optional<ThinkingEffort> configured_thinking_effort(const Config& config) {
  if (auto v = config.get_param<std::string>("ZELVO_THINKING_EFFORT")) {
    if (auto effort = parse_thinking_effort(*v)) return *effort;
  }
  if (auto v = config.get_param<std::string>("CLAUDE_THINKING_TYPE")) {
    auto lower = zelvo_common::to_lower(*v);
    if (lower == "enabled" || lower == "adaptive") return ThinkingEffort::High;
    if (lower == "disabled") return ThinkingEffort::Off;
  }
  // Once this key reads as a boolean it decides either way, so the level below is consulted only
  // when it does not.
  if (auto v = config.get_param<bool>("CLAUDE_THINKING_ENABLED")) return *v ? ThinkingEffort::High : ThinkingEffort::Off;
  if (auto v = config.get_param<std::string>("GEMINI3_THINKING_LEVEL")) {
    auto lower = zelvo_common::to_lower(*v);
    if (lower == "high") return ThinkingEffort::High;
    if (lower == "low") return ThinkingEffort::Low;
  }
  return std::nullopt;
}

std::optional<ThinkingEffort> configured_thinking_effort() { return configured_thinking_effort(Config::global()); }

std::expected<ModelConfig, std::string> new_model_config_with_temperature(std::string_view provider,
                                                                         std::string model_name,
                                                                         const Config& config) {
  ModelConfig c;
  c.model_name = std::move(model_name);
  auto temperature = configured_temperature(config);
  if (!temperature) return std::unexpected(std::move(temperature.error()));
  c.temperature = *temperature;
  auto toolshim = configured_toolshim(config);
  if (!toolshim) return std::unexpected(std::move(toolshim.error()));
  c.toolshim = *toolshim;
  // Read even when the shim is off, so a blank model setting fails here regardless.
  // new_model_config reads it only for a record with the shim on.
  auto shim_model = read_toolshim_model(config);
  if (!shim_model) return std::unexpected(std::move(shim_model.error()));
  c.toolshim_model = std::move(*shim_model);
  // Azure deployments carry names of the user's choosing, which an effort word may end.
  if (provider != "azure_foundry") reasoning_effort_from_model(c);
  return c;
}

std::expected<ModelConfig, std::string> new_model_config_with_temperature(std::string_view provider,
                                                                         std::string model_name) {
  return new_model_config_with_temperature(provider, std::move(model_name), Config::global());
}

std::expected<ModelConfig, std::string> new_model_config(ModelConfig c, std::string_view provider, bool thinking,
                                                        const Config& config) {
  // A temperature already in the record is kept, and the setting is then not read at all.
  if (!c.temperature) {
    auto temperature = configured_temperature(config);
    if (!temperature) return std::unexpected(std::move(temperature.error()));
    c.temperature = *temperature;
  }
  if (c.toolshim && !c.toolshim_model) {
    auto shim_model = read_toolshim_model(config);
    if (!shim_model) return std::unexpected(std::move(shim_model.error()));
    c.toolshim_model = std::move(*shim_model);
  }
  // Checked even when the record has its own limit, so a bad setting never goes unnoticed.
  auto max_tokens = read_key<std::int32_t>(config, "ZELVO_MAX_TOKENS");
  if (!max_tokens) return std::unexpected(std::move(max_tokens.error()));
  if (*max_tokens) {
    if (**max_tokens <= 0) return std::unexpected("ZELVO_MAX_TOKENS must be greater than 0");
    // The record's own limit wins: with 4096 in the record and 8192 configured, 4096 stays.
    if (!c.max_tokens) c.max_tokens = **max_tokens;
  }
  if (thinking) {
    c = apply_thinking_params(std::move(c), configured_thinking_effort(config));
  }
  // A lifetime in the record skips the setting entirely, including its check. One that is not text
  // counts as unset and is replaced by the configured value.
  if (!cache_ttl(c)) {
    auto ttl = read_cache_ttl(config);
    if (!ttl) return std::unexpected(std::move(ttl.error()));
    if (*ttl) c = with_cache_ttl(std::move(c), std::move(**ttl));
  }
  if (provider == "openai") {
    if (auto store = config.get_param<bool>("OPENAI_STORE")) {
      // Here the configuration wins, because merging overwrites a "store" entry the record already
      // has. A setting that is absent or unreadable leaves the record alone.
      c = merge_request_params(std::move(c), nlohmann::ordered_json{{"store", *store}});
    }
  }
  return c;
}

std::expected<ModelConfig, std::string> new_model_config(ModelConfig settings, std::string_view provider,
                                                        bool thinking) {
  return new_model_config(std::move(settings), provider, thinking, Config::global());
}

// --- JSON form ------------------------------------------------------------------------------------

// Read as the raw settings (the context limit included) and written without the context limit;
// reading then applies the effort-suffix rule.
constexpr auto describe(zelvo_common::Described<ModelConfig>) {
  using namespace zelvo_common::table;
  using C = ModelConfig;
  // The order of the members is also the order of the array form, so moving one changes the
  // meaning of stored arrays. `extra` is not listed and context_limit is not written, yet equality
  // compares both, so a record that has either differs from its copy after writing and reading.
  return record<C>("struct RawModelConfig", required("model_name", &C::model_name),
                   optional("context_limit", &C::context_limit).read_with(zelvo_common::read_usize).never_written(),
                   optional("temperature", &C::temperature).null_when_absent(),
                   optional("max_tokens", &C::max_tokens).null_when_absent(), required("toolshim", &C::toolshim),
                   optional("toolshim_model", &C::toolshim_model).null_when_absent(),
                   optional("request_params", &C::request_params).read_with(zelvo_common::read_json_object),
                   optional("reasoning", &C::reasoning), optional("supports_vision", &C::supports_vision))
      .array_form();
}

void write_json(zelvo_common::JsonWriter& w, const ModelConfig& c) { zelvo_common::write_described(w, c); }

std::expected<ModelConfig, std::string> model_config_for(std::string_view provider, std::string_view model) {
  return model_config_for(provider, model, zelvo::config::Config::global());
}

std::expected<ModelConfig, std::string> model_config_for(std::string_view provider, std::string_view model,
                                                         const zelvo::config::Config& config) {
  // This step must come first: it moves an effort suffix from the name into the parameters, so the
  // later steps see the shortened name and the effort already set.
  auto settings = new_model_config_with_temperature(provider, std::string(model), config);
  if (!settings) return settings;
  return finalize_model_config(provider, std::move(*settings), config);
}

std::expected<ModelConfig, std::string> finalize_model_config(std::string_view provider, ModelConfig settings) {
  return finalize_model_config(provider, std::move(settings), zelvo::config::Config::global());
}

std::expected<ModelConfig, std::string> finalize_model_config(std::string_view provider, ModelConfig settings,
                                                              const zelvo::config::Config& config) {
  auto completed = new_model_config(std::move(settings), provider, true, config);
  if (!completed) return completed;
  // The registry step runs on the completed record, with the configured limit and parameters
  // already in place.
  return apply_canonical_defaults(std::move(*completed), provider);
}

ModelConfig apply_canonical_defaults(ModelConfig settings, std::string_view provider) {
  if (provider == "azure_foundry") return settings;
  return apply_canonical_modalities(apply_canonical_limits(std::move(settings), provider), provider);
}

zelvo_common::ReadResult<ModelConfig> read_model_config(const zelvo_common::JsonNode& node) {
  ZELVO_TRY(auto c, zelvo_common::read_described<ModelConfig>(node));
  // Stored names may still carry a suffix, such as "grok-4.5-high". A name already cut to
  // "grok-4.5" passes through unchanged.
  reasoning_effort_from_model(c);
  return c;
}

std::expected<ModelConfig, std::string> model_config_from_text(std::string_view text) {
  return zelvo_common::read_from_text(text, read_model_config);
}

std::expected<ModelConfig, std::string> model_config_from_value(const nlohmann::ordered_json& value) {
  return zelvo_common::read_from_value(value, read_model_config);
}

}  // namespace zelvo_provider_types
