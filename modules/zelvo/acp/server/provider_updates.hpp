#pragma once

// Keeps the client's view of a session's configuration options current when the session's
// provider changes settings of its own (an outside agent that changes its thinking effort). One
// watcher per set-up session whose provider offers updates puts the session id on the
// connection's configuration-update queue at every change; the connection's forwarder
// (`forward_effort_updates`) rebuilds the session's options from that id and sends them.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-common/unbounded_channel.hpp"
#include "zelvo-provider-types/provider.hpp"

namespace zelvo::acp {

class AcpServer;

// Subscribes to the session's provider (made when the manager holds none) and starts a detached
// watcher when it offers updates. Returns at once; a session without a provider, or whose
// provider offers none, gets no watcher, and nothing is reported. Every call that finds a
// subscription starts one more watcher.
boost::asio::awaitable<void> start_provider_update_forwarding(std::shared_ptr<AcpServer> server,
                                                              std::string session_id);

// Queues the session id at every change signal until the provider is gone, the queue's receiver
// is gone or the connection's serving has ended (`serving_ended`).
boost::asio::awaitable<void> provider_update_watcher(std::shared_ptr<zelvo_provider_types::ProviderUpdates> updates,
                                                     zelvo_common::UnboundedSender<std::string> queue,
                                                     std::string session_id,
                                                     zelvo_common::CancellationToken serving_ended);

}  // namespace zelvo::acp
