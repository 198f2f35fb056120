/*
 * Recovers tool calls from reply text and maps each written name onto a tool in the list it is
 * given. toolshim_parse_tool_calls cuts the text at the marker tokens and hands finished calls to
 * read_marker_call, while toolshim_parse_json_calls tries each outermost balanced object. Both
 * read JSON with toolshim_parse_lenient_json and names with toolshim_resolve_tool_name. On the
 * marker path a request for an absent code tool goes to toolshim_code_call_to_shell, which parses
 * the code with tree-sitter; if no call comes back, missing_code_tool is set. State lives in
 * locals and the returned result.
 */
#include "zelvo-provider-types/toolshim_readers.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "zelvo-common/text.hpp"

extern "C" const TSLanguage* tree_sitter_typescript();

namespace zelvo_provider_types {
namespace {

using mcp::Json;
using Tools = std::vector<mcp::Tool>;
using zelvo_common::trim_whitespace;

constexpr std::string_view kFunctionsPrefix = "functions.";

// Compares exactly, so the word must already be in the form toolshim_canonical_tool_word gives.
bool is_code_tool_word(std::string_view word) { return word == "execute_code" || word == "execute"; }

// Without the character the whole text comes back, so names that lack a ':' pass through the
// cutting steps unchanged; after_last does the same for '.'.
std::string_view before_first(std::string_view text, char c) {
  const auto at = text.find(c);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

std::string_view after_last(std::string_view text, char c) {
  const auto at = text.rfind(c);
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

std::string_view drop_functions_prefix(std::string_view text) {
  return text.starts_with(kFunctionsPrefix) ? text.substr(kFunctionsPrefix.size()) : text;
}

// End (one past) of the string whose opening quote is at `open`, or npos.
std::size_t string_end(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    // Skipping the character after a backslash keeps an escaped quote from closing the string. A
    // backslash at the very end moves i past the text, which ends the loop with npos.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// End (one past) of the bracketed value opening at `open`, counting only `opens`/`closes`
// outside JSON strings; npos when the text ends first.
std::size_t balanced_end(std::string_view text, std::size_t open, std::string_view opens, std::string_view closes) {
  // The character at `open` must be one of `opens`: a closer met at depth 0 would wrap the
  // unsigned count. Kinds are not paired, so "{]" counts as balanced and is left for the JSON
  // parser to reject.
  std::size_t depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // string_end gives the position after the closing quote; stepping back by one lets the
      // loop's own increment land there, so brackets inside strings are never counted.
      i = string_end(text, i);
      if (i == std::string_view::npos) return i;
      --i;
    } else if (opens.find(c) != std::string_view::npos) {
      ++depth;
    } else if (closes.find(c) != std::string_view::npos) {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

struct PrefixValue {
  Json value;
  // Offset one past the value, counted from the start of the text that was read; callers continue
  // from here.
  std::size_t end;
};

// One JSON value read from the start of the text; text may follow it.
std::optional<PrefixValue> read_json_prefix(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t end = std::string_view::npos;
  const char c = text[0];
  if (c == '{' || c == '[') {
    end = balanced_end(text, 0, "{[", "}]");
  } else if (c == '"') {
    end = string_end(text, 0);
  } else {
    // A bare scalar is taken as a run of letters, digits, signs and dots: "true, x" stops at the
    // comma with end 4. A plain word such as "hello" is collected too, and the parse below then
    // refuses it.
    end = 0;
    while (end < text.size()) {
      const char d = text[end];
      const bool part = (d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || d == '-' ||
                        d == '+' || d == '.';
      if (!part) break;
      ++end;
    }
    if (end == 0) return std::nullopt;
  }
  if (end == std::string_view::npos) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value instead of a throw.
  Json value = Json::parse(text.substr(0, end), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return PrefixValue{std::move(value), end};
}

mcp::CallToolRequestParams make_call(std::string name, Json arguments) {
  mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return call;
}

// Some object at any depth of the argument text, read strictly, names the missing code tool.
bool scan_asks_missing(std::string_view argument_text, const Tools& tools) {
  // Reads just the leading value, so {"name":"execute"} followed by stray text is still noticed
  // although the argument text as a whole does not parse.
  const auto value = read_json_prefix(argument_text);
  return value && toolshim_value_names_missing_code_tool(value->value, tools);
}

// Settles one finished marker call: it adds at most one call to `out`, or sets the flag, or does
// neither. The tests run from the written name to the argument value, and the first that applies
// decides.
void read_marker_call(std::string_view name, std::string_view argument_text, const Tools& tools,
                      MarkerToolCalls& out) {
  const auto resolved = toolshim_resolve_tool_name(name, tools);
  const bool name_asks_missing = toolshim_names_missing_code_tool(name, tools);
  const bool scanned_missing = scan_asks_missing(argument_text, tools);
  // Unreadable arguments never give a call, but the raw text is still searched, since it may ask
  // for the missing code tool.
  auto value = toolshim_parse_lenient_json(argument_text);
  if (!value) {
    if (name_asks_missing || scanned_missing || toolshim_text_names_missing_code_tool(argument_text, tools)) {
      out.missing_code_tool = true;
    }
    return;
  }
  auto add_or_flag = [&](std::optional<mcp::CallToolRequestParams> call) {
    if (call) {
      out.calls.push_back(std::move(*call));
    } else {
      out.missing_code_tool = true;
    }
  };
  // Tested before `resolved` because both can hold. With a tool "shell" and no "execute", the name
  // "shell:execute" resolves to "shell", yet its second part asks for the missing tool, so the
  // flag is set and no shell call is made.
  if (name_asks_missing) {
    add_or_flag(toolshim_code_call_to_shell(name, *value, tools));
    return;
  }
  if (resolved) {
    // Arguments that parse but are no object, such as an array or a number, drop the call without
    // setting the flag.
    if (value->is_object()) out.calls.push_back(make_call(*resolved, std::move(*value)));
    return;
  }
  // The marker's name led nowhere, so the value may be a whole call itself, as in
  // {"name":"execute_code","arguments":{"code":"..."}}. Its inner name and arguments then go
  // through the same conversion.
  if (value->is_object()) {
    const auto written = value->find("name");
    if (written != value->end() && written->is_string() &&
        toolshim_names_missing_code_tool(written->get_ref<const std::string&>(), tools)) {
      const auto arguments = value->find("arguments");
      if (arguments == value->end()) {
        out.missing_code_tool = true;
      } else {
        add_or_flag(toolshim_code_call_to_shell(written->get_ref<const std::string&>(), *arguments, tools));
      }
      return;
    }
  }
  // A code tool named deeper down, as in [{"name":"execute"}], is reported but not converted.
  if (toolshim_value_names_missing_code_tool(*value, tools) || scanned_missing) out.missing_code_tool = true;
}

// Tree-sitter objects come from a C API and must go back through its own delete functions, hence
// this deleter and TreeDeleter.
struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// The null test comes first so that the result of a field lookup that found nothing can be passed
// straight in.
bool node_is(TSNode node, std::string_view type) { return !ts_node_is_null(node) && ts_node_type(node) == type; }

std::optional<std::string_view> text_of(TSNode node, std::string_view source) {
  return toolshim_node_text(ts_node_start_byte(node), ts_node_end_byte(node), source);
}

TSNode field(TSNode node, std::string_view name) {
  return ts_node_child_by_field_name(node, name.data(), static_cast<std::uint32_t>(name.size()));
}

bool node_text_is(TSNode node, std::string_view type, std::string_view text, std::string_view source) {
  if (!node_is(node, type)) return false;
  const auto t = text_of(node, source);
  return t && *t == text;
}

// Accepts a callee written as the plain member access Developer.shell; the arguments are left to
// shell_command_of.
bool is_developer_shell_call(TSNode node, std::string_view source) {
  if (!node_is(node, "call_expression")) return false;
  const TSNode function = field(node, "function");
  if (!node_is(function, "member_expression")) return false;
  return node_text_is(field(function, "object"), "identifier", "Developer", source) &&
         node_text_is(field(function, "property"), "property_identifier", "shell", source);
}

// The code is the model's text. A call to the shell is a few lines; the parser runtime frees a tree
// nested some 65,000 levels deep twice, and its error recovery can take seconds on long broken code.
// So code that cannot name the call, or is too long or too deeply nested to be such a call, is not
// parsed, and a parse that still runs long is given up: the request then stays unconverted.
constexpr std::size_t kMaxCodeBytes = 16 * 1024;
constexpr std::size_t kMaxCodeNesting = 256;
constexpr std::chrono::microseconds kParseTimeLimit{250'000};

bool worth_parsing(std::string_view code) {
  // The size limit also keeps the later cast of the code length to 32 bits lossless.
  if (code.size() > kMaxCodeBytes || code.find("Developer") == std::string_view::npos) return false;
  // Brackets are counted wherever they stand (in strings and comments too): an over-count only
  // refuses code that is far from a plain call.
  std::size_t depth = 0;
  for (const char c : code) {
    if (c == '(' || c == '[' || c == '{' || c == '<') {
      // 256 open brackets are accepted and the 257th refuses the code.
      if (++depth > kMaxCodeNesting) return false;
    } else if ((c == ')' || c == ']' || c == '}' || c == '>') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// The command of `Developer.shell({command: '...'})`, when the call has exactly that shape.
std::optional<std::string> shell_command_of(TSNode call, std::string_view source) {
  const TSNode arguments = field(call, "arguments");
  // Named children leave out brackets and commas, so this asks for a single argument, and the next
  // test for a single property. A second option beside the command therefore prevents conversion.
  if (ts_node_is_null(arguments) || ts_node_named_child_count(arguments) != 1) return std::nullopt;
  const TSNode object = ts_node_named_child(arguments, 0);
  if (!node_is(object, "object") || ts_node_named_child_count(object) != 1) return std::nullopt;
  const TSNode pair = ts_node_named_child(object, 0);
  if (!node_is(pair, "pair")) return std::nullopt;
  const TSNode key = field(pair, "key");
  // The key may be bare or quoted: {command: 'ls'} and {"command": 'ls'} both pass.
  bool key_is_command = node_text_is(key, "property_identifier", "command", source);
  if (!key_is_command && node_is(key, "string")) {
    const auto text = text_of(key, source);
    const auto unquoted = text ? toolshim_unquote_literal(*text) : std::nullopt;
    key_is_command = unquoted && *unquoted == "command";
  }
  if (!key_is_command) return std::nullopt;
  const TSNode value = field(pair, "value");
  // Only a plain string literal will do. A variable, a concatenation or a template literal has
  // another node type and gives nothing, as its value cannot be read off the source.
  if (!node_is(value, "string")) return std::nullopt;
  const auto text = text_of(value, source);
  return text ? toolshim_unquote_literal(*text) : std::nullopt;
}

}  // namespace

MarkerToolCalls toolshim_parse_tool_calls(std::string_view text, const Tools& tools) {
  MarkerToolCalls out;
  std::string_view remaining = text;
  for (;;) {
    const auto begin = remaining.find(kToolCallBegin);
    if (begin == std::string_view::npos) return out;
    const std::string_view rest = remaining.substr(begin + kToolCallBegin.size());
    const auto end = rest.find(kToolCallEnd);
    // With no end marker in the rest, no later call can be complete either, so this branch returns
    // after looking for the missing tool.
    if (end == std::string_view::npos) {
      // An unfinished call: nothing is read from it, but it may still ask for the missing tool.
      std::string_view name_part = rest;
      std::optional<std::string_view> argument_part;
      if (const auto arg = rest.find(kToolCallArgumentBegin); arg != std::string_view::npos) {
        name_part = rest.substr(0, arg);
        argument_part = rest.substr(arg + kToolCallArgumentBegin.size());
      } else if (const auto brace = rest.find('{'); brace != std::string_view::npos) {
        name_part = rest.substr(0, brace);
        argument_part = rest.substr(brace);
      }
      if ((argument_part && toolshim_text_names_missing_code_tool(*argument_part, tools)) ||
          toolshim_names_missing_code_tool(name_part, tools)) {
        out.missing_code_tool = true;
      }
      return out;
    }
    const std::string_view call_text = rest.substr(0, end);
    // Moving past the end marker before the call is read means each pass consumes text, whatever
    // becomes of the call.
    remaining = rest.substr(end + kToolCallEnd.size());
    // The argument marker wins over a brace. Without it, shell{"command":"ls"} splits into "shell"
    // and the object, the brace staying with the arguments.
    if (const auto arg = call_text.find(kToolCallArgumentBegin); arg != std::string_view::npos) {
      read_marker_call(trim_whitespace(call_text.substr(0, arg)),
                       trim_whitespace(call_text.substr(arg + kToolCallArgumentBegin.size())), tools, out);
    } else if (const auto brace = call_text.find('{'); brace != std::string_view::npos) {
      read_marker_call(trim_whitespace(call_text.substr(0, brace)), trim_whitespace(call_text.substr(brace)), tools,
                       out);
    } else if (toolshim_names_missing_code_tool(call_text, tools)) {
      out.missing_code_tool = true;
    }
  }
}

std::vector<mcp::CallToolRequestParams> toolshim_parse_json_calls(std::string_view text, const Tools& tools) {
  std::vector<mcp::CallToolRequestParams> calls;
  std::size_t from = 0;
  for (;;) {
    const auto open = text.find('{', from);
    if (open == std::string_view::npos) break;
    // Counting curly braces alone is enough to find the end, because the scan starts at a '{'.
    const auto end = balanced_end(text, open, "{", "}");
    if (end == std::string_view::npos) break;
    // Set before the checks, so a rejected object is passed over whole: a call nested inside
    // another object is not found.
    from = end;
    auto value = toolshim_parse_lenient_json(text.substr(open, end - open));
    if (!value || !value->is_object()) continue;
    const auto name = value->find("name");
    const auto arguments = value->find("arguments");
    // "arguments" must be a real object; one written as a string of JSON is skipped.
    if (name == value->end() || !name->is_string() || arguments == value->end() || !arguments->is_object()) continue;
    if (auto resolved = toolshim_resolve_tool_name(name->get_ref<const std::string&>(), tools)) {
      calls.push_back(make_call(std::move(*resolved), std::move(*arguments)));
    }
  }
  return calls;
}

// Tries ever shorter readings of the name. "functions.developer.shell:0" gives itself,
// "functions.developer.shell", "developer.shell", "developer__shell" and "shell".
std::optional<std::string> toolshim_resolve_tool_name(std::string_view name, const Tools& tools) {
  const std::string_view first = trim_whitespace(name);
  const std::string_view second = trim_whitespace(before_first(first, ':'));
  const std::string_view third = trim_whitespace(drop_functions_prefix(second));
  std::string fourth;
  for (const char c : third) {
    if (c == '.') {
      fourth += "__";
    } else {
      fourth += c;
    }
  }
  const std::string_view fifth = trim_whitespace(after_last(third, '.'));

  std::vector<std::string_view> candidates;
  for (const std::string_view c : {first, second, third, std::string_view(fourth), fifth}) {
    // Steps that changed nothing repeat their neighbour, so a plain "shell" leaves one candidate.
    if (candidates.empty() || candidates.back() != c) candidates.push_back(c);
  }
  // Exact matches for all candidates come before any suffix match, so a tool named "shell" beats
  // "developer__shell".
  for (const auto candidate : candidates) {
    for (const auto& tool : tools) {
      if (tool.name == candidate) return std::string(candidate);
    }
  }
  for (const auto candidate : candidates) {
    const std::string suffix = "__" + std::string(candidate);
    std::vector<std::string_view> names;
    for (const auto& tool : tools) {
      if (std::string_view(tool.name).ends_with(suffix)) names.push_back(tool.name);
    }
    std::ranges::sort(names);
    // A tool listed twice counts once. Two different tools ending in "__shell" remain ambiguous,
    // and the next candidate is tried.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.size() == 1) return std::string(names.front());
  }
  return std::nullopt;
}

std::string toolshim_canonical_tool_word(std::string_view name) {
  std::string_view word = trim_whitespace(name);
  word = trim_whitespace(before_first(word, ':'));
  word = trim_whitespace(drop_functions_prefix(word));
  word = trim_whitespace(after_last(word, '.'));
  // Strips decoration from both ends, so "**execute_code**" gives "execute_code"; characters
  // inside the word are left alone.
  auto keep = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  while (!word.empty() && !keep(word.front())) word.remove_prefix(1);
  while (!word.empty() && !keep(word.back())) word.remove_suffix(1);
  return zelvo_common::ascii_lower(word);
}

bool toolshim_names_missing_code_tool(std::string_view text, const Tools& tools) {
  for (const auto word : zelvo_common::split_whitespace(text)) {
    std::size_t from = 0;
    for (;;) {
      // Each part between colons is tested by itself, since the canonical form keeps just the text
      // before the first colon: "tool:execute_code" would otherwise be seen as "tool".
      const auto colon = word.find(':', from);
      const std::string_view part = word.substr(from, colon == std::string_view::npos ? word.npos : colon - from);
      // A session tool such as "dev__execute" resolves "execute", and then nothing is missing.
      if (is_code_tool_word(toolshim_canonical_tool_word(part)) && !toolshim_resolve_tool_name(part, tools)) {
        return true;
      }
      if (colon == std::string_view::npos) break;
      from = colon + 1;
    }
  }
  return false;
}

bool toolshim_value_names_missing_code_tool(const Json& value, const Tools& tools) {
  // Iterative: the value comes from model text and may nest deeply.
  std::vector<const Json*> stack{&value};
  while (!stack.empty()) {
    const Json* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      const auto name = v->find("name");
      if (name != v->end() && name->is_string() &&
          toolshim_names_missing_code_tool(name->get_ref<const std::string&>(), tools)) {
        return true;
      }
      // Pushed in reverse so that members are visited in their own order. The pointers stay valid
      // because the value is not changed during the walk.
      for (auto it = v->rbegin(); it != v->rend(); ++it) stack.push_back(&*it);
    } else if (v->is_array()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) stack.push_back(&*it);
    }
  }
  return false;
}

bool toolshim_text_names_missing_code_tool(std::string_view text, const Tools& tools) {
  std::string_view rest = trim_whitespace(text);
  while (!rest.empty()) {
    if (const auto value = read_json_prefix(rest)) {
      if (toolshim_value_names_missing_code_tool(value->value, tools)) return true;
      // A value that was read is at least one character long, so the rest shrinks on each pass.
      rest = trim_whitespace(rest.substr(value->end));
      continue;
    }
    const auto brace = rest.find('{');
    if (toolshim_names_missing_code_tool(brace == std::string_view::npos ? rest : rest.substr(0, brace), tools)) {
      return true;
    }
    if (brace == std::string_view::npos) return false;
    // After prose, the brace stays in front so the next pass can read the object. A brace that
    // opens nothing readable is dropped alone, so its contents are still searched.
    rest = rest.substr(brace == 0 ? 1 : brace);
  }
  return false;
}

std::expected<Json, std::string> toolshim_parse_lenient_json(std::string_view text) {
  auto parse = [](std::string_view t) -> std::expected<Json, std::string> {
    try {
      return Json::parse(t);
    } catch (const Json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  // Valid JSON returns here untouched; the repair runs only after a strict parse has failed.
  if (auto value = parse(text)) return value;
  std::string copy;
  copy.reserve(text.size() + 16);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      copy += c;
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      copy += c;
      in_string = false;
    } else if (c == '\\') {
      // Guards the read of the next character when the text ends in a backslash.
      if (i + 1 == text.size()) {
        copy += "\\\\";
      } else {
        const char next = text[++i];
        if (std::string_view("\"/\\bfnrtu").find(next) == std::string_view::npos) copy += '\\';
        copy += '\\';
        copy += next;
      }
    } else {
      copy += c;
    }
  }
  return parse(copy);
}

std::optional<std::string> toolshim_unquote_literal(std::string_view text) {
  // A lone quote would pass as both opening and closing quote, and the length taken below would
  // wrap.
  if (text.size() < 2) return std::nullopt;
  const char quote = text.front();
  if ((quote != '"' && quote != '\'') || text.back() != quote) return std::nullopt;
  const std::string_view inner = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\') {
      // Here the closing quote was itself escaped, so the literal never ended.
      if (i + 1 == inner.size()) return std::nullopt;
      ++i;
    }
    out += inner[i];
  }
  return out;
}

std::optional<mcp::CallToolRequestParams> toolshim_code_call_to_shell(std::string_view name, const Json& arguments,
                                                                      const Tools& tools) {
  // The cheap tests come first, and the parser is created only for code that passes them. With a
  // tool "developer__shell", the code Developer.shell({command: 'ls'}) becomes a call of that tool
  // with {"command":"ls"}.
  if (!is_code_tool_word(toolshim_canonical_tool_word(name))) return std::nullopt;
  const auto shell = toolshim_resolve_tool_name("shell", tools);
  if (!shell || !arguments.is_object()) return std::nullopt;
  const auto code_member = arguments.find("code");
  if (code_member == arguments.end() || !code_member->is_string()) return std::nullopt;
  const std::string& code = code_member->get_ref<const std::string&>();
  if (!worth_parsing(code)) return std::nullopt;

  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), tree_sitter_typescript())) return std::nullopt;
  ts_parser_set_timeout_micros(parser.get(), kParseTimeLimit.count());
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser.get(), nullptr, code.data(), static_cast<std::uint32_t>(code.size())));
  // No tree comes back when the time limit stops the parse.
  if (!tree) return std::nullopt;
  const TSNode root = ts_tree_root_node(tree.get());
  if (ts_node_has_error(root)) return std::nullopt;

  std::optional<TSNode> found;
  std::vector<TSNode> stack{root};
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    if (is_developer_shell_call(node, code)) {
      // A second shell call anywhere, even inside the first one's arguments, gives up the
      // conversion, as one call could not stand for both.
      if (found) return std::nullopt;
      found = node;
    }
    // An explicit stack instead of recursion; pushing children last to first visits them in source
    // order.
    for (std::uint32_t i = ts_node_child_count(node); i > 0; --i) stack.push_back(ts_node_child(node, i - 1));
  }
  if (!found) return std::nullopt;
  auto command = shell_command_of(*found, code);
  if (!command) return std::nullopt;
  Json args = Json::object();
  args["command"] = std::move(*command);
  return make_call(std::move(*shell), std::move(args));
}

std::optional<std::string_view> toolshim_node_text(std::uint32_t start_byte, std::uint32_t end_byte,
                                                   std::string_view source) {
  if (start_byte > end_byte || end_byte > source.size()) return std::nullopt;
  // A UTF-8 continuation byte has the form 10xxxxxx, so a cut before one would split a character:
  // in "é" (C3 A9) offset 1 is refused. The end of the source counts as a boundary and is tested
  // first, so no byte past it is read.
  auto boundary = [&](std::uint32_t at) {
    return at == source.size() || (static_cast<unsigned char>(source[at]) & 0xC0) != 0x80;
  };
  if (!boundary(start_byte) || !boundary(end_byte)) return std::nullopt;
  return source.substr(start_byte, end_byte - start_byte);
}

}  // namespace zelvo_provider_types
