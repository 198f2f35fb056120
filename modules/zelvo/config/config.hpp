#pragma once

// The process-wide configuration store. Settings come from YAML files read in a fixed order (the
// machine-wide file, the files named in ZELVO_ADDITIONAL_CONFIG_FILES, the user's config.yaml),
// and every key can be overridden by the environment variable named by the key in upper case.
// Values are never cached: every read goes back to the environment and the files, so a change
// made by hand or by another process is seen at once. Only the user's file is ever written, whole,
// through a temporary file renamed over it.
//
// Secrets live apart from the settings, in one credential-store entry or in secrets.yaml, and
// are read through a cache. Lock order, always: write_guard, then the secret store's lock file,
// then the cache mutex.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo-common/yaml_writer.hpp"
#include "zelvo/config/config_error.hpp"
#include "zelvo/config/secret_store.hpp"

namespace platform {
class CredentialStore;
}

namespace zelvo::config {

// A configuration mapping: YAML values in file order.
using ConfigValues = zelvo_common::YamlNode;

// The files the process-wide store reads, lowest precedence first: /etc/zelvo/config.yaml, the
// entries of ZELVO_ADDITIONAL_CONFIG_FILES (split at ":"; empty entries kept and skipped when
// read; relative ones resolved against the current directory when opened), and last the user's
// config.yaml in the Config directory, the only file that is ever written.
std::vector<std::filesystem::path> default_config_paths();

// How a stored or environment value is read as a type of get_param.
template <class T>
struct ParamReader;

// A list of settings or secrets to store at once, in order.
using JsonPairs = std::vector<std::pair<std::string, nlohmann::ordered_json>>;

namespace detail {

template <class T>
concept HasJsonWriter = requires(zelvo_common::JsonWriter& w, const T& v) { write_json(w, v); };

// A value in its own serialised form: a JSON or YAML value as it is, a record through its
// write_json, anything else through nlohmann's conversion.
template <class T>
std::expected<nlohmann::ordered_json, ConfigError> to_json_value_of(const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return value;
  } else if constexpr (std::is_same_v<T, zelvo_common::YamlNode>) {
    auto node = zelvo_common::yaml_to_json_node(value);
    if (!node) return std::unexpected(ConfigError::deserialize(std::move(node.error().message)));
    return node->to_json();
  } else if constexpr (HasJsonWriter<T>) {
    return zelvo_common::to_json_value(value);
  } else {
    try {
      return nlohmann::ordered_json(value);
    } catch (const std::exception& e) {
      return std::unexpected(ConfigError::deserialize(e.what()));
    }
  }
}

template <class T>
std::expected<zelvo_common::YamlNode, ConfigError> to_yaml_value_of(const T& value) {
  if constexpr (std::is_same_v<T, zelvo_common::YamlNode>) {
    return value;
  } else if constexpr (HasJsonWriter<T>) {
    return zelvo_common::to_yaml_value(value);
  } else {
    auto json = to_json_value_of(value);
    if (!json) return std::unexpected(std::move(json.error()));
    return zelvo_common::json_to_yaml(*json);
  }
}

}  // namespace detail

struct ConfigSetup;

class Config {
 public:
  // A store over these files, lowest precedence first; the last is the primary file. Its secret
  // store is a plain file at an empty path, which holds nothing and cannot be written: for
  // stores that only deal with settings.
  explicit Config(std::vector<std::filesystem::path> config_paths);
  // A store whose secrets live in `secrets`. `credentials` is the credential-store client of a
  // keyring store; `fallback_secrets_file` is the secrets.yaml that takes over when the credential
  // store cannot be used.
  Config(std::vector<std::filesystem::path> config_paths, SecretStore secrets,
         std::shared_ptr<platform::CredentialStore> credentials, std::filesystem::path fallback_secrets_file);
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // The process-wide store, built on first use by build_config_with(default_config_setup()). The file
  // list and the secret store are fixed then: later changes of the environment variables that
  // chose them have no effect.
  static Config& global();

  const SecretStore& secret_store() const { return secrets_; }

  const std::vector<std::filesystem::path>& config_paths() const { return config_paths_; }
  const std::filesystem::path& primary_config_file() const { return config_paths_.back(); }
  // The primary file's path for display.
  std::string primary_config_path() const;
  // True when at least one of the files exists (its metadata can be read).
  bool config_file_exists() const;

