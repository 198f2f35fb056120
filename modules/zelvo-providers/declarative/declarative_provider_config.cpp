/*
 * Converts provider definitions between JSON and structs, and matches model names against override
 * patterns. Each describe function is a field table that serves both reading and writing.
 * parse_declarative_provider turns text into a tree, then into a plain JSON value, and
 * read_declarative_provider applies the table and fills in the one default that depends on another
 * field. Engine names have a reader for JSON and a more lenient parser for user input, both
 * drawing on the same name list.
 */
#include "zelvo-providers/declarative/declarative_provider_config.hpp"

#include <array>
#include <string>

#include "zelvo-common/record_table.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-providers/declarative/model_info_record.hpp"

// Described in the namespace of the record so that the record layer finds it by the type.
namespace zelvo_provider_types {

// Only name is required, and it comes first, matching the 1 passed to array_form.
constexpr auto describe(zelvo_common::Described<EnvVarConfig>) {
  using namespace zelvo_common::table;
  using E = EnvVarConfig;
  return record<E>("struct EnvVarConfig", required("name", &E::name), defaulted("required", &E::required),
                   defaulted("secret", &E::secret), optional("primary", &E::primary).null_when_absent(),
                   optional("description", &E::description).null_when_absent(),
                   optional("default", &E::default_value).null_when_absent())
      .array_form(1);
}

}  // namespace zelvo_provider_types

