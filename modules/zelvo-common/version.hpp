#pragma once

#include <string_view>

namespace zelvo_common {

// The program's version, as every peer and the command line are told it.
inline constexpr std::string_view kProgramVersion = "1.34.0";

}  // namespace zelvo_common
