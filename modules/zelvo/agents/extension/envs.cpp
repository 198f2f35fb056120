/*
 * Builds an extension's environment by passing the map through the reserved-name filter.
 */
#include "zelvo/agents/extension/envs.hpp"

namespace zelvo::agents::extension {

Envs::Envs(TextMap map) : map_(config::without_reserved_env_vars(std::move(map))) {}

}  // namespace zelvo::agents::extension
