/*
 * Decides whether `/doctor` can go ahead in a session. The session's extension data and the
 * configuration yield the enabled list, which is searched for the developer extension. An empty
 * result means go ahead; otherwise the returned assistant message is the reply explaining how to
 * enable it.
 */
#include "zelvo/agents/extension_manager/doctor_precondition.hpp"

#include <algorithm>
#include <string_view>

#include "zelvo/agents/services/extension_sets.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo::agents {

namespace {

// Markdown used as the whole reply, with nothing substituted into it.
constexpr std::string_view kDoctorNeedsDeveloper =
    "**Zelvo Doctor**\n"
    "\n"
    "`/doctor` requires the Developer extension, but it is disabled for this session.\n"
    "\n"
    "Enable it for this session and run `/doctor` again:\n"
    "- CLI: `/builtin developer`\n"
    "- Desktop: select **Developer** in the session extension selector.";

}  // namespace

std::optional<zelvo_provider_types::Message> doctor_requires_developer(const session::Session& session,
                                                                       const config::Config& config,
                                                                       const config::PlatformExtensionRegistry& registry) {
  const auto enabled = enabled_extensions_or_default(&session.extension_data, config, registry);
  // Only the in-process developer extension runs the checks; a server of another kind that
  // happens to be called "developer" does not.
  const bool developer = std::ranges::any_of(enabled, [](const config::ExtensionConfig& c) {
    // Only configurations are examined, so an enabled developer extension counts even if it has
    // not started.
    return (c.is<config::ExtensionConfig::Builtin>() || c.is<config::ExtensionConfig::Platform>()) &&
           c.key() == "developer";
  });
  if (developer) return std::nullopt;
  return zelvo_provider_types::with_text(zelvo_provider_types::new_assistant_message(), kDoctorNeedsDeveloper);
}

// Uses the process-wide configuration and leaves the registry to its default argument.
std::optional<zelvo_provider_types::Message> doctor_requires_developer(const session::Session& session) {
  return doctor_requires_developer(session, config::Config::global());
}

}  // namespace zelvo::agents
