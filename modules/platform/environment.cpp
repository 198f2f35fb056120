/*
 * Guards the C environment functions with one process-wide mutex and returns copies, so no caller
 * holds a pointer that a later change could invalidate. The lock covers only access through these
 * functions; a direct getenv or setenv elsewhere bypasses it. ScopedEnv is built on the same
 * functions and locks for each step, not for its lifetime.
 */
#include "platform/environment.hpp"

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace platform {
namespace {
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  // The explicit length 2 keeps the NUL in the search set; as a plain C string it would end after
  // "=".
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return std::nullopt;
  std::string key(name);
  std::lock_guard lock(env_mutex());
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void set_env(std::string_view name, std::string_view value) {
  std::string key(name), val(value);
  std::lock_guard lock(env_mutex());
  ::setenv(key.c_str(), val.c_str(), 1);
}

void unset_env(std::string_view name) {
  std::string key(name);
  std::lock_guard lock(env_mutex());
  ::unsetenv(key.c_str());
}

std::map<std::string, std::string> environment_snapshot() {
  std::map<std::string, std::string> out;
  std::lock_guard lock(env_mutex());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view pair(*entry);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
  }
  return out;
}

std::vector<std::string> split_path_list(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto colon = list.find(':', start);
    // "a::b" gives "a", "" and "b".
    out.emplace_back(list.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

// previous_ is read before the variable changes. Nested guards on one variable must end in reverse
// order to restore the first value.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(get_env(name_)) {
  if (value) {
    set_env(name_, *value);
  } else {
    unset_env(name_);
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    set_env(name_, *previous_);
  } else {
    unset_env(name_);
  }
}

}  // namespace platform
