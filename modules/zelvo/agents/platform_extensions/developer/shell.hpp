#pragma once

// The developer extension's shell tool: runs one command line in the user's shell, in a process
// group of its own, under a time limit and the call's cancellation, streams its output live and
// answers with the output (long texts cut to their tail and saved whole to files), how the
// command ended, and a ShellOutput record as structured content.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-mcp/extension_client.hpp"
#include "zelvo-provider-types/mcp_types.hpp"
#include "zelvo/agents/platform_extensions/developer/shell_output.hpp"

namespace zelvo::developer {

struct ShellParams {
  std::string command;
  std::optional<std::uint64_t> timeout_secs;
};

struct ShellOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  bool output_truncated = false;
  std::optional<std::string> output_collection_error;
  bool operator==(const ShellOutput&) const = default;
};

// Keys in record order; exit_code and the collection error only when present, the two flags
// only when true.
nlohmann::ordered_json to_json(const ShellOutput& output);
// JSON Schema (2020-12) of ShellOutput: the tool's output schema.
nlohmann::ordered_json shell_output_schema();

// Shared by every run of one extension.
struct ShellToolState {
  // Makes the spill directory: the system's temporary directory / ".tmp" + 6 random letters and
  // digits.
  static std::expected<std::shared_ptr<ShellToolState>, std::error_code> create();
  ~ShellToolState();  // removes spill_dir and what it holds

  std::atomic<std::size_t> spill_counter{0};
  std::filesystem::path spill_dir;
};

// Seconds a command may run when the call names no limit: ZELVO_DEFAULT_EXTENSION_TIMEOUT, 300
// when it is unset or unreadable; 0 means none.
std::uint64_t default_shell_timeout_secs();

boost::asio::awaitable<zelvo_provider_types::mcp::CallToolResult> run_shell_tool(
    std::shared_ptr<ShellToolState> state, zelvo_common::CancellationToken cancel, ShellParams params,
    std::optional<std::filesystem::path> working_dir, std::optional<std::string> session_id,
    std::optional<zelvo_mcp::NotificationSender> live_output);

// One text item with the message, the error flag, and structured content {stdout "", stderr the
// message, exit_code as given}.
zelvo_provider_types::mcp::CallToolResult shell_error_result(std::string message,
                                                             std::optional<std::int32_t> exit_code);

// The tool's description for the listing, naming the shell that runs commands.
std::string shell_tool_description();

}  // namespace zelvo::developer
