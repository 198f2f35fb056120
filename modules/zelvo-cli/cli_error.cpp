/*
 * Builds command errors and renders them as text, keeping the outermost message apart from its
 * chain of causes.
 */
#include "zelvo-cli/cli_error.hpp"

#include <string>
#include <utility>

namespace zelvo_cli {

// Context "C" over message "A" with cause "B" gives message "C" and causes "A", "B". The result
// has no exit_status, so an error that carries one must be returned without passing through here.
CliError with_context(CliError error, std::string context) {
  std::vector<std::string> causes;
  causes.reserve(error.causes.size() + 1);
  causes.push_back(std::move(error.message));
  for (auto& cause : error.causes) causes.push_back(std::move(cause));
  return CliError(std::move(context), std::move(causes));
}

namespace {

// `text` with every line after the first indented by `indent`.
std::string indent_continuations(std::string_view text, std::string_view indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

}  // namespace

std::string error_report(const CliError& error) {
  std::string out = error.message;
  if (error.causes.empty()) return out;
  out += "\n\nCaused by:";
  if (error.causes.size() == 1) {
    out += "\n    " + indent_continuations(error.causes.front(), "    ");
    return out;
  }
  for (std::size_t i = 0; i < error.causes.size(); ++i) {
    std::string number = std::to_string(i);
    // "0" is padded to five characters, and with ": " the prefix is seven wide, which is why
    // continuation lines get seven spaces. The size test keeps the unsigned subtraction from
    // wrapping.
    out += "\n" + std::string(number.size() < 5 ? 5 - number.size() : 0, ' ') + number + ": " +
           indent_continuations(error.causes[i], "       ");
  }
  return out;
}

CliError process_exit(int status) {
  CliError error("the command ended the process with status " + std::to_string(status));
  error.exit_status = status;
  return error;
}

}  // namespace zelvo_cli
