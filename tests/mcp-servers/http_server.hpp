#pragma once

// The everything server started as a child process in streamable HTTP mode, on a
// loopback port of its own, for the tests that speak HTTP to it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.hpp"
#include "testing/mcp_test_servers.hpp"
#include "testing/temp_dir.hpp"

namespace zelvo_testing {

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

// The everything server in streamable HTTP mode on a free port, once it accepts
// connections. The port is chosen before the server binds it, so a port taken
// in between is retried.
struct HttpServer {
  std::unique_ptr<ChildProcess> process;
  unsigned short port = 0;
};

inline HttpServer start_http_server(const TempDir &dir) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    HttpServer server;
    server.port = free_port();
    server.process = std::make_unique<ChildProcess>(
        std::vector<std::string>{mcp_servers::kNode, "--require",
                                 mcp_servers::kLoopbackOnly,
                                 mcp_servers::kEverythingEntry, "streamableHttp"},
        std::vector<std::string>{"PORT=" + std::to_string(server.port)},
        dir.path() / "everything-http.log", ChildProcess::Stdio::Logged);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline &&
           !server.process->exit_status()) {
      if (accepts_connections(server.port))
        return server;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!server.process->exit_status())
      break; // running, but never listening
  }
  return {};
}


// The server's endpoint.
inline std::string http_server_url(const HttpServer &server) {
  return "http://127.0.0.1:" + std::to_string(server.port) + "/mcp";
}

} // namespace zelvo_testing
