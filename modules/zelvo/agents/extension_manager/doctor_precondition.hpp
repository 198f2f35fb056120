#pragma once

// The precondition of the `/doctor` command: its checks run through the developer extension, so
// a session without it gets an explanation instead.

#include <optional>

#include "zelvo-provider-types/message.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo::agents {

// Nothing when a builtin or platform extension with the key "developer" is among the session's
// enabled extensions (its stored set, or the configured enabled extensions when it has none
// stored); otherwise an assistant message saying how to enable it.
std::optional<zelvo_provider_types::Message> doctor_requires_developer(
    const session::Session& session, const config::Config& config,
    const config::PlatformExtensionRegistry& registry = config::PlatformExtensionRegistry::global());
// The same with the process-wide configuration.
std::optional<zelvo_provider_types::Message> doctor_requires_developer(const session::Session& session);

}  // namespace zelvo::agents
