#pragma once

// Which configuration of a provider a model list belongs to. The identity inputs of a
// configuration (its family and its public and secret settings) are written as one compact JSON
// text and hashed with SHA-256: the hex digest is the key the list is stored under, so another
// endpoint, account or API key gets a list of its own while no secret is ever stored.

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo/providers/provider_registry.hpp"

namespace zelvo::providers {

struct InventoryIdentity {
  std::string provider_id;
  std::string provider_family;
  std::string inventory_key;  // 64 lower-case hex digits
  bool operator==(const InventoryIdentity&) const = default;
};

// The registry the inventory reads; callers hand in the process-wide one.
using RegistryHandle = std::shared_ptr<const ProviderRegistry>;

// {"provider_family":...,"public_inputs":{...},"secret_inputs":{...}} without white space, the
// members of both maps in byte order of their keys; fails for text that is not UTF-8.
std::expected<std::string, std::string> inventory_identity_text(const InventoryIdentityInputs& inputs);

// High nibble first.
std::string hex_lower(const std::array<unsigned char, 32>& bytes);
std::string hex_lower(std::string_view bytes);

// The identity of the inputs; their secrets go no further than the digest.
std::expected<InventoryIdentity, std::string> compute_inventory_key(InventoryIdentityInputs inputs);

// The inputs of a provider that cannot resolve its own: its canonical family, no settings.
InventoryIdentityInputs default_identity_inputs(std::string_view provider_id);

// What the entry of `provider_id` resolves from the current configuration ("Unknown provider:
// <id>" for an id the registry lacks). Resolvers read the configuration and the secret store,
// so they run on the blocking threads.
boost::asio::awaitable<std::expected<InventoryIdentityInputs, std::string>> provider_identity_inputs(
    RegistryHandle registry, std::string provider_id);

// The same, blocking.
std::expected<InventoryIdentityInputs, std::string> resolve_identity_inputs(const ProviderRegistryEntry& entry);

inline constexpr std::string_view kIdentityChanged = "provider inventory identity changed before refresh completed";

// Ok when the provider still resolves to `expected` (id, family and key); the resolver's error,
// or kIdentityChanged.
boost::asio::awaitable<std::expected<void, std::string>> inventory_check_identity(RegistryHandle registry,
                                                                                  std::string provider_id,
                                                                                  InventoryIdentity expected);

}  // namespace zelvo::providers
