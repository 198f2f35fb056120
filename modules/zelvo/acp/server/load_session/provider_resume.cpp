/*
 * Searches a conversation backwards for the provider session it last used and asks the provider to
 * load it, finishing quietly when there is none.
 */
#include "zelvo/acp/server/load_session/provider_resume.hpp"

#include <string>

#include "zelvo-common/log.hpp"

namespace zelvo::acp {

boost::asio::awaitable<void> resume_provider_session(std::shared_ptr<zelvo_provider_types::Provider> provider,
                                                     const std::optional<session::Conversation>& conversation) {
  if (!conversation || !provider) co_return;
  const std::string name = provider->name();
  for (auto message = conversation->rbegin(); message != conversation->rend(); ++message) {
    const auto& inference = message->metadata.inference;
    if (!inference) continue;
    // A mismatch ends the search: if the newest record names provider B and an older one names A,
    // A is not asked to reattach to a session that lacks B's later replies.
    if (inference->provider != name || !inference->provider_session_id) co_return;
    std::string provider_session = *inference->provider_session_id;
    auto loaded = co_await provider->load_session(provider_session);
    if (!loaded) {
      zelvo_common::log_target("zelvo::acp::server")
          ->warn("Could not resume provider session during ACP session setup provider={} error={}", name,
                 loaded.error().to_string());
    }
    co_return;
  }
}

}  // namespace zelvo::acp