  // The store's change counter: 0 when built, one more after every save or removal of the
  // primary file and every time the secrets cache is emptied, so that state derived from the
  // configuration (a running extension's resolved settings) can tell it is stale. Read without
  // a lock.
  std::uint64_t revision() const { return revision_.load(std::memory_order_acquire); }

  // All files merged, later files winning. Unreadable or malformed files are skipped with a
  // warning; never fails.
  ConfigValues load_merged_config_values() const;

  // One setting read as T: float, std::int32_t, bool, std::string, nlohmann::ordered_json (the
  // value untyped) or std::optional of one of these (null reads as none). The environment
  // variable named by the key in upper case wins when set to valid UTF-8; otherwise the key is
  // looked up exactly as given in the merged files. NotFound when neither holds it;
  // DeserializeError when the value does not read as T.
  template <class T>
  std::expected<T, ConfigError> get_param(std::string_view key) const {
    return get_param_as(key, ParamReader<T>::read);
  }

  // One setting read with a reader of the reading layer (records, enumerations).
  template <class F>
  auto get_param_as(std::string_view key, F&& reader) const {
    return read_with(&Config::read_param, key, std::forward<F>(reader));
  }

  // --- writing settings --------------------------------------------------------------------
  //
  // Every load-change-save of the primary file runs under write_guard(), so that two changes in
  // one process never lose each other. Between processes only the save itself is serialised: a
  // change saved by another process between this one's load and save is replaced.

  // Held by every load-change-save sequence (and by secret writes) for its whole length.
  std::mutex& write_guard() { return write_guard_; }

  // The primary file's mapping alone: empty when the file does not exist; FileError when it
  // exists but cannot be read; a file that does not parse is logged as corrupt and read as empty,
  // so that the next save replaces it. Section migrations are applied and saved at once.
  // Callers that go on to save hold write_guard().
  std::expected<ConfigValues, ConfigError> load_config_values();

  // Writes the mapping as the primary file: through one level of symbolic link, to the
  // temporary file beside it (the name with its extension replaced by "tmp"), locked, emptied,
  // written, flushed and renamed over the target. A crash or a full disk leaves the old file or
  // the new one, never a mix. Callers hold write_guard().
  std::expected<void, ConfigError> save_config_values(const ConfigValues& values);

  // Stores one setting in the primary file, in the value's own serialised form (JSON and YAML
  // values as they are, records through write_json, others through nlohmann). Nothing is
  // written when the value cannot be converted (DeserializeError).
  template <class T>
  std::expected<void, ConfigError> set_param(std::string_view key, const T& value) {
    return set_params_values({{std::string(key), detail::to_yaml_value_of(value)}});
  }

  // Several settings with one load and one save, in list order; an empty list touches nothing.
  std::expected<void, ConfigError> set_params(const JsonPairs& pairs);

  // A secret through set_secret (no configuration file is touched), or else a setting.
  std::expected<void, ConfigError> set_param_or_secret(std::string_view key, const nlohmann::ordered_json& value,
                                                       bool secret);

  // Reads one setting of the primary file as T (with `read`, a reader of the reading layer),
  // lets `change` edit it in place and stores the result, all under write_guard(). A missing key
  // or a stored value that does not read as T starts from T{}.
  template <class T, class Reader, class Change>
  std::expected<void, ConfigError> update_param_as(std::string_view key, Reader&& read, Change&& change) {
    return update_param_value(key, [&](const zelvo_common::YamlNode* stored) {
      T value{};
      if (stored != nullptr) {
        if (auto read_back = zelvo_common::read_from_yaml(*stored, read)) value = std::move(*read_back);
      }
      change(value);
      return detail::to_yaml_value_of(value);
    });
  }
  template <class T, class Change>
  std::expected<void, ConfigError> update_param(std::string_view key, Change&& change) {
    return update_param_as<T>(key, ParamReader<T>::read, std::forward<Change>(change));
  }

  // Removes the key from the primary file, keeping the order of the others. The file is written
  // even when the key was absent (created, holding an empty mapping, when it did not exist).
  std::expected<void, ConfigError> delete_param(std::string_view key);

  // Deletes the primary file (FileError with the system's reason, also when it is missing).
  std::expected<void, ConfigError> remove_config_file();

  // --- secrets ---------------------------------------------------------------------------------
  //
  // Every change is a read-modify-write of the whole map under write_guard() and the store's
  // cross-process lock file (waited for up to 3 seconds), read from the store itself rather than
  // the cache, written, verified by reading back (credential store) and then the cache is
  // emptied. Secret values never reach a log line or an error text.

