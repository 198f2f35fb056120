/*
 * Turns extension texts from the command line into configurations. For a stdio text the name is
 * split off first, the rest is cut into words, and the words are read from left to right as
 * assignments, command and arguments; a URL gets a name built from its parts. cli_extensions runs
 * both paths plus the builtin names over a command's options and collects labelled items in option
 * order. Parsing reports errors as values, and only cli_extensions prints them.
 */
#include "zelvo-cli/session/extension_strings.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "zelvo-common/command_words.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-http/url.hpp"
#include "zelvo/config/platform_extensions.hpp"

namespace zelvo_cli {

namespace {

using zelvo::config::ExtensionConfig;

constexpr std::string_view kUnnamed = "unnamed";

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// True for exactly one ASCII letter and a colon, so "C:" is a drive while "C:x" is an ordinary
// piece.
bool is_drive(std::string_view piece) {
  const char c = piece.empty() ? '\0' : piece.front();
  return piece.size() == 2 && piece[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

// The last component of a command taken as a path, with either separator, since commands
// written for Windows use backslashes. None for a path that names no file (a root, a drive,
// "..").
std::optional<std::string_view> command_file_name(std::string_view command) {
  std::optional<std::string_view> last;
  bool first = true;
  std::size_t at = 0;
  // Runs up to and including the end position, so the piece after the last separator is seen too.
  // "C:\tools\srv.exe" gives the pieces "C:", "tools" and "srv.exe", and the last one wins.
  while (at <= command.size()) {
    const auto end = std::min(command.find_first_of("/\\", at), command.size());
    const auto piece = command.substr(at, end - at);
    // Empty and "." pieces are passed over, so "bin/srv/" still yields "srv". A drive is only
    // ignored as the first piece.
    if (!piece.empty() && piece != "." && !(first && is_drive(piece))) last = piece;
    first = false;
    at = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

}  // namespace

ExtensionNameSplit split_extension_name(std::string_view text) {
  const auto colon = text.find(':');
  if (colon != std::string_view::npos) {
    const auto name = text.substr(0, colon);
    const auto rest = text.substr(colon + 1);
    if (name.size() >= 2 && std::ranges::all_of(name, is_name_char) && !zelvo_common::trim_whitespace(rest).empty() &&
        !rest.starts_with("//")) {
      return ExtensionNameSplit{std::string(name), std::string(rest)};
    }
  }
  return ExtensionNameSplit{std::nullopt, std::string(text)};
}

std::expected<ExtensionConfig, std::string> parse_extension_string(std::string_view text) {
  auto split = split_extension_name(text);
  auto words = zelvo_common::split_command_line(split.rest);
  if (!words) return std::unexpected(std::move(words.error()));
  zelvo::config::TextMap envs;
  std::size_t next = 0;
  for (; next < words->size(); ++next) {
    const std::string& word = (*words)[next];
    // Only the first "=" separates, so "OPTS=a=b" sets OPTS to "a=b". The first word without "="
    // ends the assignments; later words with "=" are plain arguments.
    const auto equals = word.find('=');
    if (equals == std::string::npos) break;
    envs.insert_or_assign(word.substr(0, equals), word.substr(equals + 1));
  }
  // Reached for a text without words as well as for one made of assignments only. The check must
  // come before words[next] is used below.
  if (next == words->size()) return std::unexpected(std::string(kNoCommandProvided));

  ExtensionConfig::Stdio stdio;
  stdio.cmd = std::move((*words)[next]);
  for (std::size_t i = next + 1; i < words->size(); ++i) stdio.args.push_back(std::move((*words)[i]));
  if (split.name) {
    stdio.name = std::move(*split.name);
  } else {
    const auto file_name = command_file_name(stdio.cmd);
    // The file name is a view into stdio.cmd, so it is copied into the name. A command that is not
    // valid UTF-8 there falls back to the fixed name.
    stdio.name = file_name && zelvo_common::is_valid_utf8(*file_name) ? std::string(*file_name) : std::string(kUnnamed);
  }
  stdio.envs = zelvo::config::without_reserved_env_vars(std::move(envs));
  stdio.timeout = kStdioExtensionTimeout;
  return std::expected<ExtensionConfig, std::string>(std::in_place, std::move(stdio));
}

std::string streamable_http_extension_name(std::string_view url) {
  const auto parts = zelvo_http::url_parts(url);
  if (!parts) return std::string(kUnnamed);
  std::string text = parts->host.value_or("");
  if (parts->port) {
    text += '_';
    text += std::to_string(*parts->port);
  }
  std::string_view path = parts->path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (!path.empty()) {
    text += '_';
    text += path;
  }
  auto key = zelvo::config::name_to_key(text);
  return key.empty() ? std::string(kUnnamed) : key;
}

ExtensionConfig streamable_http_extension_from_url(std::string_view url, std::uint64_t timeout) {
  ExtensionConfig::StreamableHttp http;
  http.name = streamable_http_extension_name(url);
  http.uri = std::string(url);
  http.envs = zelvo::config::without_reserved_env_vars({});
  http.timeout = timeout;
  return ExtensionConfig(std::move(http));
}

std::string short_label_text(std::string_view text) {
  // Counts characters, not bytes, so the cut never lands inside a multi-byte character: "npx
  // server" becomes "npx s…".
  if (zelvo_common::char_count(text) <= 5) return std::string(text);
  std::string out(text.substr(0, zelvo_common::char_prefix_size(text, 5)));
  out += "\u2026";
  return out;
}

std::vector<CliExtensionItem> cli_extensions(const std::vector<std::string>& stdio,
                                             const std::vector<StreamableHttpExtension>& http,
                                             const std::vector<std::string>& builtins,
                                             const output::Console& console) {
  std::vector<CliExtensionItem> items;
  std::size_t n = 0;
  for (const auto& value : stdio) {
    // Counted before parsing, so a label's number is the value's position among those given: with
    // a bad second value of three, the labels say #1 and #3.
    ++n;
    auto config = parse_extension_string(value);
    if (!config) {
      output::print_warning_line(console,
                                 "Warning: Invalid --extension value '" + value + "' (" + config.error() + "); ignoring");
      continue;
    }
    // The parsed configuration no longer tells a given name from a derived one, so the text is
    // split once more.
    const bool auto_named = !split_extension_name(value).name.has_value();
    items.push_back(CliExtensionItem{std::move(*config), "stdio #" + std::to_string(n) + "(" + short_label_text(value) + ")",
                                     auto_named});
  }
  std::size_t m = 0;
  for (const auto& entry : http) {
    ++m;
    items.push_back(CliExtensionItem{streamable_http_extension_from_url(entry.url, entry.timeout),
                                     "http #" + std::to_string(m) + "(" + short_label_text(entry.url) + ")", false});
  }
  const auto& registry = zelvo::config::PlatformExtensionRegistry::global();
  for (const auto& value : builtins) {
    std::size_t at = 0;
    while (at <= value.size()) {
      const auto end = std::min(value.find(',', at), value.size());
      std::string name(zelvo_common::trim_whitespace(std::string_view(value).substr(at, end - at)));
      at = end + 1;
      // Copied first because name is moved into the configuration below.
      std::string label = name;
      // The lookup uses the key form, while the item keeps the name as it was typed.
      if (registry.contains(zelvo::config::name_to_key(name))) {
        items.push_back(CliExtensionItem{ExtensionConfig(ExtensionConfig::Platform{.name = std::move(name)}),
                                         std::move(label), false});
      } else {
        items.push_back(CliExtensionItem{ExtensionConfig(ExtensionConfig::Builtin{.name = std::move(name)}),
                                         std::move(label), false});
      }
    }
  }
  return items;
}

}  // namespace zelvo_cli
