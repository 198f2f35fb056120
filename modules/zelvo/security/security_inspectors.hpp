#pragma once

// The inspectors at the head of every agent's inspection chain, in the order they run: the
// security inspector (threat signatures and classifiers over shell commands), the egress
// inspector (where data may leave the machine) and the adversary inspector (a review of the call
// by the session's model).

#include <memory>
#include <vector>

#include "zelvo/security/adversary_inspector.hpp"
#include "zelvo/security/egress_inspector.hpp"
#include "zelvo/security/prompt_injection_scanner.hpp"

namespace zelvo::security {

// The adversary inspector reaches the session's model through `store` and `providers`; without
// them it allows every call it would review.
std::vector<std::unique_ptr<agents::ToolInspector>> security_inspectors(
    std::shared_ptr<session::SessionStore> store = nullptr, std::shared_ptr<agents::ProviderManager> providers = nullptr);

}  // namespace zelvo::security
