#pragma once

// Pictures named by path in a user's text: users paste absolute paths of screenshots into their
// messages, and a model that accepts images is sent the file itself.

#include <optional>
#include <string>
#include <string_view>

namespace zelvo_provider_types {

// An absolute path of an existing regular file (links followed) whose first 8 bytes can be read
// and begin with a GIF, JPEG or PNG signature.
bool is_image_file(const std::string& path);

// The first path in the text that ends in ".png", ".jpg" or ".jpeg" (any ASCII case) at a path
// boundary, starts with a "/" at a word start and names an image file; a path with backslash
// escapes ("my\ pic.jpg") is also tried unescaped. For a later path starting at the same
// character, the longer one wins. Looks back at most 4096 bytes from each extension.
std::optional<std::string> find_image_path(std::string_view text);

}  // namespace zelvo_provider_types
