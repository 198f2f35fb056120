#pragma once

// Context limits of providers that can ask their server: the provider's own table first, then a
// discovery request whose outcome is cached per model for the provider's lifetime (a failure
// only for a minute), then the canonical registry and the fixed fallback.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/context_limits.hpp"
#include "zelvo-provider-types/provider_error.hpp"

namespace zelvo_provider_types {

// Discovery ran and found this limit, or found that the server knows none.
struct KnownLimit {
  std::optional<std::size_t> limit;
  bool operator==(const KnownLimit&) const = default;
};
// Discovery failed at this time.
struct FailedAt {
  std::chrono::steady_clock::time_point at;
  bool operator==(const FailedAt&) const = default;
};
using ContextLimitCacheEntry = std::variant<KnownLimit, FailedAt>;

// One provider's discovery outcomes by model name. The lock is held for one lookup or one
// insertion only, never across a discovery request.
class ContextLimitCache {
 public:
  std::optional<ContextLimitCacheEntry> lookup(std::string_view model) const;
  void insert(std::string model, ContextLimitCacheEntry entry);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ContextLimitCacheEntry> entries_;
};

// A failed discovery is not repeated for this long.
inline constexpr std::chrono::seconds kDiscoveryRetryAfter{60};
// One discovery request may take this long.
inline constexpr std::chrono::seconds kDiscoveryTimeout{5};

// Asks the server for the model's limit: a limit, none (the server knows none), or a failure.
using ContextLimitDiscovery =
    std::function<boost::asio::awaitable<std::expected<std::optional<std::size_t>, ProviderError>>()>;

// First answer wins: the explicit limit; the table's exact names, patterns and default; a cached
// or newly discovered positive limit; the canonical registry's limit for (the table's provider,
// model); kDefaultContextLimit. A discovery that times out, or fails with anything but
// EndpointNotFound, is cached as failed and logged as a warning (target
// zelvo_provider_types::context_limit). Never fails.
boost::asio::awaitable<std::size_t> context_limit_with_discovery(std::optional<std::size_t> explicit_limit,
                                                                 const ContextLimitTable& table,
                                                                 std::string model_name, ContextLimitCache& cache,
                                                                 ContextLimitDiscovery discover,
                                                                 std::chrono::nanoseconds timeout = kDiscoveryTimeout);

}  // namespace zelvo_provider_types
