#pragma once

// The environment of an extension: variable names to values, never holding one of the reserved
// names that change how programs load or find their code (PATH, LD_PRELOAD, NODE_OPTIONS ...).
// Every map that becomes an extension's environment goes through the constructor, which is the
// one filter the configuration readers use as well.

#include <string>
#include <string_view>

#include "zelvo/config/extension_config.hpp"

namespace zelvo::agents::extension {

using config::TextMap;

class Envs {
 public:
  Envs() = default;
  // Keeps every pair whose name is not reserved; each dropped name is logged as a warning.
  explicit Envs(TextMap map);

  // An independent copy of the map.
  TextMap get_env() const { return map_; }
  const TextMap& map() const { return map_; }

  // Same names with the same values; order plays no part.
  bool operator==(const Envs&) const = default;

 private:
  TextMap map_;
};

// Whether `name` is reserved: same byte length as a reserved name and equal to it once the ASCII
// letters A to Z of both are lower-cased.
inline bool is_reserved_env_name(std::string_view name) { return config::is_reserved_env_var(name); }

}  // namespace zelvo::agents::extension