  // One secret as T. The environment variable named by the key in upper case wins, as for
  // settings; otherwise the key is looked up exactly as given. NotFound when absent;
  // DeserializeError (naming the kind of value, never the value) when it does not read as T.
  template <class T>
  std::expected<T, ConfigError> get_secret(std::string_view key) const {
    return get_secret_as(key, ParamReader<T>::read);
  }
  template <class F>
  auto get_secret_as(std::string_view key, F&& reader) const {
    return read_with(&Config::read_secret, key, std::forward<F>(reader));
  }

  // A copy of the whole map, from the cache when it holds one.
  std::expected<SecretMap, ConfigError> all_secrets() const;

  template <class T>
  std::expected<void, ConfigError> set_secret(std::string_view key, const T& value) {
    auto json = detail::to_json_value_of(value);
    if (!json) return std::unexpected(std::move(json.error()));
    return set_secrets({{std::string(key), std::move(*json)}});
  }
  // Later pairs win over earlier ones with the same key; an empty list takes no lock.
  std::expected<void, ConfigError> set_secrets(const JsonPairs& pairs);
  // The store is written also when the key is absent.
  std::expected<void, ConfigError> delete_secret(std::string_view key);
  // An empty list takes no lock.
  std::expected<void, ConfigError> delete_secrets(const std::vector<std::string>& keys);

