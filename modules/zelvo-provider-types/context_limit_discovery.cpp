/*
 * Finds a model's context limit from local data where possible, and otherwise through one timed
 * request whose outcome goes into a shared cache. Control passes from the explicit limit and the
 * table to the cache, then to discover_within, and ends in registry_or_default when none of them
 * gives a limit to return. The cache locks inside lookup and insert separately, so two coroutines
 * that miss together can both send a request, and the later insert stands.
 */
#include "zelvo-provider-types/context_limit_discovery.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zelvo-common/log.hpp"

namespace zelvo_provider_types {

namespace asio = boost::asio;

std::optional<ContextLimitCacheEntry> ContextLimitCache::lookup(std::string_view model) const {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(std::string(model)); it != entries_.end()) return it->second;
  return std::nullopt;
}

void ContextLimitCache::insert(std::string model, ContextLimitCacheEntry entry) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(model), std::move(entry));
}

namespace {

using Discovered = std::expected<std::optional<std::size_t>, ProviderError>;

asio::awaitable<Discovered> discover_within(const ContextLimitDiscovery& discover, std::chrono::nanoseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timeout);
  // The first operation to finish without an exception wins and the other is cancelled. An error
  // returned by discover still counts as finishing, so it arrives at index 0 and keeps its own
  // kind instead of becoming a timeout.
  auto raced = co_await (discover() || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::unexpected(ProviderError::request_failed("Context-limit discovery timed out"));
}

// The registry's limit, else the fallback.
std::size_t registry_or_default(const ContextLimitTable& table, std::string_view model) {
  // A table holding only the provider id has no names, patterns or default, so the shared
  // resolution falls straight through to the registry step.
  return resolve_context_limit_in_table(ContextLimitTable(table.provider_id), model, std::nullopt);
}

}  // namespace

// The table and the cache are references used after the suspension, so both must outlive the
// awaitable; the name and the callback are the coroutine's own.
asio::awaitable<std::size_t> context_limit_with_discovery(std::optional<std::size_t> explicit_limit,
                                                          const ContextLimitTable& table, std::string model_name,
                                                          ContextLimitCache& cache, ContextLimitDiscovery discover,
                                                          std::chrono::nanoseconds timeout) {
  if (explicit_limit) co_return *explicit_limit;
  if (auto v = lookup_context_limit(table, model_name)) co_return *v;
  if (auto v = match_context_limit_pattern(table, model_name)) co_return *v;
  if (table.default_limit) co_return *table.default_limit;

  bool run = true;
  if (auto cached = cache.lookup(model_name)) {
    if (const auto* known = std::get_if<KnownLimit>(&*cached)) {
      if (known->limit && *known->limit > 0) co_return *known->limit;
      // An earlier answer of none or 0 has no expiry: it blocks further requests while the entry
      // stays, and the registry decides.
      run = false;
    } else if (std::chrono::steady_clock::now() - std::get<FailedAt>(*cached).at < kDiscoveryRetryAfter) {
      // A failure 20 seconds old still blocks a request; at 60 seconds the comparison is false and
      // discovery runs again.
      run = false;
    }
  }
  if (run && discover) {
    auto found = co_await discover_within(discover, timeout);
    if (found) {
      cache.insert(model_name, KnownLimit{*found});
      if (*found && **found > 0) co_return **found;
    } else if (found.error().kind() == ProviderErrorKind::EndpointNotFound) {
      // Stored as a known absence and not as a failure, so it is not retried after a minute and
      // logs no warning.
      cache.insert(model_name, KnownLimit{std::nullopt});
    } else {
      cache.insert(model_name, FailedAt{std::chrono::steady_clock::now()});
      zelvo_common::log_target("zelvo_provider_types::context_limit")
          ->warn("Context-limit discovery failed; falling back provider={} model={} error={}", table.provider_id,
                 model_name, found.error().to_string());
    }
  }
  co_return registry_or_default(table, model_name);
}

}  // namespace zelvo_provider_types
