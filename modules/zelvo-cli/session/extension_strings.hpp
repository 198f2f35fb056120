#pragma once

// Extensions written on the command line: a standard-input/output extension as one command text
// ("[name:]ENV1=val1 ENV2=val2 command args..."), a streamable HTTP extension as its address,
// and built-in extensions by name. These turn such texts into extension configurations; the
// chat's add-extension command and the MCP probe command parse extension strings the same way.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-cli/session/output/console.hpp"
#include "zelvo-cli/tree/value_parsers.hpp"
#include "zelvo/config/extension_config.hpp"

namespace zelvo_cli {

inline constexpr std::string_view kNoCommandProvided = "No command provided in extension string";
inline constexpr std::uint64_t kStdioExtensionTimeout = 300;

struct ExtensionNameSplit {
  std::optional<std::string> name;
  std::string rest;  // the text after the name's colon, or the whole text without a name
  bool operator==(const ExtensionNameSplit&) const = default;
};

// A leading "name:" is a name only when it has two or more characters (so a drive letter is
// not), all ASCII letters, digits, "-" or "_", and the text after the colon is neither blank
// nor begins with "//" (so a URL scheme is not). Never fails.
ExtensionNameSplit split_extension_name(std::string_view text);

// A stdio extension from one extension string: its leading words with "=" are environment
// assignments (a later one of the same variable wins; reserved variables are dropped), the next
// word is the command and the rest its arguments. Without a name the extension is named after
// the command's file name ("unnamed" when there is none). Fails with the word splitter's error or
// "No command provided in extension string".
std::expected<zelvo::config::ExtensionConfig, std::string> parse_extension_string(std::string_view text);

// A complete streamable HTTP extension for an address, named after its host, explicit port and
// path ("unnamed" when the text is no URL or nothing is left). The address is kept as given.
zelvo::config::ExtensionConfig streamable_http_extension_from_url(std::string_view url, std::uint64_t timeout);

// The name streamable_http_extension_from_url gives an address.
std::string streamable_http_extension_name(std::string_view url);

// One extension from the command line. `auto_named` is set for a stdio extension whose name was
// derived from its command rather than given.
struct CliExtensionItem {
  zelvo::config::ExtensionConfig config;
  std::string label;
  bool auto_named = false;
  bool operator==(const CliExtensionItem&) const = default;
};

// The text itself when it has at most five characters, else its first five and "…".
std::string short_label_text(std::string_view text);

// The extensions of a command's options, in the order: every --with-extension value, every
// --with-streamable-http-extension value, every --with-builtin name (values split at commas,
// pieces trimmed; a name the platform extension registry knows is a platform extension, any
// other a builtin one). A --with-extension value that does not parse is left out after a yellow
// warning line on the console's error stream. Never fails.
std::vector<CliExtensionItem> cli_extensions(const std::vector<std::string>& stdio,
                                             const std::vector<StreamableHttpExtension>& http,
                                             const std::vector<std::string>& builtins,
                                             const output::Console& console);

}  // namespace zelvo_cli
