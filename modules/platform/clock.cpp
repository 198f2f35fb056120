/*
 * Reads the adjustable system clock, so a later call may return less.
 */
#include "platform/clock.hpp"

#include <chrono>

namespace platform {

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace platform
