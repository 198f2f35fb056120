/*
 * Keeps user-defined providers as JSON files and their API keys in the secret store.
 * CustomProviderFiles maps an id to a path, and read, write and remove go through that mapping.
 * create picks a free id, stores the key and then writes the file; update reads the old
 * definition, settles the key, merges the new values and writes the result back. Shipped
 * definitions serve as a fallback for reading, and update changes nothing but their key.
 */
#include "zelvo-providers/declarative/custom_providers.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "zelvo-common/text.hpp"
#include "zelvo-common/text_file.hpp"
#include "zelvo/config/app_dirs.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/private_file.hpp"

namespace zelvo_providers {

using zelvo_provider_types::ModelInfo;

namespace {

constexpr std::string_view kInvalidId = "Invalid provider id: ";
constexpr std::string_view kNotFound = "Provider not found: ";
constexpr std::string_view kFileSuffix = ".json";

// Held while an id is chosen; the caller writes the file afterwards.
std::mutex id_mutex;

// Covers 0 to 0x1f and 0x7f to 0x9f; a negative code point does not count as a control character.
bool is_control(std::int32_t c) { return (c >= 0 && c <= 0x1f) || (c >= 0x7f && c <= 0x9f); }

bool is_blank(const std::optional<std::string>& text) {
  return !text || zelvo_common::trim_whitespace(*text).empty();
}

std::string config_error_text(const zelvo::config::ConfigError& e) { return e.message(); }

// Set means that the optional holds something, so an explicit 0 or false in mine is kept and not
// replaced.
template <class T>
void take_if_unset(std::optional<T>& mine, const std::optional<T>& theirs) {
  if (!mine) mine = theirs;
}

}  // namespace

std::expected<std::filesystem::path, std::string> custom_providers_dir() {
  auto dir = zelvo::config::resolve_app_dir(zelvo::config::AppDirKind::Config);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "custom_providers";
}

std::expected<std::vector<DeclarativeProviderConfig>, std::string> load_custom_provider_files(
    const std::filesystem::path& dir) {
  std::vector<DeclarativeProviderConfig> definitions;
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);
  // Only a missing directory counts as empty. Other status errors are not examined here, because
  // opening the iterator reports its own failure through ec.
  if (status.type() == std::filesystem::file_type::not_found) return definitions;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    // The comparison is case-sensitive, and a file named just ".json" has no extension for
    // std::filesystem, so it is skipped as well.
    if (path.extension() != kFileSuffix) continue;
    auto text = zelvo_common::read_utf8_file(path);
    if (!text) return std::unexpected(std::move(text.error().message));
    auto config = parse_declarative_provider(*text);
    if (!config) return std::unexpected("Failed to parse " + path.string() + ": " + config.error());
    definitions.push_back(std::move(*config));
  }
  return definitions;
}

std::expected<void, std::string> validate_provider_id(std::string_view id) {
  if (id.empty()) return std::unexpected(std::string(kInvalidId) + "provider id cannot be empty");
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  bool ok = lower_or_digit(id.front());
  // The empty check above makes front() and substr(1) valid. A '-' is accepted only after the
  // first character: "a-b" passes, "-ab" does not.
  for (char c : id.substr(1)) ok = ok && (lower_or_digit(c) || c == '-');
  if (!ok) return std::unexpected(std::string(kInvalidId) + std::string(id));
  return {};
}

std::string custom_provider_slug(std::string_view display_name) {
  const std::string lowered = zelvo_common::to_lower(display_name);
  std::string slug;
  slug.reserve(lowered.size());
  // Steps by character, not by byte, so a multi-byte letter gives one '_'. "my café 2!" becomes
  // "my_caf__2_", and stripping the ends leaves "my_caf__2".
  for (std::size_t i = 0; i < lowered.size();) {
    const auto decoded = zelvo_common::decode_char_at(lowered, i);
    const char c = lowered[i];
    const bool kept = decoded.size == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    slug.push_back(kept ? c : '_');
    i += decoded.size;
  }
  const auto first = slug.find_first_not_of('_');
  // A name without a usable character, such as "!!!", gives an empty slug; generate_id then starts
  // from plain "custom_".
  if (first == std::string::npos) return {};
  const auto last = slug.find_last_not_of('_');
  return slug.substr(first, last - first + 1);
}

