/*
 * Turns the begin and end symbols of data linked into the program into views, without copying; the
 * views stay valid for the whole run.
 */
#include "zelvo-provider-types/bundled_model_data.hpp"

// Linked in by zelvo_embed_file from the files that the catalogue build step writes.
extern "C" {
// Declared as arrays because the symbol's address is what matters; a pointer declaration would
// read the first data bytes as an address.
extern const char zelvo_canonical_models_zst_begin[];
extern const char zelvo_canonical_models_zst_end[];
extern const char zelvo_canonical_mapping_report_begin[];
extern const char zelvo_canonical_mapping_report_end[];
extern const char zelvo_provider_catalog_begin[];
extern const char zelvo_provider_catalog_end[];
}

namespace zelvo_provider_types {

std::span<const std::byte> bundled_canonical_models_zstd() {
  return {reinterpret_cast<const std::byte*>(zelvo_canonical_models_zst_begin),
          static_cast<std::size_t>(zelvo_canonical_models_zst_end - zelvo_canonical_models_zst_begin)};
}

std::string_view bundled_canonical_mapping_report() {
  // The length comes from the symbol distance, so callers must not rely on a terminating zero.
  return {zelvo_canonical_mapping_report_begin,
          static_cast<std::size_t>(zelvo_canonical_mapping_report_end - zelvo_canonical_mapping_report_begin)};
}

std::string_view bundled_provider_catalog() {
  return {zelvo_provider_catalog_begin,
          static_cast<std::size_t>(zelvo_provider_catalog_end - zelvo_provider_catalog_begin)};
}

}  // namespace zelvo_provider_types
