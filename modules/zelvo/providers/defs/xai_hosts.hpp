#pragma once

#include <string_view>

namespace zelvo::providers {

// The xAI public API address with its /v1 path: the default of XAI_HOST for both xAI kinds.
inline constexpr std::string_view kXaiDefaultHost = "https://api.x.ai/v1";

}  // namespace zelvo::providers
