#pragma once

// A test server started as a child process (in a process group of its own) and
// spoken to over its standard input and output: a JSON-RPC transport, one
// message per line. The transport owns the child: closing or dropping it ends
// the child with its group. It also keeps a copy of every message the test side
// sent, so that a test can check what went to the server.
//
// This stands in for the agent's own child-process transport; a test gets its
// transport from start_stdio_server alone.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/child_process.hpp"
#include "zelvo-jsonrpc/stream_transport.hpp"
#include "zelvo-jsonrpc/transport.hpp"

namespace zelvo_testing {

// What the test side of a stdio server sent, in order, and what the server
// wrote to its error output so far.
class StdioServerTap {
public:
  // Takes the parent's end of the server's error output, read without blocking.
  explicit StdioServerTap(platform::UniqueFd error_fd)
      : error_fd_(std::move(error_fd)) {
    if (error_fd_.valid())
      ::fcntl(error_fd_.get(), F_SETFL,
              ::fcntl(error_fd_.get(), F_GETFL) | O_NONBLOCK);
  }

  std::vector<std::string> sent;

  // Reads what the server's error output holds now, without waiting.
  std::string error_output() {
    if (error_fd_.valid()) {
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::read(error_fd_.get(), buffer, sizeof buffer)) > 0)
        error_text_.append(buffer, n);
    }
    return error_text_;
  }

private:
  platform::UniqueFd error_fd_;
  std::string error_text_;
};

class StdioServerTransport final : public zelvo_jsonrpc::Transport {
public:
  StdioServerTransport(platform::ChildProcess child,
                       std::unique_ptr<zelvo_jsonrpc::Transport> streams,
                       std::shared_ptr<StdioServerTap> tap)
      : child_(std::move(child)), streams_(std::move(streams)),
        tap_(std::move(tap)) {}

  boost::asio::awaitable<std::expected<void, zelvo_jsonrpc::TransportError>>
  send(std::string message) override {
    tap_->sent.push_back(message);
    auto sent = co_await streams_->send(std::move(message));
    co_return sent;
  }

  boost::asio::awaitable<
      std::expected<std::optional<std::string>, zelvo_jsonrpc::TransportError>>
  receive() override {
    auto received = co_await streams_->receive();
    co_return received;
  }

  boost::asio::awaitable<void> close() override {
    co_await streams_->close();
    co_await child_.terminate_group(std::chrono::milliseconds(2000));
  }

  // The child's destructor kills its group when close() did not end it.

private:
  platform::ChildProcess child_;
  std::unique_ptr<zelvo_jsonrpc::Transport> streams_;
  std::shared_ptr<StdioServerTap> tap_;
};

struct StdioServer {
  std::unique_ptr<zelvo_jsonrpc::Transport> transport;
  pid_t process_group = 0;
  std::shared_ptr<StdioServerTap> tap;
};

// Starts `program` with `args` in an environment holding only PATH.
inline boost::asio::awaitable<std::expected<StdioServer, std::error_code>>
start_stdio_server(boost::asio::any_io_executor executor, std::string program,
                   std::vector<std::string> args) {
  platform::ChildProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.environment = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  auto spawned =
      co_await platform::ChildProcess::spawn(executor, std::move(spec));
  if (!spawned)
    co_return std::unexpected(spawned.error());
  auto tap = std::make_shared<StdioServerTap>(spawned->take_stderr());
  auto streams = zelvo_jsonrpc::make_stream_transport(
      boost::asio::posix::stream_descriptor(executor,
                                            spawned->take_stdout().release()),
      boost::asio::posix::stream_descriptor(executor,
                                            spawned->take_stdin().release()));
  StdioServer server;
  server.process_group = spawned->process_group();
  server.tap = tap;
  server.transport = std::make_unique<StdioServerTransport>(
      std::move(*spawned), std::move(streams), std::move(tap));
  co_return server;
}

} // namespace zelvo_testing
