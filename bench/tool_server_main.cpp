// The benchmarks' MCP stdio server: JSON-RPC lines on standard input, replies on standard output.
//   zelvo_bench_tool_server [--tools N] [--start-delay-ms MS] [--protocol-version V]
// The start delay passes before the first line is read, so a client's handshake waits for it.
// The server ends at the end of its input or when its output is closed.

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "tool_server.hpp"

namespace {

bool write_all(std::string_view data) {
  while (!data.empty()) {
    const auto n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_number(std::string_view text, std::size_t& out) {
  const auto* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, out);
  return error == std::errc{} && at == end;
}

int usage(const char* problem) {
  std::fprintf(stderr, "zelvo_bench_tool_server: %s\n"
                       "usage: zelvo_bench_tool_server [--tools N] [--start-delay-ms MS] [--protocol-version V]\n",
               problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zelvo_bench::ToolServerOptions options;
  std::size_t delay_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage("a flag without its value");
    const std::string_view value = argv[++i];
    if (flag == "--tools") {
      if (!read_number(value, options.tool_count)) return usage("--tools takes a count");
    } else if (flag == "--start-delay-ms") {
      if (!read_number(value, delay_ms)) return usage("--start-delay-ms takes milliseconds");
    } else if (flag == "--protocol-version") {
      options.protocol_version = std::string(value);
    } else {
      return usage("unknown flag");
    }
  }
  std::signal(SIGPIPE, SIG_IGN);  // a closed output ends the loop through write's error instead
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));

  const zelvo_bench::ToolServer server(std::move(options));
  std::string pending;
  std::size_t scanned = 0;  // bytes of `pending` known to hold no newline
  char buffer[64 * 1024];
  while (true) {
    const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto end = pending.find('\n', scanned); end != std::string::npos; end = pending.find('\n', start)) {
      std::string_view line(pending.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) {
        const auto reply = server.answer(line, std::chrono::steady_clock::now());
        if (!reply.empty() && !write_all(reply)) return 0;
      }
      start = end + 1;
    }
    pending.erase(0, start);
    scanned = pending.size();
  }
  return 0;
}
