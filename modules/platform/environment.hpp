#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Process environment. Reads and writes go through one lock so that a reader never sees a
// variable half-changed by another thread. A name that no variable can have (empty, or holding
// "=" or a NUL character) reads as unset.
std::optional<std::string> get_env(std::string_view name);
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

// Every variable of the process environment, read under the same lock. Entries that are not
// "name=value" are skipped.
std::map<std::string, std::string> environment_snapshot();

// Splits a list of paths held in one variable (such as PATH) by the platform's rules: on Linux
// entries are separated by ":", nothing is trimmed or unquoted, and empty entries are kept (an
// empty text gives one empty entry).
std::vector<std::string> split_path_list(std::string_view list);

// Sets a variable for the lifetime of the guard and restores the previous state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace platform
