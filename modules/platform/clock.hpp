#pragma once

#include <cstdint>

namespace platform {

// Current UTC time in whole seconds since the Unix epoch (the fraction is dropped).
std::int64_t unix_seconds_now();

}  // namespace platform