  // Reads the record stored under `key` (T{} when absent; DeserializeError when it does not
  // read with `read`), runs `step` on it and stores it again unless the step left it unchanged.
  // Returns the step's result.
  template <class T, class Reader, class Step>
  auto update_secret_as(std::string_view key, Reader&& read, Step&& step)
      -> std::expected<std::invoke_result_t<Step&, T&>, ConfigError> {
    using R = std::invoke_result_t<Step&, T&>;
    constexpr bool kVoid = std::is_void_v<R>;
    std::optional<std::conditional_t<kVoid, bool, R>> result;
    std::string name(key);
    auto done = change_secrets([&](SecretMap& map) -> std::expected<bool, ConfigError> {
      T record{};
      if (auto it = map.find(name); it != map.end()) {
        zelvo_common::ScopedValueRedaction redact;
        auto read_back = read(zelvo_common::JsonNode::from_json(it->second));
        if (!read_back) return std::unexpected(ConfigError::deserialize(std::move(read_back.error().message)));
        record = std::move(*read_back);
      }
      auto before = detail::to_json_value_of(record);
      if constexpr (kVoid) {
        step(record);
        result.emplace(true);
      } else {
        result.emplace(step(record));
      }
      auto after = detail::to_json_value_of(record);
      if (!after) return std::unexpected(std::move(after.error()));
      if (before && *before == *after) return false;
      map.insert_or_assign(name, std::move(*after));
      return true;
    });
    if (!done) return std::unexpected(std::move(done.error()));
    if constexpr (kVoid) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  template <class T, class Step>
  auto update_secret(std::string_view key, Step&& step) {
    return update_secret_as<T>(key, ParamReader<T>::read, std::forward<Step>(step));
  }

  // Empties the cache so that the next read goes to the store, and moves revision().
  void invalidate_secrets_cache();

 private:
  friend std::unique_ptr<Config> build_config_with(ConfigSetup setup);

  using Convert = std::function<zelvo_common::ReadResult<void>(const zelvo_common::JsonNode&)>;
  std::expected<void, ConfigError> read_param(std::string_view key, const Convert& convert) const;

  std::expected<void, ConfigError> read_secret(std::string_view key, const Convert& convert) const;
  // Runs `reader` on the value that `read` (read_param or read_secret) finds for `key`.
  template <class F>
  using ReaderValue = typename std::invoke_result_t<F, const zelvo_common::JsonNode&>::value_type;
  template <class F>
  std::expected<ReaderValue<F>, ConfigError> read_with(
      std::expected<void, ConfigError> (Config::*read)(std::string_view, const Convert&) const, std::string_view key,
      F&& reader) const {
    std::optional<ReaderValue<F>> out;
    auto done = (this->*read)(key, [&](const zelvo_common::JsonNode& node) -> zelvo_common::ReadResult<void> {
      auto v = reader(node);
      if (!v) return std::unexpected(std::move(v.error()));
      out.emplace(std::move(*v));
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*out);
  }

  using Converted = std::expected<zelvo_common::YamlNode, ConfigError>;
  std::expected<void, ConfigError> set_params_values(std::vector<std::pair<std::string, Converted>> pairs);
  std::expected<void, ConfigError> update_param_value(
      std::string_view key, const std::function<Converted(const zelvo_common::YamlNode*)>& change);

  // The locked read-modify-write of the secret map; `change` returns whether to write.
  std::expected<void, ConfigError> change_secrets(const std::function<std::expected<bool, ConfigError>(SecretMap&)>& change);

  // The store's current map, bypassing the cache.
  std::expected<SecretMap, ConfigError> read_secrets() const;
  std::expected<void, ConfigError> write_secrets(const SecretMap& map);
  // Writes, reads back and compares; on a mismatch the previous map is written back.
  std::expected<void, ConfigError> write_secrets_verified(const SecretMap& map);
  // The cross-process lock of the store, held until the returned file is closed.
  std::expected<platform::FileLock, ConfigError> secret_store_lock() const;
  // What a credential-store failure means: FallbackToFileStorage or KeyringError.
  ConfigError on_keyring_read_error(const std::string& text) const;
  // FallbackToFileStorage once the map is in secrets.yaml, or the error.
  ConfigError on_keyring_write_error(const std::string& text, const SecretMap& map);
  platform::CredentialStore& credentials() const;

  // Run once by build_config_with.
  void migrate_legacy_keyring();
  void log_secrets_diagnostics() const;

  struct SecretsCache {
    std::mutex mutex;
    std::optional<SecretMap> map;
  };

  std::vector<std::filesystem::path> config_paths_;
  SecretStore secrets_;
  std::shared_ptr<platform::CredentialStore> credentials_;
  std::filesystem::path fallback_secrets_file_;
  std::shared_ptr<SecretsCache> secrets_cache_ = std::make_shared<SecretsCache>();
  std::atomic<std::uint64_t> revision_{0};
  std::mutex write_guard_;
};

// What the process-wide store is built from.
struct ConfigSetup {
  std::vector<std::filesystem::path> config_paths;
  // The Config directory: secrets.yaml lives here.
  std::filesystem::path config_dir;
  std::shared_ptr<platform::CredentialStore> credentials;
};

// The files of default_config_paths(), the Config directory and the system's credential store.
ConfigSetup default_config_setup();

// Builds a store the way the process-wide one is built: secrets.yaml in the Config directory
// when the credential store is switched off (ZELVO_DISABLE_KEYRING set in the environment, or
// true in the configuration files), else the credential store under keyring_service(). A
// credential store then gets the one-time import from ZELVO_KEYRING_SERVICE_LEGACY, and either
// kind logs one diagnostics line about the credential-store entry (sizes and key names, never
// values). Never fails; its own failures are logged.
std::unique_ptr<Config> build_config_with(ConfigSetup setup);

// Empties the process-wide store's secrets cache and counts the change in
// credentials_change_count(); handed to providers whose credentials other code refreshes.
void notify_secrets_changed();
std::uint64_t credentials_change_count();

template <>
struct ParamReader<float> {
  static zelvo_common::ReadResult<float> read(const zelvo_common::JsonNode& n) { return zelvo_common::read_f32(n); }
};
template <>
struct ParamReader<std::int32_t> {
  static zelvo_common::ReadResult<std::int32_t> read(const zelvo_common::JsonNode& n) {
    return zelvo_common::read_i32(n);
  }
};
template <>
struct ParamReader<bool> {
  static zelvo_common::ReadResult<bool> read(const zelvo_common::JsonNode& n) { return zelvo_common::read_bool(n); }
};
template <>
struct ParamReader<std::string> {
  static zelvo_common::ReadResult<std::string> read(const zelvo_common::JsonNode& n) {
    return zelvo_common::read_string(n);
  }
};
template <>
struct ParamReader<nlohmann::ordered_json> {
  static zelvo_common::ReadResult<nlohmann::ordered_json> read(const zelvo_common::JsonNode& n) {
    return zelvo_common::read_any(n);
  }
};
template <class T>
struct ParamReader<std::optional<T>> {
  static zelvo_common::ReadResult<std::optional<T>> read(const zelvo_common::JsonNode& n) {
    if (n.is_null()) return std::optional<T>();
    auto v = ParamReader<T>::read(n);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
};

}  // namespace zelvo::config