// Only the case changes, so a '-' stays in the name: "custom_my-llm" gives
// "CUSTOM_MY-LLM_API_KEY".
std::string custom_provider_api_key_env(std::string_view id) {
  return zelvo_common::to_upper(id) + "_API_KEY";
}

ModelInfo merge_model_details(ModelInfo incoming, const ModelInfo& existing) {
  take_if_unset(incoming.context_limit, existing.context_limit);
  take_if_unset(incoming.input_token_cost, existing.input_token_cost);
  take_if_unset(incoming.output_token_cost, existing.output_token_cost);
  take_if_unset(incoming.cache_read_token_cost, existing.cache_read_token_cost);
  take_if_unset(incoming.cache_write_token_cost, existing.cache_write_token_cost);
  take_if_unset(incoming.resolved_model, existing.resolved_model);
  take_if_unset(incoming.currency, existing.currency);
  take_if_unset(incoming.supports_cache_control, existing.supports_cache_control);
  take_if_unset(incoming.supports_vision, existing.supports_vision);
  take_if_unset(incoming.thinking_preservation_format, existing.thinking_preservation_format);
  take_if_unset(incoming.request_params, existing.request_params);
  // A plain bool has no unset state, so false cannot be told from not stated; combining with "or"
  // keeps a true that is already known.
  incoming.reasoning = incoming.reasoning || existing.reasoning;
  return incoming;
}

// Config is held by reference and must outlive this object. The const methods still change stored
// secrets through it.
CustomProviderFiles::CustomProviderFiles(zelvo::config::Config& config, std::filesystem::path dir,
                                         std::vector<DeclarativeProviderConfig> builtins)
    : config_(config), dir_(std::move(dir)), builtins_(std::move(builtins)) {}

// Looser than validate_provider_id: capitals, spaces and dots pass, so "My.Provider" maps to
// "My.Provider.json". Refusing separators keeps the id a single file name inside dir_. Decoding
// whole characters catches control characters from 0x80 to 0x9f, which take two bytes in UTF-8.
std::expected<std::filesystem::path, std::string> CustomProviderFiles::path_of(std::string_view id) const {
  if (id.empty()) return std::unexpected(std::string(kInvalidId) + "<empty>");
  for (std::size_t i = 0; i < id.size();) {
    const auto decoded = zelvo_common::decode_char_at(id, i);
    if (is_control(decoded.code_point) || id[i] == '/' || id[i] == '\\') {
      return std::unexpected(std::string(kInvalidId) + std::string(id));
    }
    i += decoded.size;
  }
  return dir_ / (std::string(id) + std::string(kFileSuffix));
}

std::string CustomProviderFiles::generate_id(std::string_view display_name) const {
  std::lock_guard lock(id_mutex);
  const std::string base = "custom_" + custom_provider_slug(display_name);
  std::string candidate = base;
  for (std::size_t n = 1;; ++n) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also occupies its name.
    if (!std::filesystem::exists(std::filesystem::symlink_status(dir_ / (candidate + std::string(kFileSuffix)), ec)))
      return candidate;
    // The number is added to the base, not to the last candidate: "custom_acme", "custom_acme_1",
    // "custom_acme_2".
    candidate = base + "_" + std::to_string(n);
  }
}

