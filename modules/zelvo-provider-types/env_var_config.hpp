#pragma once

// The parts of a data-declared provider definition from which its setup fields are made: one
// declared configuration variable, and a presentation override of the field shown for one. Their
// readers and writers are those of the declarative provider records (zelvo-providers/declarative).

#include <optional>
#include <string>

namespace zelvo_provider_types {

struct EnvVarConfig {
  std::string name;  // the key's name, also the environment variable's
  bool required = false;
  bool secret = false;  // the value belongs in the secret store
  std::optional<bool> primary;  // shown in the setup screens when true
  std::optional<std::string> description;
  std::optional<std::string> default_value;  // "default"

  bool operator==(const EnvVarConfig&) const = default;
};

struct ProviderSetupFieldOverride {
  std::string key;  // the variable whose field is overridden
  std::string label;
  std::optional<std::string> placeholder;
  std::optional<std::string> default_value;

  bool operator==(const ProviderSetupFieldOverride&) const = default;
};

}  // namespace zelvo_provider_types
