/*
 * Reduces a provider's identity inputs to a fixed-length inventory key and checks later that the
 * key still holds. The inputs become one canonical JSON text, which is hashed with SHA-256 and
 * written as hex. For a check, the inputs are resolved afresh from the registry entry, the key is
 * computed again and the result is compared with the expected identity. Errors travel as text
 * through every stage.
 */
#include "zelvo/providers/inventory/inventory_identity.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/sha256.hpp"
#include "zelvo-provider-types/model_name_normalizer.hpp"

namespace zelvo::providers {

namespace {

nlohmann::ordered_json inputs_object(const std::map<std::string, std::string>& inputs) {
  // std::map already walks its keys in byte order.
  auto object = nlohmann::ordered_json::object();
  for (const auto& [key, value] : inputs) object[key] = value;
  return object;
}

}  // namespace

// The provider id is not part of the text, so two ids with the same family and inputs get the same
// key. Family xai without inputs gives
// {"provider_family":"xai","public_inputs":{},"secret_inputs":{}}. The order and names of the
// members feed the hash, so changing them changes every key.
std::expected<std::string, std::string> inventory_identity_text(const InventoryIdentityInputs& inputs) {
  nlohmann::ordered_json text = nlohmann::ordered_json::object();
  text["provider_family"] = inputs.provider_family;
  text["public_inputs"] = inputs_object(inputs.public_inputs);
  text["secret_inputs"] = inputs_object(inputs.secret_inputs);
  // The strict handler throws on invalid UTF-8 instead of replacing it, so altered text is never
  // hashed.
  try {
    // Compact, non-ASCII kept as its UTF-8 bytes, control characters as \b \t \n \f \r or \u00xx.
    return text.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // char may be signed; without the cast a byte of 0x80 or more could give a negative index.
    // 0xA7 gives 10 and 7, written as a7.
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string hex_lower(const std::array<unsigned char, 32>& bytes) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<InventoryIdentity, std::string> compute_inventory_key(InventoryIdentityInputs inputs) {
  // Must come before the moves below, since the text needs the family that they take out of
  // inputs.
  auto text = inventory_identity_text(inputs);
  if (!text) return std::unexpected(std::move(text.error()));
  InventoryIdentity identity;
  identity.provider_id = std::move(inputs.provider_id);
  identity.provider_family = std::move(inputs.provider_family);
  // The 32 digest bytes become 64 lowercase hex characters.
  identity.inventory_key = hex_lower(zelvo_common::sha256_digest(*text));
  return identity;
}

InventoryIdentityInputs default_identity_inputs(std::string_view provider_id) {
  InventoryIdentityInputs inputs;
  inputs.provider_id = std::string(provider_id);
  // The family is the canonical form of the id, and both input maps stay empty.
  inputs.provider_family = zelvo_provider_types::canonical_provider_id(provider_id);
  return inputs;
}

std::expected<InventoryIdentityInputs, std::string> resolve_identity_inputs(const ProviderRegistryEntry& entry) {
  // Registration puts a real resolver in every entry; one without is a fault of the entry.
  if (!entry.identity_resolver || !*entry.identity_resolver) {
    return std::unexpected("provider " + entry.metadata.name + " has no inventory identity resolver");
  }
  return (*entry.identity_resolver)();
}

boost::asio::awaitable<std::expected<InventoryIdentityInputs, std::string>> provider_identity_inputs(
    RegistryHandle registry, std::string provider_id) {
  // The closure owns the registry handle and the id, so both last until the worker is done. Lookup
  // and resolver run there because resolvers may read the configuration.
  auto work = [registry = std::move(registry), id = std::move(provider_id)]()
      -> std::expected<InventoryIdentityInputs, std::string> {
    auto entry = provider_registry_entry(*registry, id);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return resolve_identity_inputs(*entry);
  };
  auto inputs = co_await zelvo_common::run_blocking(std::move(work));
  co_return inputs;
}

boost::asio::awaitable<std::expected<void, std::string>> inventory_check_identity(RegistryHandle registry,
                                                                                  std::string provider_id,
                                                                                  InventoryIdentity expected) {
  auto inputs = co_await provider_identity_inputs(std::move(registry), std::move(provider_id));
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  auto actual = compute_inventory_key(std::move(*inputs));
  if (!actual) co_return std::unexpected(std::move(actual.error()));
  // The id is compared on its own because the key does not cover it. A mismatch reports only the
  // fixed message, without saying which part differs.
  if (actual->provider_id != expected.provider_id || actual->provider_family != expected.provider_family ||
      actual->inventory_key != expected.inventory_key) {
    co_return std::unexpected(std::string(kIdentityChanged));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace zelvo::providers