std::expected<CustomProviderDefinition, std::string> CustomProviderFiles::read(std::string_view id) const {
  auto path = path_of(id);
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code ec;
  // A dangling link counts as a file that cannot be read, not as a missing one.
  if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) {
    // Shipped definitions are searched only when no file exists, so a user's file with the same id
    // takes precedence, even when it then fails to parse.
    for (const auto& builtin : builtins_) {
      if (builtin.name == id) return CustomProviderDefinition{builtin, false};
    }
    return std::unexpected(std::string(kNotFound) + std::string(id));
  }
  auto text = zelvo_common::read_utf8_file(*path);
  if (!text) return std::unexpected(std::move(text.error().message));
  auto config = parse_declarative_provider(*text);
  if (!config) return std::unexpected(std::move(config.error()));
  return CustomProviderDefinition{std::move(*config), true};
}

// Derives the id from the display name and ignores params.id. The secret is stored before the file
// is written, under the same variable name that goes into the definition.
std::expected<DeclarativeProviderConfig, std::string> CustomProviderFiles::create(
    const CustomProviderParams& params) const {
  const std::string id = generate_id(params.display_name);
  if (auto ok = validate_provider_id(id); !ok) return std::unexpected(std::move(ok.error()));
  if (params.auth && !is_blank(params.api_key)) return std::unexpected("cannot set both apiKey and auth.command");

  // Stays empty when a command supplies the credentials or no authentication is needed;
  // validate_credential_sources rejects a definition that has both a variable and auth.
  std::string api_key_env;
  if (!params.auth && params.requires_auth) {
    if (is_blank(params.api_key)) return std::unexpected("apiKey cannot be empty");
    api_key_env = custom_provider_api_key_env(id);
    if (auto stored = config_.set_secret(api_key_env, *params.api_key); !stored)
      return std::unexpected(config_error_text(stored.error()));
  }

  auto engine = parse_provider_engine(params.engine);
  if (!engine) return std::unexpected(std::move(engine.error()));

  DeclarativeProviderConfig config;
  config.name = id;
  config.engine = *engine;
  config.display_name = params.display_name;
  config.description = "Custom " + params.display_name + " provider";
  config.api_key_env = std::move(api_key_env);
  config.base_url = params.api_url;
  config.models = params.models;
  config.default_context_limit = params.default_context_limit;
  config.headers = params.headers;
  config.catalog_provider_id = params.catalog_provider_id;
  config.base_path = params.base_path;
  config.auth = params.auth;
  config.supports_streaming = params.supports_streaming;
  config.requires_auth = params.requires_auth;
  config.toolshim = params.toolshim;
  // Without an explicit choice, only the OpenAi engine preserves thinking, the same default that
  // read_declarative_provider applies to a file lacking the field.
  config.preserves_thinking = params.preserves_thinking.value_or(*engine == ProviderEngine::OpenAi);

  if (auto written = write(config); !written) return std::unexpected(std::move(written.error()));
  return config;
}