namespace zelvo_providers {

using zelvo_common::Described;
using zelvo_common::JsonNode;
using zelvo_common::JsonWriter;
using zelvo_common::ReadResult;

namespace {

// Indexed by the numeric value of ProviderEngine, so the order here must follow the enumerators.
constexpr std::array<std::string_view, 3> kEngineNames = {"openai", "ollama", "anthropic"};
// What an engine is read from: each name and its "_compatible" alias, in declared order.
constexpr std::array<std::string_view, 6> kEngineReadNames = {"openai",           "ollama",
                                                              "anthropic",        "openai_compatible",
                                                              "ollama_compatible", "anthropic_compatible"};

// Works because the aliases repeat the order of the three names: index 1 is "ollama" and index 4
// is "ollama_compatible", and both leave 1. A new engine means changing the 3 and both lists
// together.
ProviderEngine engine_of_read_name(std::size_t index) { return static_cast<ProviderEngine>(index % 3); }

ReadResult<ProviderEngine> read_engine(const JsonNode& node) {
  auto index = zelvo_common::read_unit_variant(node, kEngineReadNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return engine_of_read_name(*index);
}

// Writes the plain name, so a definition read with "openai_compatible" is saved as "openai".
void write_engine(JsonWriter& w, ProviderEngine engine) { w.string(provider_engine_name(engine)); }

ReadResult<std::vector<zelvo_provider_types::ModelInfo>> read_models(const JsonNode& node) {
  return zelvo_common::read_list<zelvo_provider_types::ModelInfo>(node, read_model_info);
}

void write_models(JsonWriter& w, const std::vector<zelvo_provider_types::ModelInfo>& models) {
  w.begin_array();
  for (const auto& m : models) write_model_info(w, m);
  w.end_array();
}

// A link made only of blanks counts as none.
ReadResult<std::optional<std::string>> read_doc_link(const JsonNode& node) {
  if (node.is_null()) return std::optional<std::string>();
  auto text = zelvo_common::read_string(node);
  if (!text) return std::unexpected(std::move(text.error()));
  if (zelvo_common::trim_whitespace(*text).empty()) return std::optional<std::string>();
  // Text that is not blank is kept exactly as given, including blanks around it.
  return std::optional<std::string>(std::move(*text));
}

}  // namespace


constexpr auto describe(Described<AuthConfig>) {
  using namespace zelvo_common::table;
  using A = AuthConfig;
  return record<A>("struct AuthConfig", required("command", &A::command), defaulted("args", &A::args),
                   defaulted("refresh_interval", &A::refresh_interval),
                   optional("timeout_seconds", &A::timeout_seconds).null_when_absent(),
                   optional("cwd", &A::cwd).null_when_absent())
      .array_form(1);
}

// The pattern is the only required field. The two thinking_preservation_format functions must stay
// a pair, so that what is written can be read again.
constexpr auto describe(Described<ModelOverride>) {
  using namespace zelvo_common::table;
  using O = ModelOverride;
  return record<O>("struct ModelOverride", required("pattern", &O::pattern),
                   optional("context_limit", &O::context_limit).read_with(zelvo_common::read_usize).null_when_absent(),
                   defaulted("reasoning", &O::reasoning),
                   optional("thinking_preservation_format", &O::thinking_preservation_format)
                       .read_with(read_thinking_preservation_format)
                       .write_with(write_thinking_preservation_format),
                   optional("request_params", &O::request_params).read_with(zelvo_common::table::json_object))
      .array_form(1);
}

// The order of the fields matters beyond appearance: read_declarative_provider relies on
// preserves_thinking being at index 23, counted from 0. The 7 passed to array_form equals the
// number of fields up to models, the last required one. Inserting or moving a field means checking
// both numbers.
constexpr auto describe(Described<DeclarativeProviderConfig>) {
  using namespace zelvo_common::table;
  using D = DeclarativeProviderConfig;
  return record<D>(
             "struct DeclarativeProviderConfig", required("name", &D::name),
             required("engine", &D::engine).read_with(read_engine).write_with(write_engine),
             required("display_name", &D::display_name), optional("description", &D::description).null_when_absent(),
             defaulted("api_key_env", &D::api_key_env), required("base_url", &D::base_url),
             required("models", &D::models).read_with(read_models).write_with(write_models),
             defaulted("model_overrides", &D::model_overrides),
             optional("default_context_limit", &D::default_context_limit)
                 .read_with(zelvo_common::read_usize)
                 .null_when_absent(),
             optional("headers", &D::headers).read_with(zelvo_common::read_string_map).null_when_absent(),
             optional("session_id_header_override", &D::session_id_header_override).null_when_absent(),
             optional("timeout_seconds", &D::timeout_seconds).null_when_absent(),
             optional("supports_streaming", &D::supports_streaming).null_when_absent(),
             defaulted("requires_auth", &D::requires_auth),
             optional("catalog_provider_id", &D::catalog_provider_id).null_when_absent(),
             optional("base_path", &D::base_path).null_when_absent(),
             optional("env_vars", &D::env_vars).null_when_absent(), optional("auth", &D::auth).null_when_absent(),
             optional("dynamic_models", &D::dynamic_models).null_when_absent(),
             defaulted("skip_canonical_filtering", &D::skip_canonical_filtering),
             defaulted("model_doc_link", &D::model_doc_link).read_with(read_doc_link),
             defaulted("setup_steps", &D::setup_steps), defaulted("toolshim", &D::toolshim),
             defaulted("preserves_thinking", &D::preserves_thinking),
             defaulted("emit_clear_thinking", &D::emit_clear_thinking),
             optional("setup", &D::setup).read_with(read_provider_setup_metadata).null_when_absent())
      .array_form(7);
}

// The value must be one of the declared engines, since the array access is not range-checked.
std::string_view provider_engine_name(ProviderEngine engine) {
  return kEngineNames[static_cast<std::size_t>(engine)];
}

std::expected<ProviderEngine, std::string> parse_provider_engine(std::string_view text) {
  // Trimming and lower-casing come first, so " OpenAI_Compatible " is accepted as OpenAi. The
  // error repeats the text as the caller gave it.
  const std::string lowered = zelvo_common::to_lower(zelvo_common::trim_whitespace(text));
  for (std::size_t i = 0; i < kEngineReadNames.size(); ++i) {
    if (kEngineReadNames[i] == lowered) return engine_of_read_name(i);
  }
  return std::unexpected("Invalid provider type: " + std::string(text));
}

// Refuses only the combination of both sources. A definition with neither passes, as one without
// authentication needs neither.
std::expected<void, std::string> validate_credential_sources(const DeclarativeProviderConfig& config) {
  if (config.auth && !config.api_key_env.empty()) {
    return std::unexpected("Provider '" + config.name +
                           "' sets both `api_key_env` and `auth.command`; these are mutually exclusive.");
  }
  return {};
}

namespace {

// Folds ASCII letters only; bytes of multi-byte characters pass unchanged, so "É" and "é" stay
// different.
char ascii_fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The pattern has to cover the whole model name, ignoring ASCII case. With "gpt-*mini" and
// "GPT-4-mini", the '*' first takes nothing, then grows over "4" and "-" until "mini" fits at
// index 6 and both strings end together.
bool model_override_matches(std::string_view pattern, std::string_view model) {
  // Greedy matching with one point to return to after the last '*': linear in practice and never
  // worse than the product of the two lengths, whatever the pattern.
  std::size_t p = 0, m = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (m < model.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the latest '*' and lets it match nothing at first. Earlier stars can be
      // forgotten, because the parts before this one matched as early as possible and leave the
      // most text for the rest.
      star = p++;
      resume = m;
    } else if (p < pattern.size() && (pattern[p] == '?' || ascii_fold(pattern[p]) == ascii_fold(model[m]))) {
      // '?' stands for one character, not one byte.
      if (pattern[p] == '?') m += zelvo_common::decode_char_at(model, m).size;
      else ++m;
      ++p;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last '*' takes one more character and the pattern restarts just after
      // it. Moving resume by a whole character keeps a following '?' from starting in the middle
      // of a multi-byte one.
      p = star + 1;
      resume += zelvo_common::decode_char_at(model, resume).size;
      m = resume;
    } else {
      // With no '*' seen so far there is nothing to widen, so the mismatch is final.
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The model name is used up here, so any remaining pattern must consist of stars: "gpt*" matches
  // "gpt", but "gpt?" does not. An empty pattern matches only an empty name.
  return p == pattern.size();
}

// The first matching entry wins, so a narrow pattern such as "gpt-4*" has to stand before "gpt-*"
// to have an effect. The pointer refers into config and is valid only while that list lives
// unchanged.
const ModelOverride* find_model_override(const DeclarativeProviderConfig& config, std::string_view model) {
  for (const auto& o : config.model_overrides) {
    if (model_override_matches(o.pattern, model)) return &o;
  }
  return nullptr;
}

// The default of preserves_thinking depends on the engine, which a fixed default in the field
// table cannot express, so the node is checked again for whether the field was given.
ReadResult<DeclarativeProviderConfig> read_declarative_provider(const JsonNode& node) {
  auto config = zelvo_common::read_described<DeclarativeProviderConfig>(node);
  if (!config) return config;
  constexpr std::size_t kPreservesThinkingSlot = 23;
  // An object is searched by name. In the array form the field is present only with at least 24
  // elements, since its index is 23.
  const bool given = node.is_object() ? node.find("preserves_thinking") != nullptr
                                      : node.as_array().size() > kPreservesThinkingSlot;
  // A given false is left alone; only a missing field takes the value derived from the engine.
  if (!given) config->preserves_thinking = config->engine == ProviderEngine::OpenAi;
  return config;
}

std::expected<DeclarativeProviderConfig, std::string> parse_declarative_provider(std::string_view text) {
  auto tree = zelvo_common::parse_json_tree(text);
  if (!tree) return std::unexpected(std::move(tree.error().message));
  // A generic value of the text, in which a repeated name keeps its later value.
  return zelvo_common::read_from_value(tree->to_json(), read_declarative_provider);
}

ReadResult<EnvVarConfig> read_env_var_config(const JsonNode& node) {
  return zelvo_common::read_described<EnvVarConfig>(node);
}
ReadResult<AuthConfig> read_auth_config(const JsonNode& node) { return zelvo_common::read_described<AuthConfig>(node); }
ReadResult<ModelOverride> read_model_override(const JsonNode& node) {
  return zelvo_common::read_described<ModelOverride>(node);
}

void write_json(JsonWriter& w, const DeclarativeProviderConfig& v) { zelvo_common::write_described(w, v); }
void write_json(JsonWriter& w, const EnvVarConfig& v) { zelvo_common::write_described(w, v); }
void write_json(JsonWriter& w, const AuthConfig& v) { zelvo_common::write_described(w, v); }
void write_json(JsonWriter& w, const ModelOverride& v) { zelvo_common::write_described(w, v); }

// CustomProviderFiles::write saves this text and later reads parse it again, so a change to the
// field tables also changes the format of users' files.
std::string declarative_provider_text(const DeclarativeProviderConfig& config) {
  return zelvo_common::to_pretty_json(config);
}

}  // namespace zelvo_providers
