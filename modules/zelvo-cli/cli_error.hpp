#pragma once

// The errors command bodies return: a message with the chain of causes under it, outermost first,
// as each layer adds its context ("Failed to write to output file: ..." over the file error).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo_cli {

struct CliError {
  std::string message;
  std::vector<std::string> causes;  // the cause right under `message` first
  // Set when the command has already printed its failure and the process ends with this status
  // at once: no "Error: " report, no telemetry flush.
  std::optional<int> exit_status;

  explicit CliError(std::string text, std::vector<std::string> chain = {})
      : message(std::move(text)), causes(std::move(chain)) {}
  bool operator==(const CliError&) const = default;
};

// The failure of a command that printed its own message and ends the process with `status`.
CliError process_exit(int status = 1);

using CliResult = std::expected<void, CliError>;

// `context` over `error`: the error's message becomes the first cause.
CliError with_context(CliError error, std::string context);

// How the program prints an error after "Error: ": the message; with causes, a blank line,
// "Caused by:" and the causes, a single one indented by four spaces, several numbered from 0 in a
// field of five characters with ": " after the number. A cause's further lines are indented to
// line up with its first.
std::string error_report(const CliError& error);

}  // namespace zelvo_cli
