#pragma once

// The model data linked into the program: the canonical model catalogue (a JSON array of
// canonical model records, compressed as one Zstandard frame) and the canonical mapping report
// (plain JSON), and the provider catalogue (plain JSON, a list of hosted model services). Defined by the zelvo_provider_types_data library, which every program and test
// binary that consults the registry links.

#include <cstddef>
#include <span>
#include <string_view>

namespace zelvo_provider_types {

std::span<const std::byte> bundled_canonical_models_zstd();
std::string_view bundled_canonical_mapping_report();
std::string_view bundled_provider_catalog();

}  // namespace zelvo_provider_types
