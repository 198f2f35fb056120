/*
 * Resolves an extension's configuration in two steps: a merged environment is built first, then
 * the references in the text fields are filled from it. resolve_extension_config picks the fields
 * by variant, merge_environment supplies the values, and substitute_env_vars finds references by
 * regex and replaces them as plain text. The merge has to come first, because a reference may name
 * a value that only env_keys brings in. The first key that cannot be fetched ends the resolution
 * with an error, and no configuration is returned.
 */
#include "zelvo/agents/extension/extension_environment.hpp"

#include <vector>

#include <fmt/format.h>

#include "platform/environment.hpp"
#include "zelvo-common/regex.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"

namespace zelvo::agents::extension {

using config::ExtensionConfig;

namespace {

// Compiled on first use, once per process; the engine's \s is its Unicode white-space class.
const zelvo_common::Regex& braced_reference() {
  static const auto re = zelvo_common::Regex::must(R"(\$\{\s*([A-Za-z_][A-Za-z0-9_]*)\s*\})");
  return re;
}

const zelvo_common::Regex& bare_reference() {
  static const auto re = zelvo_common::Regex::must(R"(\$([A-Za-z_][A-Za-z0-9_]*))");
  return re;
}

// Every non-overlapping occurrence of `from`, left to right.
void replace_every(std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` would match at position 0 without moving `at`, so the loop below would never
  // end.
  if (from.empty()) return;
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  // Since `from` is not empty here, `at` is zero only when nothing was found, and the text stays
  // untouched.
  if (at == 0) return;
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

// For "${ HOME }", `whole` is that full text, which gets replaced, and `name` is "HOME", which is
// looked up.
struct Reference {
  std::string whole;
  std::string name;
};

std::vector<Reference> references(const zelvo_common::Regex& re, std::string_view text) {
  std::vector<Reference> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto m = re.search(text, start);
    if (!m) break;
    out.push_back(Reference{std::string(text.substr(m->begin(), m->end() - m->begin())),
                            std::string(m->group(text, 1).value_or(""))});
    start = m->end() > m->begin() ? m->end() : m->begin() + 1;
  }
  return out;
}

std::optional<std::string> process_env(std::string_view key) {
  auto value = platform::get_env(zelvo_common::to_upper(key));
  // A value that is not valid UTF-8 counts as absent, so merge_environment goes on to the stored
  // secret.
  if (value && zelvo_common::is_valid_utf8(*value)) return value;
  return std::nullopt;
}

std::optional<std::string> substituted(const std::optional<std::string>& text, const TextMap& env) {
  if (!text) return std::nullopt;
  return substitute_env_vars(*text, env);
}

}  // namespace

std::expected<std::string, config::ConfigError> get_secret_string(const config::Config& store, std::string_view key) {
  return store.get_secret<std::string>(key);
}

std::expected<TextMap, ExtensionError> merge_environment(const Envs& envs, std::span<const std::string> keys,
                                                         const config::Config& store) {
  TextMap merged = envs.get_env();
  for (const auto& key : keys) {
    if (merged.contains(key)) continue;
    if (auto value = process_env(key)) {
      // Stored under the key as written: "api_key" reads API_KEY, but this entry answers $api_key,
      // not $API_KEY.
      merged.emplace(key, std::move(*value));
      continue;
    }
    auto secret = get_secret_string(store, key);
    if (!secret) {
      return std::unexpected(
          ExtensionError::config(fmt::format("Failed to fetch secret '{}' from config: {}", key, secret.error().message())));
    }
    merged.emplace(key, std::move(*secret));
  }
  // The filter runs again because a key may itself be a reserved name, which the first Envs never
  // saw.
  return Envs(std::move(merged)).get_env();
}

std::expected<ExtensionConfig, ExtensionError> resolve_extension_config(ExtensionConfig config,
                                                                        const config::Config& store) {
  if (auto* stdio = std::get_if<ExtensionConfig::Stdio>(&config.variant())) {
    auto env = merge_environment(Envs(stdio->envs), stdio->env_keys, store);
    if (!env) return std::unexpected(std::move(env.error()));
    stdio->cwd = substituted(stdio->cwd, *env);
    stdio->envs = Envs(std::move(*env)).get_env();
    stdio->env_keys.clear();
    return config;
  }
  if (auto* http = std::get_if<ExtensionConfig::StreamableHttp>(&config.variant())) {
    // The key list is copied so that the client secret's key can join it; the secret then lands in
    // the merged environment under that key.
    std::vector<std::string> keys = http->env_keys;
    // The name under which the client secret is stored; the secret itself comes from the lookup.
    if (http->client_secret_key) keys.push_back(*http->client_secret_key);
    auto env = merge_environment(Envs(http->envs), keys, store);
    if (!env) return std::unexpected(std::move(env.error()));
    for (auto& [name, value] : http->headers) value = substitute_env_vars(value, *env);
    http->socket = substituted(http->socket, *env);
    http->client_id = substituted(http->client_id, *env);
    http->uri = substitute_env_vars(http->uri, *env);
    // Moves the environment out, so every substitution has to be done by this point.
    http->envs = Envs(std::move(*env)).get_env();
    http->env_keys.clear();
    return config;
  }
  return config;
}

std::expected<ExtensionConfig, ExtensionError> resolve_extension_config(ExtensionConfig config) {
  return resolve_extension_config(std::move(config), config::Config::global());
}

std::string substitute_env_vars(std::string_view text, const TextMap& env) {
  std::string result(text);
  // References are gathered from the original text, so one that appears only inside an inserted
  // value stays: with A = "$B", "${A}" becomes "$B" even when B is set.
  for (const auto& ref : references(braced_reference(), text)) {
    if (auto it = env.find(ref.name); it != env.end()) replace_every(result, ref.whole, it->second);
  }
  for (const auto& ref : references(bare_reference(), text)) {
    // The braced form of the same name was handled above.
    if (text.find("${" + ref.name + "}") != std::string_view::npos) continue;
    if (auto it = env.find(ref.name); it != env.end()) replace_every(result, ref.whole, it->second);
  }
  return result;
}

}  // namespace zelvo::agents::extension
