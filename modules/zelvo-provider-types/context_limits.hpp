#pragma once

// How many tokens of context a model accepts: a provider's own table (exact names, name
// patterns, a provider-wide default), then the canonical registry, then a fixed fallback.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo_provider_types {

// The limit for a model that nothing knows.
inline constexpr std::size_t kDefaultContextLimit = 128000;

struct ContextLimitTable {
  std::optional<std::size_t> default_limit;
  std::string provider_id;  // whose canonical records are consulted last
  // `*` matches any run of characters, `?` exactly one; tried in list order.
  std::vector<std::pair<std::string, std::size_t>> patterns;
  std::map<std::string, std::size_t, std::less<>> exact_names;

  ContextLimitTable() = default;
  explicit ContextLimitTable(std::string provider_id) : provider_id(std::move(provider_id)) {}
};

// The exact entry, else the one entry equal to the name with ASCII case ignored (none when two
// or more entries differ from the name only in case).
std::optional<std::size_t> lookup_context_limit(const ContextLimitTable& table, std::string_view model_name);

// The limit of the first pattern that matches the whole name, ASCII letters compared without
// case, characters being Unicode scalar values.
std::optional<std::size_t> match_context_limit_pattern(const ContextLimitTable& table, std::string_view model_name);

// The registry step of the resolution: the context limit that the canonical record of
// (provider id, model name) gives, if any.
using RegistryContextLimit = std::function<std::optional<std::size_t>(std::string_view provider_id,
                                                                      std::string_view model_name)>;

// First answer wins: the explicit limit (0 included), the exact lookup, the patterns, the
// table's default, `registry_limit`, then kDefaultContextLimit.
std::size_t resolve_context_limit_in_table(const ContextLimitTable& table, std::string_view model_name,
                                           std::optional<std::size_t> explicit_limit,
                                           const RegistryContextLimit& registry_limit);

// The same with the process-wide canonical registry as the registry step. A record whose context
// limit is 0 (the catalogue's mark for "not known") gives no answer there.
std::size_t resolve_context_limit_in_table(const ContextLimitTable& table, std::string_view model_name,
                                           std::optional<std::size_t> explicit_limit);

}  // namespace zelvo_provider_types
