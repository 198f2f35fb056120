#include "zelvo-cli/commands/term_script.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>

namespace zelvo_cli {

namespace {

// ---- Quoting ------------------------------------------------------------------------------------
// Each function gives the text that stands for a value at one kind of place in a script. Values
// made only of characters that no shell treats specially come back unchanged, so an ordinary path
// and a store-made session id give exactly the fixed texts.

// Letters, digits, "/._-+,:@" and every non-ASCII byte: never special in a command word of any of
// the five shells, wherever they stand.
bool is_plain_word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '/':
    case '.':
    case '_':
    case '-':
    case '+':
    case ',':
    case ':':
    case '@':
      return true;
    default:
      return false;
  }
}

bool is_plain_word(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value)
    if (!is_plain_word_char(c)) return false;
  return true;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found = text.find(from); found != std::string_view::npos; found = text.find(from, at)) {
    out.append(text.substr(at, found - at)).append(to);
    at = found + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// bash and zsh: inside '...', where nothing but the closing quote is special.
std::string posix_in_single_quotes(std::string_view value) { return replace_all(value, "'", "'\\''"); }

// bash and zsh: one word on its own.
std::string posix_word(std::string_view value) {
  if (is_plain_word(value)) return std::string(value);
  return "'" + posix_in_single_quotes(value) + "'";
}

// bash and zsh: inside "...". A value with a character that is special there (history expansion
// of `!` included, which no backslash undoes) leaves the double quotes for a single-quoted run.
std::string posix_in_double_quotes(std::string_view value) {
  if (value.find_first_of("\\\"$`!") == std::string_view::npos) return std::string(value);
  return "\"'" + posix_in_single_quotes(value) + "'\"";
}

// bash and zsh: a word inside the single-quoted body of an alias, which the shell reads again
// as a command line whenever the alias is used.
std::string posix_alias_word(std::string_view value) { return posix_in_single_quotes(posix_word(value)); }

// fish: inside "...", where only `\`, `"` and `$` are special.
std::string fish_in_double_quotes(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '$') out += '\\';
    out += c;
  }
  return out;
}

