#pragma once

// Turns an extension's configuration as written into the one that is started: the values named by
// `env_keys` are fetched from the process environment or the stored secrets and merged into
// `envs`, and ${NAME} or $NAME references in a few text fields (a stdio working directory; the
// address, headers, socket and client id of a streamable HTTP server) are replaced from that
// environment. Command and arguments are never substituted. Values fetched here are secrets:
// they reach the resolved configuration only, never a log line or an error text.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zelvo/agents/extension/envs.hpp"
#include "zelvo/agents/extension/extension_error.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/extension_config.hpp"

namespace zelvo::agents::extension {

// One named value as text: the process environment variable of the upper-cased key (read as a
// configuration value, which must be text), else the stored secret under the key as written.
// NotFound ("Configuration value not found: <key>") when neither holds it; DeserializeError when
// the value is not text.
std::expected<std::string, config::ConfigError> get_secret_string(const config::Config& store, std::string_view key);

// `envs` plus a value for every key not already in it: the process environment variable of the
// upper-cased key as it stands, else get_secret_string. A value written in `envs` wins and a key
// listed twice is fetched once. Reserved names are dropped from the result, with a warning.
std::expected<TextMap, ExtensionError> merge_environment(const Envs& envs, std::span<const std::string> keys,
                                                         const config::Config& store);

// The configuration as it is started: same variant, `env_keys` empty, `envs` the merged
// environment, and the substitutable fields substituted. Builtin and platform configurations come
// back unchanged. A key that cannot be fetched fails with the ConfigError variant.
std::expected<config::ExtensionConfig, ExtensionError> resolve_extension_config(config::ExtensionConfig config,
                                                                                const config::Config& store);
// The same against the process-wide store.
std::expected<config::ExtensionConfig, ExtensionError> resolve_extension_config(config::ExtensionConfig config);

// Replaces ${NAME} (white space allowed inside the braces) and $NAME by the value `env` holds for
// NAME; names it does not hold stay as written. A bare $NAME is left alone when the text also
// holds ${NAME}. Replacement is textual: every occurrence of a matched reference is replaced.
std::string substitute_env_vars(std::string_view text, const TextMap& env);

}  // namespace zelvo::agents::extension
