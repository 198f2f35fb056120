#pragma once

#include <string>

namespace zelvo_common {

// A random (version 4) UUID in its 36-character form, lowercase hexadecimal in groups of
// 8-4-4-4-12.
std::string new_uuid_v4();

}  // namespace zelvo_common
