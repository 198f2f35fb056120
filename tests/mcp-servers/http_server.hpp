#pragma once

// The everything server started as a child process in streamable HTTP mode, on a
// loopback port of its own, for the tests that speak HTTP to it.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "testing/mcp_test_servers.hpp"

namespace zelvo_testing {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

// A loopback port that was free a moment ago.
inline unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  unsigned short port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

inline bool accepts_connections(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address),
                                   sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The everything server in streamable HTTP mode on `port`, started in a process group of its own
// (ended with it when the object goes). What it writes is gathered for a failing test to show.
class HttpServer {
 public:
  explicit HttpServer(unsigned short port) : port_(port) {
    platform::ChildProcessSpec spec{
        .program = mcp_servers::kNode,
        .args = {"--require", mcp_servers::kLoopbackOnly, mcp_servers::kEverythingEntry,
                 "streamableHttp"},
        .environment = platform::environment_snapshot()};
    spec.environment["PORT"] = std::to_string(port);
    std::optional<std::expected<platform::ChildProcess, std::error_code>>
        spawned;
    auto spawning = [](asio::any_io_executor executor,
                       platform::ChildProcessSpec spec,
                       std::optional<std::expected<platform::ChildProcess,
                                                   std::error_code>> *out)
        -> awaitable<void> {
      auto child =
          co_await platform::ChildProcess::spawn(executor, std::move(spec));
      out->emplace(std::move(child));
    };
    asio::co_spawn(io_, spawning(io_.get_executor(), std::move(spec), &spawned),
                   asio::detached);
    io_.run();
    if (!spawned || !*spawned) {
      log_ = "cannot start the server: " +
             (spawned ? spawned->error().message() : "no answer");
      return;
    }
    child_ = std::move(**spawned);
    child_->take_stdin();
    output_.push_back(child_->take_stdout());
    output_.push_back(child_->take_stderr());
    for (auto &fd : output_)
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  }

  unsigned short port() const { return port_; }
  bool running() { return child_ && !child_->try_wait(); }

  // What the server wrote to its standard output and error so far.
  std::string log_text() {
    for (auto &fd : output_) {
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
        log_.append(buffer, static_cast<std::size_t>(n));
    }
    return log_;
  }

 private:
  unsigned short port_;
  asio::io_context io_;  // outlives the child, whose exit watch it serves
  std::optional<platform::ChildProcess> child_;
  std::vector<platform::UniqueFd> output_;
  std::string log_;
};

// The server on a free port, once it accepts connections. The port is chosen
// before the server binds it, so a port taken in between is retried.
inline std::unique_ptr<HttpServer> start_http_server() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto server = std::make_unique<HttpServer>(free_port());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && server->running()) {
      if (accepts_connections(server->port()))
        return server;
      server->log_text(); // keeps its pipes from filling up
      std::this_thread::sleep_for(20ms);
    }
    if (server->running())
      break; // running, but never listening
  }
  return nullptr;
}

// The server's endpoint.
inline std::string http_server_url(const HttpServer &server) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp";
}

} // namespace zelvo_testing
