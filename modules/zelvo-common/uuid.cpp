/*
 * Formats a random libuuid value as a string, dropping the C terminator.
 */
#include "zelvo-common/uuid.hpp"

#include <uuid/uuid.h>

namespace zelvo_common {

std::string new_uuid_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

}  // namespace zelvo_common
