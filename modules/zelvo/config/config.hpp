#pragma once

// The process-wide configuration store, read side. Settings come from YAML files read in a fixed
// order (the machine-wide file, the files named in ZELVO_ADDITIONAL_CONFIG_FILES, the user's
// config.yaml), and every key can be overridden by the environment variable named by the key in
// upper case. Values are never cached: every read goes back to the environment and the files, so
// a change made by hand or by another process is seen at once.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo/config/config_error.hpp"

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

class Config {
 public:
  // A store over these files, lowest precedence first; the last is the primary file.
  explicit Config(std::vector<std::filesystem::path> config_paths);
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // The process-wide store, built on first use from default_config_paths(). The file list is
  // fixed then: later changes of the environment variables that chose it have no effect.
  static Config& global();

  const std::vector<std::filesystem::path>& config_paths() const { return config_paths_; }
  const std::filesystem::path& primary_config_file() const { return config_paths_.back(); }
  // The primary file's path for display.
  std::string primary_config_path() const;
  // True when at least one of the files exists (its metadata can be read).
  bool config_file_exists() const;

  // Grows by one whenever stored settings or secrets change, so that state derived from the
  // configuration can tell it is stale.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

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
  auto get_param_as(std::string_view key, F&& reader) const
      -> std::expected<typename std::invoke_result_t<F, const zelvo_common::JsonNode&>::value_type, ConfigError> {
    using T = typename std::invoke_result_t<F, const zelvo_common::JsonNode&>::value_type;
    std::optional<T> out;
    auto done = read_param(key, [&](const zelvo_common::JsonNode& node) -> zelvo_common::ReadResult<void> {
      auto v = reader(node);
      if (!v) return std::unexpected(std::move(v.error()));
      out.emplace(std::move(*v));
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*out);
  }

 private:
  using Convert = std::function<zelvo_common::ReadResult<void>(const zelvo_common::JsonNode&)>;
  std::expected<void, ConfigError> read_param(std::string_view key, const Convert& convert) const;

  std::vector<std::filesystem::path> config_paths_;
  std::atomic<std::uint64_t> generation_{0};
};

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
