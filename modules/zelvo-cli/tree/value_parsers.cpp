/*
 * Turns command-line words into typed values held in std::any. The enumerated sets go through one
 * template that casts a word's position in its set to the enum, while server names, key-value
 * pairs and extension arguments have plain readers that thin parser wrappers call. Reader errors
 * pass through the wrappers as text. The functions share no mutable state, but the order of each
 * name list must match its enum, because positions and enumerators are cast into each other in
 * both directions.
 */
#include "zelvo-cli/tree/value_parsers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

namespace zelvo_cli {

namespace {

// The index handed to the callback is cast straight to Enum, so the set must list its values in
// enumerator order; a reordered set would still compile but yield the wrong member.
template <class Enum> args::ValueParser set_parser(std::string type_name, args::ValueSet set) {
  return args::ValueParser::of_set(std::move(type_name), std::move(set), [](std::size_t index) {
    return std::any(static_cast<Enum>(index));
  });
}

// The length of the white-space character at the start of `text` (0 when there is none). Covers
// the code points that Unicode marks White_Space; bytes that are not valid UTF-8 are no space.
std::size_t space_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Byte 0 is read without a size check, so the text must not be empty; split_words ensures this
  // by calling only while i is below the size.
  const unsigned char first = byte(0);
  if (first == ' ' || (first >= 0x09 && first <= 0x0d)) return 1;
  if (first == 0xc2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
  if (text.size() < 3) return 0;
  const unsigned char second = byte(1);
  const unsigned char third = byte(2);
  if (first == 0xe1 && second == 0x9a && third == 0x80) return 3;  // U+1680
  if (first == 0xe2 && second == 0x80) {
    if (third <= 0x8a) return 3;                                     // U+2000..U+200A
    if (third == 0xa8 || third == 0xa9 || third == 0xaf) return 3;  // U+2028, U+2029, U+202F
  }
  if (first == 0xe2 && second == 0x81 && third == 0x9f) return 3;  // U+205F
  if (first == 0xe3 && second == 0x80 && third == 0x80) return 3;  // U+3000
  return 0;
}

// The words are views into `text` and stay valid only as long as its storage does. Runs of white
// space yield no empty words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::optional<std::size_t> start;
  while (i < text.size()) {
    const std::size_t space = space_length(text.substr(i));
    if (space > 0) {
      if (start) words.push_back(text.substr(*start, i - *start));
      start.reset();
      i += space;
    } else {
      if (!start) start = i;
      // Stepping a single byte inside a multi-byte character is harmless: UTF-8 continuation bytes
      // lie in 0x80 to 0xbf, and space_length accepts none of them as a first byte.
      ++i;
    }
  }
  // A word that runs to the end of the text has no space after it to close it, so it is added
  // here.
  if (start) words.push_back(text.substr(*start));
  return words;
}

std::optional<std::uint64_t> read_timeout(std::string_view digits) {
  // std::from_chars does not accept a leading plus, so one is dropped first. "+30" gives 30, while
  // "++30" fails the digit check below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The digits are already checked, so this catches values beyond 64 bits: 18446744073709551615 is
  // read, one more gives nullopt.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Indexed by BuiltinServer, so the order must follow the enum. Entries must be lower case without
// blanks, since read_builtin_server folds its input before comparing.
constexpr std::array<std::string_view, 4> kServerNames{"autovisualiser", "computercontroller",
                                                       "memory", "tutorial"};

}  // namespace

args::ValueSet serve_platform_values() { return args::ValueSet().value("cli").value("desktop"); }

args::ValueSet completion_shell_values() {
  return args::ValueSet()
      .value("bash")
      .value("elvish")
      .value("fish")
      .value("powershell", {"pwsh"})
      .value("nu", {"nushell"})
      .value("zsh");
}

// The order differs from completion_shell_values: position 1 is zsh here but elvish there, so the
// two sets cannot stand in for each other.
args::ValueSet term_shell_values() {
  return args::ValueSet()
      .value("bash")
      .value("zsh")
      .value("fish")
      .value("nu", {"nushell"})
      .value("powershell", {"pwsh"});
}

// Casts the enumerator back to its position, the reverse of what set_parser does, and so relies on
// the same order.
args::PossibleValue platform_value(ServePlatform platform) {
  return serve_platform_values().values().at(static_cast<std::size_t>(platform));
}

args::PossibleValue completion_shell_value(CompletionShell shell) {
  return completion_shell_values().values().at(static_cast<std::size_t>(shell));
}

args::PossibleValue term_shell_value(TermShell shell) {
  return term_shell_values().values().at(static_cast<std::size_t>(shell));
}

std::string_view builtin_server_name(BuiltinServer server) {
  return kServerNames.at(static_cast<std::size_t>(server));
}

std::expected<BuiltinServer, std::string> read_builtin_server(std::string_view word) {
  std::string folded;
  for (char c : word) {
    // Only the space character is dropped; a tab stays in the word and makes the match fail.
    // "Computer Controller" folds to "computercontroller", which is index 1.
    if (c == ' ') continue;
    folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (std::size_t i = 0; i < kServerNames.size(); ++i) {
    if (folded == kServerNames[i]) return static_cast<BuiltinServer>(i);
  }
  return std::unexpected("Invalid command: " + std::string(word));
}

std::expected<KeyValue, std::string> read_key_value(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected("invalid KEY=VALUE: " + std::string(text));
  }
  // Later '=' signs stay in the value: "a=b=c" gives key "a" and value "b=c".
  return KeyValue{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

StreamableHttpExtension read_streamable_http_extension(std::string_view text) {
  StreamableHttpExtension out;
  const auto words = split_words(text);
  // Blank input returns the defaults, an empty URL and a time-out of 300, instead of an error.
  if (words.empty()) return out;
  out.url = std::string(words.front());
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos || word.substr(0, eq) != "timeout") continue;
    const std::string_view number = word.substr(eq + 1);
    if (number.empty()) continue;
    // An unreadable number leaves the earlier value in place, so after the URL "timeout=5
    // timeout=x" keeps 5, and a further "timeout=+9" makes it 9.
    if (auto value = read_timeout(number)) out.timeout = *value;
  }
  return out;
}

args::ValueParser parse_platform() {
  return set_parser<ServePlatform>("ServePlatform", serve_platform_values());
}

args::ValueParser parse_completion_shell() {
  return set_parser<CompletionShell>("CompletionShell", completion_shell_values());
}

args::ValueParser parse_term_shell() {
  return set_parser<TermShell>("TermShell", term_shell_values());
}

args::ValueParser parse_builtin_server_name() {
  args::ValueParser parser;
  parser.type_name = "BuiltinServer";
  parser.parse = [](std::string_view word) -> std::expected<std::any, std::string> {
    auto server = read_builtin_server(word);
    if (!server) return std::unexpected(std::move(server.error()));
    // std::any remembers the exact type stored, so the enum itself goes in, not its index or name.
    return std::any(*server);
  };
  return parser;
}

args::ValueParser parse_key_value() {
  args::ValueParser parser;
  parser.type_name = "KeyValue";
  parser.parse = [](std::string_view text) -> std::expected<std::any, std::string> {
    auto pair = read_key_value(text);
    if (!pair) return std::unexpected(std::move(pair.error()));
    return std::any(std::move(*pair));
  };
  return parser;
}

args::ValueParser parse_streamable_http_extension() {
  args::ValueParser parser;
  parser.type_name = "StreamableHttpExtension";
  parser.parse = [](std::string_view text) -> std::expected<std::any, std::string> {
    return std::any(read_streamable_http_extension(text));
  };
  return parser;
}

// The two enums are mapped by name, not cast, so their orders may differ. With no default label,
// compilers can warn when a new enumerator lacks a case.
args::CompletionShell completion_generator_shell(CompletionShell shell) {
  switch (shell) {
    case CompletionShell::Bash: return args::CompletionShell::Bash;
    case CompletionShell::Elvish: return args::CompletionShell::Elvish;
    case CompletionShell::Fish: return args::CompletionShell::Fish;
    case CompletionShell::Powershell: return args::CompletionShell::Powershell;
    case CompletionShell::Nu: return args::CompletionShell::Nushell;
    case CompletionShell::Zsh: return args::CompletionShell::Zsh;
  }
  return args::CompletionShell::Bash;
}

}  // namespace zelvo_cli
