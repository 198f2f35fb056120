/*
 * Turns an error's kind and detail into one line of text for logs and callers. The kind picks a
 * fixed prefix and the detail follows it.
 */
#include "zelvo/config/config_error.hpp"

namespace zelvo::config {

std::string ConfigError::message() const {
  switch (kind_) {
    case Kind::NotFound:
      return "Configuration value not found: " + detail_;
    case Kind::DeserializeError:
      return "Failed to deserialize value: " + detail_;
    case Kind::FileError:
      return "Failed to read config file: " + detail_;
    case Kind::DirectoryError:
      return "Failed to create config directory: " + detail_;
    case Kind::KeyringError:
      return "Failed to access keyring: " + detail_;
    case Kind::LockError:
      return "Failed to lock config file: " + detail_;
    // The detail is left out here.
    case Kind::FallbackToFileStorage:
      return "Secret stored using file-based fallback";
  }
  // Reached only if kind_ holds a value outside the cases above.
  return detail_;
}

}  // namespace zelvo::config