// fish: one word on its own; single-quoted text knows the escapes \' and \\.
std::string fish_word(std::string_view value) {
  if (is_plain_word(value)) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// nu: inside "...", a string with backslash escapes.
std::string nu_in_double_quotes(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// PowerShell reads the typographic quotes as quotes too.
constexpr std::array<std::string_view, 3> kPowershellDoubleQuotes{"\u201C", "\u201D", "\u201E"};
constexpr std::array<std::string_view, 4> kPowershellSingleQuotes{"\u2018", "\u2019", "\u201A", "\u201B"};

// PowerShell: inside "...", where the backtick escapes `$`, the backtick itself and the quotes.
std::string powershell_in_double_quotes(std::string_view value) {
  std::string out = replace_all(value, "`", "``");
  out = replace_all(out, "$", "`$");
  out = replace_all(out, "\"", "`\"");
  for (auto quote : kPowershellDoubleQuotes) out = replace_all(out, quote, "`" + std::string(quote));
  return out;
}

// PowerShell: inside '...', where a quote is written twice.
std::string powershell_in_single_quotes(std::string_view value) {
  std::string out = replace_all(value, "'", "''");
  for (auto quote : kPowershellSingleQuotes) out = replace_all(out, quote, std::string(quote) + std::string(quote));
  return out;
}

using Quote = std::string (*)(std::string_view);

// ---- The pieces of each shell -----------------------------------------------------------------

struct ShellScript {
  std::string_view template_text;
  std::string_view history_hook;
  std::string_view command_not_found_handler;  // empty: the shell gets none
  Quote session_id;                            // {session_id} in the template
  Quote template_bin;                          // {zelvo_bin} in the template
  Quote piece_bin;                             // {zelvo_bin} in the hook and the handler
};

constexpr std::string_view kPosixTemplate =
    "export AGENT_SESSION_ID=\"{session_id}\"\nalias @zelvo='{zelvo_bin} term run'\nalias @z='{zelvo_bin} term "
    "run'{history_hook}{command_not_found_handler}";

constexpr std::string_view kBashHistoryHook =
    "\nzelvo_preexec() {\n    [[ \"$1\" =~ ^zelvo\\ term ]] && return\n    [[ \"$1\" =~ ^(@zelvo|@z)($|[[:space:]]) "
    "]] && return\n    ('{zelvo_bin}' term log \"$1\" &) 2>/dev/null\n}\n\nif [[ -z \"$zelvo_preexec_installed\" ]]; "
    "then\n    zelvo_preexec_installed=1\n    trap 'zelvo_preexec \"$BASH_COMMAND\"' DEBUG\nfi";

constexpr std::string_view kBashCommandNotFound =
    "\n\ncommand_not_found_handle() {\n    echo \"🐙 Command '$1' not found. Asking Pelloran...\"\n    '{zelvo_bin}' "
    "term run \"$@\"\n    return 0\n}";

constexpr std::string_view kZshHistoryHook =
    "\nzelvo_preexec() {\n    [[ \"$1\" =~ ^zelvo\\ term ]] && return\n    [[ \"$1\" =~ ^(@zelvo|@z)($|[[:space:]]) "
    "]] && return\n    ('{zelvo_bin}' term log \"$1\" &) 2>/dev/null\n}\n\nautoload -Uz add-zsh-hook\nadd-zsh-hook "
    "preexec zelvo_preexec";

constexpr std::string_view kZshCommandNotFound =
    "\n\ncommand_not_found_handler() {\n    echo \"🐙 Command '$1' not found. Asking Pelloran...\"\n    '{zelvo_bin}' "
    "term run \"$@\"\n    return 0\n}";

constexpr std::string_view kFishTemplate =
    "set -gx AGENT_SESSION_ID \"{session_id}\"\nfunction @zelvo; {zelvo_bin} term run $argv; end\nfunction @z; "
    "{zelvo_bin} term run $argv; end{history_hook}";

constexpr std::string_view kFishHistoryHook =
    "\nfunction zelvo_preexec --on-event fish_preexec\n    string match -q -r '^zelvo term' -- $argv[1]; and "
    "return\n    string match -q -r '^(@zelvo|@z)($|\\s)' -- $argv[1]; and return\n    {zelvo_bin} term log "
    "\"$argv[1]\" 2>/dev/null &\nend";

constexpr std::string_view kNuTemplate =
    "$env.AGENT_SESSION_ID = \"{session_id}\"\ndef --wrapped @zelvo [...args] { run-external \"{zelvo_bin}\" "
    "\"term\" \"run\" ...$args }\ndef --wrapped @z [...args] { run-external \"{zelvo_bin}\" \"term\" \"run\" ...$args "
    "}{history_hook}\n{command_not_found_handler}";

constexpr std::string_view kNuHistoryHook =
    "\nif (($env | get -o ZELVO_NU_PREEXEC_INSTALLED | default false) != true) {\n    "
    "$env.ZELVO_NU_PREEXEC_INSTALLED = true\n    $env.config.hooks.pre_execution = (\n        "
    "$env.config.hooks.pre_execution\n        | append {||\n            let line = (commandline | str trim)\n       "
    "     if ($line | is-empty) {\n                return\n            }\n            if ($line =~ '^zelvo "
    "term(\\s|$)') {\n                return\n            }\n            if ($line =~ '^(@zelvo|@z)(\\s|$)') {\n    "
    "            return\n            }\n            job spawn { run-external \"{zelvo_bin}\" \"term\" \"log\" $line | "
    "complete | ignore } | ignore\n        }\n    )\n}";

constexpr std::string_view kNuCommandNotFound =
    "\n$env.config.hooks.command_not_found = {|command_name|\n    let prompt = (try { commandline | str trim } catch "
    "{ $command_name })\n    print $\"🐙 Command '($command_name)' not found. Asking Pelloran...\"\n    run-external "
    "\"{zelvo_bin}\" \"term\" \"run\" $prompt | complete | ignore\n    null\n}";

constexpr std::string_view kPowershellTemplate =
    "$env:AGENT_SESSION_ID = \"{session_id}\"\nfunction @zelvo { & '{zelvo_bin}' term run @args }\nfunction @z { & "
    "'{zelvo_bin}' term run @args }{history_hook}";

constexpr std::string_view kPowershellHistoryHook =
    "\nSet-PSReadLineKeyHandler -Chord Enter -ScriptBlock {\n    $line = $null\n    "
    "[Microsoft.PowerShell.PSConsoleReadLine]::GetBufferState([ref]$line, [ref]$null)\n    if ($line -notmatch "
    "'^zelvo term' -and $line -notmatch '^(@zelvo|@z)($|\\s)') {\n        Start-Job -ScriptBlock { & '{zelvo_bin}' "
    "term log $using:line } | Out-Null\n    }\n    [Microsoft.PowerShell.PSConsoleReadLine]::AcceptLine()\n}";

// In TermShell order.
const std::array<ShellScript, 5> kShellScripts{{
    {kPosixTemplate, kBashHistoryHook, kBashCommandNotFound, posix_in_double_quotes, posix_alias_word,
     posix_in_single_quotes},
    {kPosixTemplate, kZshHistoryHook, kZshCommandNotFound, posix_in_double_quotes, posix_alias_word,
     posix_in_single_quotes},
    {kFishTemplate, kFishHistoryHook, {}, fish_in_double_quotes, fish_word, fish_word},
    {kNuTemplate, kNuHistoryHook, kNuCommandNotFound, nu_in_double_quotes, nu_in_double_quotes, nu_in_double_quotes},
    {kPowershellTemplate,
     kPowershellHistoryHook,
     {},
     powershell_in_double_quotes,
     powershell_in_single_quotes,
     powershell_in_single_quotes},
}};

using Substitution = std::pair<std::string_view, std::string_view>;

// Every occurrence of each placeholder replaced by its text in one pass over `text`, so that
// nothing inserted is looked at again.
std::string fill(std::string_view text, std::initializer_list<Substitution> substitutions) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    bool replaced = false;
    if (text[at] == '{') {
      for (const auto& [placeholder, value] : substitutions) {
        if (text.substr(at).starts_with(placeholder)) {
          out.append(value);
          at += placeholder.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[at++];
  }
  return out;
}

}  // namespace

std::string render_term_init_script(TermShell shell, std::string_view session_id, std::string_view program_path,
                                    bool with_command_not_found, bool with_history) {
  const ShellScript& script = kShellScripts.at(static_cast<std::size_t>(shell));
  const std::string piece_bin = script.piece_bin(program_path);
  const std::string history = with_history ? fill(script.history_hook, {{"{zelvo_bin}", piece_bin}}) : std::string();
  const std::string handler = with_command_not_found && !script.command_not_found_handler.empty()
                                  ? fill(script.command_not_found_handler, {{"{zelvo_bin}", piece_bin}})
                                  : std::string();
  const std::string quoted_id = script.session_id(session_id);
  const std::string template_bin = script.template_bin(program_path);
  return fill(script.template_text, {{"{history_hook}", history},
                                     {"{command_not_found_handler}", handler},
                                     {"{session_id}", quoted_id},
                                     {"{zelvo_bin}", template_bin}});
}

}  // namespace zelvo_cli
