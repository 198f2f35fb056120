#pragma once

// Comparing names without regard to the case of ASCII letters; other bytes compare as they are.

#include <cstddef>
#include <string_view>

namespace zelvo_common {

constexpr char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}

}  // namespace zelvo_common
