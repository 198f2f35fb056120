/*
 * Hands back an empty list of names on every call.
 */
#include "zelvo/agents/extension/builtin_extension_names.hpp"

namespace zelvo::agents {

std::vector<std::string> builtin_extension_names() { return {}; }

}  // namespace zelvo::agents
