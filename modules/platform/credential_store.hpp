#pragma once

// The user's credential store: one password text per (service, account) entry.
//
// Callers tell failures apart by their texts: a missing entry is reported with a text that
// contains kNoCredentialEntry, a store that cannot be reached or fails inside with one that
// contains "platform secure storage". Neither kind of text ever holds a password.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kNoCredentialEntry = "No matching entry found in secure storage";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::expected<std::string, std::string> get_password(std::string_view service,
                                                               std::string_view account) = 0;
  // Creates the entry or replaces its password.
  virtual std::expected<void, std::string> set_password(std::string_view service, std::string_view account,
                                                        std::string_view password) = 0;
};

// The desktop's store: the freedesktop Secret Service (through libsecret) of the session bus.
// Without a session bus every call fails as unreachable at once; no bus is ever started for it.
std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace platform
