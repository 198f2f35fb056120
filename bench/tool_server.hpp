#pragma once

// The answering side of the benchmarks' own MCP stdio server: one JSON-RPC message (or batch)
// per line in, its reply line out. It answers initialize, ping, tools/list with a fixed number of
// tools and tools/call of the one trivial tool "echo", each at once. Nothing is kept between
// messages: every reply is built from the message and the server's options alone.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvo_bench {

// The `_meta` key of a tools/call result that holds the server's own handling time of that call,
// in nanoseconds: from the moment its line is taken up to the moment the reply is built.
inline constexpr std::string_view kHandlingNanosKey = "zelvo/handling_ns";
// The one tool whose calls are answered.
inline constexpr std::string_view kEchoTool = "echo";

struct ToolServerOptions {
  // Tools listed: "echo" first, then "tool_1", "tool_2", ...
  std::size_t tool_count = 1;
  // Answered to initialize whatever the client offers.
  std::string protocol_version = "2025-11-25";
};

class ToolServer {
 public:
  explicit ToolServer(ToolServerOptions options);

  // The reply to one line, ending in a newline; empty when the line calls for none
  // (notifications, responses). `received` is when the server took the line up.
  std::string answer(std::string_view line, std::chrono::steady_clock::time_point received) const;

  const ToolServerOptions& options() const { return options_; }

 private:
  ToolServerOptions options_;
  nlohmann::ordered_json tools_;  // the tools/list page, made once from the options
};

}  // namespace zelvo_bench
