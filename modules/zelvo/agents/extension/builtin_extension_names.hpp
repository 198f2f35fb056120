#pragma once

// The names of the built-in tool servers this program can start, as the registry of built-in
// servers holds them at the moment of the call.

#include <string>
#include <vector>

namespace zelvo::agents {

// No built-in server is registered in this build yet: the list is empty.
std::vector<std::string> builtin_extension_names();

}  // namespace zelvo::agents
