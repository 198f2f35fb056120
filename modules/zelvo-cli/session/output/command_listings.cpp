/*
 * Builds the replies of the prompt and extension commands as strings and prints nothing itself.
 * Each text opens and closes with line breaks, and styling is left to the painter, so a disabled
 * painter gives the same wording without escape codes.
 */
#include "zelvo-cli/session/output/command_listings.hpp"

namespace zelvo_cli::output {

namespace {

constexpr Style kCyanBold{Color::Cyan, true, false};

// "a,b" gives "builtins" and "a" gives "builtin"; the names are not split or counted, so "a," is
// plural too.
std::string builtin_word(std::string_view names) {
  return names.find(',') != std::string_view::npos ? "builtins" : "builtin";
}

}  // namespace

// Order is kept as given. An empty listing gives just two line breaks.
std::string prompts_text(const PromptListing& prompts, const Painter& paint) {
  std::string out = "\n";
  for (const auto& [extension, names] : prompts) {
    out += " " + paint(extension, kCyan) + "\n";
    for (const auto& name : names) out += "  - " + paint(name, kCyan) + "\n";
  }
  out += "\n";
  return out;
}

std::string prompt_info_text(const PromptInfo& info, const Painter& paint) {
  std::string out = "\n";
  if (info.extension) out += " " + paint("Extension", kCyan) + ": " + *info.extension + "\n";
  out += " Prompt: " + paint(info.name, kCyanBold) + "\n";
  if (info.description) out += "\n " + *info.description + "\n";
  // A list that is present but empty still prints the heading; an absent one prints nothing.
  if (info.arguments) {
    out += "\n Arguments:\n";
    for (const auto& argument : *info.arguments) {
      // An argument that does not say whether it is required counts as optional.
      const std::string label =
          argument.required.value_or(false) ? paint("(required)", kBold) : paint("(optional)", kDim);
      out += "  " + paint(argument.name, kCyan) + " " + label + " " + argument.description.value_or("") + "\n";
    }
  }
  out += "\n";
  return out;
}

std::string extension_success_text(std::string_view extension, const Painter& paint) {
  return "\n  " + paint("added", kGreen) + " extension `" + paint(extension, kCyan) + "`\n\n";
}

std::string extension_error_text(std::string_view extension, std::string_view error, const Painter& paint) {
  return "\n  " + paint("failed", kRed) + " to add extension " + paint(extension, kRed) + "\n\n" + paint(error, kDim) +
         "\n\n";
}

std::string builtin_success_text(std::string_view names, const Painter& paint) {
  return "\n  " + paint("added", kGreen) + " " + builtin_word(names) + ": " + paint(names, kCyan) + "\n\n";
}

std::string builtin_error_text(std::string_view names, std::string_view error, const Painter& paint) {
  return "\n  " + paint("failed", kRed) + " to add " + builtin_word(names) + ": " + paint(names, kRed) + "\n\n" +
         paint(error, kDim) + "\n\n";
}

}  // namespace zelvo_cli::output
