#pragma once

// Two transports joined in process: what one sends, the other receives, in order. For servers
// built into the program and for tests. Queues are unbounded, so a send completes at once.
// Closing (or destroying) one end ends both directions: the other end receives what was already
// sent to it and then the end, and its sends fail with Closed.

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "zelvo-jsonrpc/transport.hpp"

namespace zelvo_jsonrpc {

// The two ends; any thread may use them. `executor` is where waiting receives are woken.
std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> make_memory_transport_pair(
    const boost::asio::any_io_executor& executor);

}  // namespace zelvo_jsonrpc
