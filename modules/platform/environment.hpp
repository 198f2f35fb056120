#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Process environment. Reads and writes go through one lock so that a reader never sees a
// variable half-changed by another thread.
std::optional<std::string> get_env(std::string_view name);
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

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