// Handles the secret first and the definition second, because a shipped provider needs only the
// first half. Most settings are replaced by what params holds, even when that is unset; headers,
// preserves_thinking and model details have their own rules below.
std::expected<void, std::string> CustomProviderFiles::update(const CustomProviderParams& params) const {
  auto existing = read(params.id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // A reference into existing, which therefore has to stay alive and unmoved until the new config
  // is built.
  const DeclarativeProviderConfig& old = existing->config;
  if (params.auth && !is_blank(params.api_key)) return std::unexpected("cannot set both apiKey and auth.command");

  const std::string id_variable = custom_provider_api_key_env(params.id);
  std::string api_key_env;
  if (!params.auth && params.requires_auth) {
    // A definition that already names a variable keeps it, so a key stored under that name is
    // still found; the derived name is used only when there was none.
    api_key_env = old.api_key_env.empty() ? id_variable : old.api_key_env;
    if (params.api_key) {
      if (auto stored = config_.set_secret(api_key_env, *params.api_key); !stored)
        return std::unexpected(config_error_text(stored.error()));
    } else if (!config_.get_secret<std::string>(api_key_env)) {
      // With no new key given, one must already be stored, otherwise the provider would require
      // authentication without having a key.
      return std::unexpected("apiKey is required when auth is enabled and no secret is stored");
    }
  } else if (old.api_key_env == id_variable) {
    // Reached when authentication is off or moves to a command. Only a key under the name derived
    // from the id is deleted: for "acme" that is "ACME_API_KEY", while a definition using another
    // variable leaves that secret stored.
    if (auto deleted = config_.delete_secret(id_variable); !deleted)
      return std::unexpected(config_error_text(deleted.error()));
  }

  // For a shipped definition the work ends here as a success: the key may have changed, but the
  // other params are not applied and no file is created.
  if (!existing->editable) return {};

  std::vector<ModelInfo> models;
  models.reserve(params.models.size());
  // The new list decides which models remain and in what order. One with the same exact name as
  // before regains details the caller left unset; an old model missing from params is dropped.
  for (const auto& model : params.models) {
    auto same = std::find_if(old.models.begin(), old.models.end(),
                             [&](const ModelInfo& m) { return m.name == model.name; });
    models.push_back(same == old.models.end() ? model : merge_model_details(model, *same));
  }

  auto engine = parse_provider_engine(params.engine);
  if (!engine) return std::unexpected(std::move(engine.error()));

  // Starting from a copy keeps the fields that params cannot express, such as description,
  // model_overrides, env_vars and timeout_seconds.
  DeclarativeProviderConfig config = old;
  // write derives the path from the name, so setting it to the id sends the result back to the
  // file that was read, even if the name inside that file differed.
  config.name = params.id;
  config.engine = *engine;
  config.display_name = params.display_name;
  config.base_url = params.api_url;
  config.catalog_provider_id = params.catalog_provider_id;
  config.base_path = params.base_path;
  config.auth = params.auth;
  config.default_context_limit = params.default_context_limit;
  config.requires_auth = params.requires_auth;
  config.toolshim = params.toolshim;
  config.supports_streaming = params.supports_streaming;
  config.api_key_env = std::move(api_key_env);
  config.models = std::move(models);
  // Three cases: absent headers keep the old ones, an empty map removes them, and a filled map
  // replaces them entirely.
  if (params.headers) {
    config.headers = params.headers->empty() ? std::nullopt : params.headers;
  }
  if (params.preserves_thinking) {
    config.preserves_thinking = *params.preserves_thinking;
  } else if (*engine != old.engine) {
    // The default is recomputed only when the engine changes; with the same engine the old setting
    // survives.
    config.preserves_thinking = *engine == ProviderEngine::OpenAi;
  }
  return write(config);
}

std::expected<void, std::string> CustomProviderFiles::write(const DeclarativeProviderConfig& config) const {
  const std::string text = declarative_provider_text(config);
  auto path = path_of(config.name);
  // The file name comes from config.name, so a name that path_of refuses fails before anything is
  // written.
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto written = zelvo::config::write_private_file(*path, text); !written)
    return std::unexpected(config_error_text(written.error()));
  return {};
}

std::expected<void, std::string> CustomProviderFiles::remove(std::string_view id) const {
  auto path = path_of(id);
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code ec;
  // remove returns false both for a missing file and for a failure; ec tells them apart. Shipped
  // definitions are not consulted, so an id that has no file is reported as not found.
  if (!std::filesystem::remove(*path, ec)) {
    if (ec) return std::unexpected(ec.message());
    return std::unexpected(std::string(kNotFound) + std::string(id));
  }
  return {};
}

std::vector<std::string> CustomProviderFiles::list_ids() const {
  std::vector<std::string> ids;
  std::error_code ec;
  // A directory that is missing or cannot be opened sets ec at once and gives an empty list
  // instead of an error.
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    // The size test drops a file named just ".json", whose id would be empty. "acme.json" has 9
    // characters, and cutting 5 leaves "acme".
    if (file.size() <= kFileSuffix.size() || !file.ends_with(kFileSuffix)) continue;
    std::string id = file.substr(0, file.size() - kFileSuffix.size());
    if (path_of(id)) ids.push_back(std::move(id));
  }
  // Directory order is unspecified, so sorting makes the result repeatable.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace zelvo_providers
