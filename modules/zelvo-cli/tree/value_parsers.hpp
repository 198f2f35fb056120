#pragma once

// The value parsers of the zelvo command line that yield the program's own types: the enumerated
// word sets (serve platform, completion shell, terminal shell), the built-in tool server names of
// `zelvo mcp`, KEY=VALUE parameters and streamable HTTP extension arguments.
//
// Each parser is an args::ValueParser whose typed values are the types below; the matches are
// read with the same type (for example `matches.get_one<TermShell>("shell")`).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zelvo-cli/args/command.hpp"
#include "zelvo-cli/args/completion.hpp"

namespace zelvo_cli {

// `zelvo serve --platform`.
enum class ServePlatform { Cli, Desktop };

// `zelvo completion <SHELL>`, in listing order.
enum class CompletionShell { Bash, Elvish, Fish, Powershell, Nu, Zsh };

// `zelvo term init <SHELL>`, in listing order (no elvish).
enum class TermShell { Bash, Zsh, Fish, Nu, Powershell };

// The tool servers bundled with the program, selected by `zelvo mcp <SERVER>`.
enum class BuiltinServer { Autovisualiser, Computercontroller, Memory, Tutorial };

// One `--params` value: the text before the first '=' and the text after it.
struct KeyValue {
  std::string key;
  std::string value;

  bool operator==(const KeyValue&) const = default;
};

// One `--with-streamable-http-extension` value.
inline constexpr std::uint64_t kDefaultStreamableHttpTimeout = 300;

struct StreamableHttpExtension {
  std::string url;
  std::uint64_t timeout = kDefaultStreamableHttpTimeout;

  bool operator==(const StreamableHttpExtension&) const = default;
};

// The word sets, names in listing order with their hidden aliases.
// cli, desktop
args::ValueSet serve_platform_values();
// bash, elvish, fish, powershell [pwsh], nu [nushell], zsh
args::ValueSet completion_shell_values();
// bash, zsh, fish, nu [nushell], powershell [pwsh]
args::ValueSet term_shell_values();

// The name and hidden aliases of one member.
args::PossibleValue platform_value(ServePlatform platform);
args::PossibleValue completion_shell_value(CompletionShell shell);
args::PossibleValue term_shell_value(TermShell shell);

// The name of a built-in server as `zelvo mcp` accepts it ("computercontroller", ...).
std::string_view builtin_server_name(BuiltinServer server);

// The plain readers behind the parsers.
//
// The word lower-cased with every blank removed, compared with the four server names; any other
// word fails with "Invalid command: " and the word as typed.
std::expected<BuiltinServer, std::string> read_builtin_server(std::string_view word);
// Split at the first '='; either side may be empty. Without '=' it fails with
// "invalid KEY=VALUE: " and the text.
std::expected<KeyValue, std::string> read_key_value(std::string_view text);
// The first white-space separated word is the URL; a later word "timeout=N" (decimal digits, an
// optional leading '+') sets the time-out, the last valid one winning. Never fails.
StreamableHttpExtension read_streamable_http_extension(std::string_view text);

// The parsers, each yielding the type its name says.
args::ValueParser parse_platform();                    // ServePlatform
args::ValueParser parse_completion_shell();            // CompletionShell
args::ValueParser parse_term_shell();                  // TermShell
args::ValueParser parse_builtin_server_name();         // BuiltinServer
args::ValueParser parse_key_value();                   // KeyValue
args::ValueParser parse_streamable_http_extension();   // StreamableHttpExtension

// The completion generator that writes the script of a shell (nu: the Nushell module).
args::CompletionShell completion_generator_shell(CompletionShell shell);

}  // namespace zelvo_cli
