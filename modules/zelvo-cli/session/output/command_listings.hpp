#pragma once

// The short reports of a few slash commands: the prompts the running extensions offer, the
// details of one prompt, and the outcome of adding an extension or built-in extensions. Each
// gives the exact text to print, styled by the painter.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo-cli/session/output/console.hpp"
#include "zelvo-mcp/protocol_records.hpp"

namespace zelvo_cli::output {

// Extension names with their prompts' names, in the order they are shown.
using PromptListing = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct PromptInfo {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::vector<zelvo_mcp::PromptArgument>> arguments;
  // The extension that offers the prompt.
  std::optional<std::string> extension;
};

std::string prompts_text(const PromptListing& prompts, const Painter& paint);
std::string prompt_info_text(const PromptInfo& info, const Painter& paint);
std::string extension_success_text(std::string_view extension, const Painter& paint);
std::string extension_error_text(std::string_view extension, std::string_view error, const Painter& paint);
// `names`: the built-in names as the user typed them; a comma among them makes the word plural.
std::string builtin_success_text(std::string_view names, const Painter& paint);
std::string builtin_error_text(std::string_view names, std::string_view error, const Painter& paint);

}  // namespace zelvo_cli::output
