#pragma once

// The error of every configuration-store operation.

#include <cstdint>
#include <string>
#include <system_error>

namespace zelvo::config {

class ConfigError {
 public:
  enum class Kind : std::uint8_t {
    NotFound,
    DeserializeError,
    FileError,
    DirectoryError,
    KeyringError,
    LockError,
    // Internal signal of the credential-store fall-back; never returned to callers.
    FallbackToFileStorage,
  };

  static ConfigError not_found(std::string key) { return {Kind::NotFound, std::move(key)}; }
  // Also for values or maps that cannot be written.
  static ConfigError deserialize(std::string message) { return {Kind::DeserializeError, std::move(message)}; }
  // Every input/output failure on a configuration file, writes included.
  static ConfigError file(std::error_code error) { return {Kind::FileError, error.message(), error}; }
  static ConfigError file(std::string io_text, std::error_code error = {}) {
    return {Kind::FileError, std::move(io_text), error};
  }
  static ConfigError directory(std::string message) { return {Kind::DirectoryError, std::move(message)}; }
  static ConfigError keyring(std::string message) { return {Kind::KeyringError, std::move(message)}; }
  static ConfigError lock(std::string message) { return {Kind::LockError, std::move(message)}; }
  static ConfigError fallback_to_file_storage() { return {Kind::FallbackToFileStorage, {}}; }

  Kind kind() const { return kind_; }
  // The key (NotFound), the input/output error's text (FileError) or the message.
  const std::string& detail() const { return detail_; }
  // The operating system's error behind a FileError, when there is one.
  std::error_code io_error() const { return io_error_; }

  // Display text, e.g. "Configuration value not found: ZELVO_MODEL".
  std::string message() const;

  bool operator==(const ConfigError&) const = default;

 private:
  ConfigError(Kind kind, std::string detail, std::error_code io_error = {})
      : kind_(kind), detail_(std::move(detail)), io_error_(io_error) {}

  Kind kind_;
  std::string detail_;
  std::error_code io_error_;
};

}  // namespace zelvo::config
