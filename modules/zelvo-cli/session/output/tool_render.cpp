/*
 * Turns tool requests and tool results into terminal text. The printers keep no state of their
 * own: they write through the ToolOutput they are given, and the short overloads build one for
 * standard output and pass it on. A request is sent by tool name to a layout, which prints a
 * header and then walks the JSON arguments down to print_argument_value. A result is filtered by
 * audience and priority, split into lines, and cleaned line by line before the style is added.
 */
#include "zelvo-cli/session/output/tool_render.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/directories.hpp"
#include "platform/progress_bars.hpp"
#include "zelvo-cli/session/output/markdown_print.hpp"
#include "zelvo-cli/session/output/stdout_writer.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_cli::output {

namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;

namespace {

constexpr Style kDimMagenta{Color::Magenta, false, true};
constexpr Style kDimRed{Color::Red, false, true};
// Must stay twice kResultLinesAtEachEnd: print_result_text shows ten lines from each end and takes
// this number off the total to get the hidden count.
constexpr std::size_t kShownResultLines = 20;
constexpr std::size_t kResultLinesAtEachEnd = 10;
// Compared with size(), so in bytes; instructions of exactly 100 bytes are shown whole.
constexpr std::size_t kInstructionsLimit = 100;
// The length above which display_tool_path shortens a path, not a cap on the outcome: the first
// part and the last two stay whole, so a shortened path can still be longer than this.
constexpr std::size_t kShortenedPathBytes = 60;

// Empty text stays empty: no escape sequences around nothing.
std::string styled(const ToolOutput& out, std::string_view text, Style style) {
  if (text.empty()) return {};
  return out.paint(text, style);
}

std::string dim(const ToolOutput& out, std::string_view text) { return styled(out, text, kDim); }

std::string dim_italic(const ToolOutput& out, std::string_view text) {
  return styled(out, text, Style{Color::None, false, true, true});
}

std::string indent_of(std::size_t depth) {
  std::string indent;
  for (std::size_t k = 0; k < depth; ++k) indent += "    ";
  return indent;
}

// Null stands for three cases: no arguments, arguments that are no object, and an absent key. The
// pointer leads into the caller's JSON and holds only while that object lives unchanged.
const Json* member(const std::optional<Json>& object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  const auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

// A key whose value is JSON null still gives a non-null pointer, so the callers test the value's
// type themselves.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A value of another type counts as absent: a number under "path" gives null. The text is not
// copied and still belongs to the object.
const std::string* text_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// An array element as the scalar list shows it: texts without quotes.
std::string scalar_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return zelvo_common::compact_json_text(value);
}

// The object without the given keys, in its order.
Json without_keys(const Json& object, std::initializer_list<std::string_view> keys) {
  Json rest = Json::object();
  for (const auto& [key, value] : object.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) rest[key] = value;
  }
  return rest;
}

// Recurses into objects, one level deeper each time, and hands plain values to
// print_argument_value. An empty object prints its key and a colon with nothing below.
void print_object(const ToolOutput& out, const Json& object, std::size_t depth, bool debug) {
  const std::string indent = indent_of(depth);
  for (const auto& [key, value] : object.items()) {
    if (value.is_object()) {
      out.write(indent + dim(out, key) + ":\n");
      print_object(out, value, depth + 1, debug);
    } else if (value.is_array()) {
      // One nested element is enough to give the whole list a line per element: [1, {"a": 2}]
      // prints "- 1", then "- " with "a: 2" below it. An array inside the list is not walked
      // further but printed as compact JSON.
      const bool nested =
          std::any_of(value.begin(), value.end(), [](const Json& e) { return e.is_array() || e.is_object(); });
      if (nested) {
        out.write(indent + dim(out, key) + ":\n");
        for (const auto& element : value) {
          if (element.is_object()) {
            out.write(indent + "    - \n");
            // Two levels deeper, because the dash already stands one level below the key and the
            // element's entries belong under the dash.
            print_object(out, element, depth + 2, debug);
          } else {
            out.write(indent + "    - " + zelvo_common::compact_json_text(element) + "\n");
          }
        }
      } else {
        std::string joined;
        bool first = true;
        for (const auto& element : value) {
          if (!first) joined += ", ";
          first = false;
          joined += scalar_text(element);
        }
        // Wrapped as a JSON text so that the joined list is coloured and cut to the width like a
        // single text: [1, "a", true] becomes "1, a, true". An empty list prints the key with
        // nothing after it.
        print_argument_value(out, indent + dim(out, key) + ": ", Json(joined), debug);
      }
    } else {
      print_argument_value(out, indent + dim(out, key) + ": ", value, debug);
    }
  }
}

// " (uses 1, 3)" for the non-negative whole numbers of "depends_on", each plus one.
std::string graph_uses(const Json& node) {
  const Json* depends = member(node, "depends_on");
  if (!depends || !depends->is_array()) return {};
  std::string numbers;
  for (const auto& k : *depends) {
    std::optional<std::uint64_t> index;
    // The JSON library keeps signed and unsigned whole numbers apart, and a non-negative one may
    // be stored as signed, so both forms are tried. Negative numbers, fractions and other types
    // are skipped: [0, -1, "x", 2] gives " (uses 1, 3)".
    if (k.is_number_unsigned()) {
      index = k.get<std::uint64_t>();
    } else if (k.is_number_integer() && k.get<std::int64_t>() >= 0) {
      index = static_cast<std::uint64_t>(k.get<std::int64_t>());
    }
    if (!index) continue;
    if (!numbers.empty()) numbers += ", ";
    // Adding one to the largest 64-bit value would wrap round to 0, so that one sum is written out
    // as text.
    numbers += *index == std::numeric_limits<std::uint64_t>::max() ? "18446744073709551616" : std::to_string(*index + 1);
  }
  return numbers.empty() ? std::string() : " (uses " + numbers + ")";
}

// The path gets a line of its own and is then left out of the argument tree, so that it does not
// show twice. The closing blank line is written with or without arguments.
void render_file_request(const ToolOutput& out, const pt::mcp::CallToolRequestParams& call, bool debug) {
  print_tool_header(out, call.name);
  if (call.arguments) {
    if (const std::string* path = text_member(*call.arguments, "path")) {
      out.write("    " + dim(out, "path") + " " + dim(out, display_tool_path(*path, out.home, debug)) + "\n");
    }
    if (call.arguments->is_object()) {
      const Json rest = without_keys(*call.arguments, {"path"});
      if (!rest.empty()) print_object(out, rest, 1, debug);
    }
  }
  out.write("\n");
}

// Relies on has_tool_graph having returned true for these arguments: at() throws when the key is
// missing. The code itself is printed only in debug mode, as it stands, with no indent or colour.
void render_code_execution(const ToolOutput& out, const Json& arguments, bool debug) {
  const Json& graph = arguments.at("tool_graph");
  const std::size_t n = graph.size();
  out.write("\n");
  out.write("  " + dim(out, "▸") + " " + dim(out, "execute") + " " + dim(out, std::to_string(n)) + " tool call" +
            (n == 1 ? "" : "s") + "\n");
  print_tool_graph_nodes(out, graph);
  if (debug) {
    if (const std::string* code = text_member(arguments, "code"); code && !code->empty()) out.write(*code + "\n");
  }
  out.write("\n");
}

// An empty graph counts as none, so such a call falls through to the generic layout, which prints
// its arguments instead.
bool has_tool_graph(const std::optional<Json>& arguments) {
  const Json* graph = member(arguments, "tool_graph");
  return graph && graph->is_array() && !graph->empty();
}

// The lambda's return type has to be spelled out: without it the lambda would return a copy, and
// the outer reference would point to a temporary that is already gone. As written, the result
// refers into the item and is valid as long as the item is.
const std::optional<pt::mcp::Annotations>& annotations_of(const pt::mcp::Content& item) {
  return std::visit([](const auto& c) -> const std::optional<pt::mcp::Annotations>& { return c.annotations; }, item);
}

// Missing annotations or a missing audience mean that the item is shown. An audience that is
// present but empty names nobody, so the item is hidden.
bool for_user(const pt::mcp::Content& item) {
  const auto& annotations = annotations_of(item);
  if (!annotations || !annotations->audience) return true;
  const auto& audience = *annotations->audience;
  return std::find(audience.begin(), audience.end(), pt::Role::User) != audience.end();
}

// Text for anything but a terminal goes out unchanged, and no line break is added at its end.
void print_result_text(const ToolOutput& out, std::string_view text) {
  if (!out.terminal) {
    out.write(text);
    return;
  }
  // Splitting has to come before cleaning, since strip_terminal_controls removes line breaks too.
  // A text of 20 lines is shown whole; of 25 lines, indices 0 to 9 and 15 to 24 are shown, with a
  // note of 5 hidden lines between them.
  const auto lines = split_output_lines(text);
  if (out.show_full_output || lines.size() <= kShownResultLines) {
    for (const auto line : lines) print_output_line(out, line);
    return;
  }
  for (std::size_t k = 0; k < kResultLinesAtEachEnd; ++k) print_output_line(out, lines[k]);
  const std::size_t hidden = lines.size() - kShownResultLines;
  out.write("    " + dim_italic(out, "... (" + std::to_string(hidden) + " lines hidden, /toggle to show all)") + "\n");
  for (std::size_t k = lines.size() - kResultLinesAtEachEnd; k < lines.size(); ++k) print_output_line(out, lines[k]);
}

bool is_direction_mark(std::int32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

// The width, the styling and the full output switch are fixed when this runs, so noticing a change
// takes a new ToolOutput; the priority is looked up later, through the stored function. The stored
// functions capture nothing, so the result can outlive this call.
ToolOutput stdout_tool_output() {
  ToolOutput out;
  out.write = [](std::string_view text) { write_stdout(text); };
  out.paint = Painter(styles_enabled_for(STDOUT_FILENO));
  out.terminal = ::isatty(STDOUT_FILENO) == 1;
  out.columns = platform::terminal_columns(STDOUT_FILENO);
  out.show_full_output = this_thread_output_settings().show_full_output();
  if (auto home = platform::home_dir()) out.home = home->string();
  out.min_priority = []() -> std::optional<float> {
    auto value = zelvo::config::Config::global().get_param<float>("ZELVO_CLI_MIN_PRIORITY");
    // A failed lookup turns into no value, which render_tool_response then counts as 0.
    return value ? std::optional<float>(*value) : std::nullopt;
  };
  out.markdown = [](std::string_view text, Theme theme) { print_markdown(text, theme); };
  return out;
}

// --- tool requests -------------------------------------------------------------------------------

void render_tool_request(const pt::ToolRequest& request, Theme theme, bool debug) {
  render_tool_request(stdout_tool_output(), request, theme, debug);
}

void render_tool_request(const ToolOutput& out, const pt::ToolRequest& request, Theme theme, bool debug) {
  // The error case has to come first, because everything below reads the parsed call.
  if (!request.tool_call) {
    out.markdown(tool_error_text(request.tool_call.error()), theme);
    return;
  }
  const auto& call = *request.tool_call;
  const std::string& name = call.name;
  if (name == "edit" || name == "write") {
    render_file_request(out, call, debug);
  } else if (name == "load") {
    // Loading a skill or a tool set says nothing worth a line.
  } else if (name == "delegate" || name == "subagent") {
    render_delegate_request(out, request, debug);
  } else if ((name == "execute_code" || name == "execute_typescript") && has_tool_graph(call.arguments)) {
    render_code_execution(out, *call.arguments, debug);
  } else if (name == "todo__todo_write") {
    render_task_list_request(out, request, debug);
  } else {
    render_generic_tool_request(out, request, debug);
  }
}

void print_tool_header(const ToolOutput& out, std::string_view full_name) {
  std::string rule;
  // Appended in a loop because "─" takes several bytes, and the string's fill constructor can
  // repeat only a single char.
  for (int k = 0; k < 40; ++k) rule += "─";
  out.write("\n");
  out.write("  " + dim(out, rule) + "\n");
  const auto split = full_name.find("__");
  if (split == std::string_view::npos) {
    out.write("  " + dim(out, "▸") + " " + dim(out, full_name) + "\n");
    return;
  }
  std::string_view extension = full_name.substr(0, split);
  if (extension == "code_execution") extension = "Code Mode";
  out.write("  " + dim(out, "▸") + " " + dim(out, full_name.substr(split + 2)) + " " +
            styled(out, extension, kDimMagenta) + "\n");
}

void print_tool_arguments(const ToolOutput& out, const std::optional<Json>& arguments, std::size_t depth,
                          bool debug) {
  if (arguments && arguments->is_object()) print_object(out, *arguments, depth, debug);
}

// The line is put together first and written in one call. Arrays and objects, which print_object
// handles itself, would come out here as compact JSON without colour.
void print_argument_value(const ToolOutput& out, std::string_view prefix, const Json& value, bool debug) {
  std::string line(prefix);
  if (value.is_null()) {
    line += dim(out, "null");
  } else if (value.is_boolean() || value.is_number()) {
    line += styled(out, zelvo_common::compact_json_text(value), kYellow);
  } else if (value.is_string()) {
    std::string text = value.get<std::string>();
    if (!debug && !out.show_full_output && out.columns) {
      // The prefix is measured without its escape sequences, since the codes that dim it take up
      // no columns. With 80 columns and the prefix "    path: ", which is 10 wide, 70 are left. A
      // prefix as wide as the terminal or wider leaves 0, where a plain unsigned subtraction could
      // wrap to a huge number.
      const std::size_t prefix_width = zelvo_common::display_width(platform::strip_escape_sequences(prefix));
      const std::size_t room = *out.columns > prefix_width ? *out.columns - prefix_width : 0;
      if (text.size() > room) text = zelvo_common::safe_truncate(text, room);
    }
    line += styled(out, text, kGreen);
  } else {
    line += zelvo_common::compact_json_text(value);
  }
  line += "\n";
  out.write(line);
}

// Tests the call itself because it can also be reached without render_tool_request; a request that
// did not parse prints nothing here.
void render_generic_tool_request(const ToolOutput& out, const pt::ToolRequest& request, bool debug) {
  if (!request.tool_call) return;
  print_tool_header(out, request.tool_call->name);
  print_tool_arguments(out, request.tool_call->arguments, 1, debug);
  out.write("\n");
}

// Source, instructions and parameters come in this fixed order, whatever their order in the JSON;
// the other arguments follow in their own order.
void render_delegate_request(const ToolOutput& out, const pt::ToolRequest& request, bool debug) {
  if (!request.tool_call) return;
  const auto& call = *request.tool_call;
  print_tool_header(out, call.name);
  if (call.arguments && call.arguments->is_object()) {
    const Json& arguments = *call.arguments;
    if (const std::string* source = text_member(arguments, "source")) {
      out.write("    " + dim(out, "source") + " " + dim(out, *source) + "\n");
    }
    if (const std::string* instructions = text_member(arguments, "instructions")) {
      const std::string shown = !debug && instructions->size() > kInstructionsLimit
                                    ? zelvo_common::safe_truncate(*instructions, kInstructionsLimit)
                                    : *instructions;
      out.write("    " + dim(out, "instructions") + " " + dim(out, shown) + "\n");
    }
    if (const Json* parameters = member(arguments, "parameters"); parameters && parameters->is_object()) {
      out.write("    " + dim(out, "parameters") + ":\n");
      // Level 2 puts the entries one step below the "parameters" label, which is written at level
      // 1.
      print_object(out, *parameters, 2, debug);
    }
    const Json rest = without_keys(arguments, {"instructions", "parameters", "source"});
    if (!rest.empty()) print_object(out, rest, 1, debug);
  }
  out.write("\n");
}

// The content is printed in full, without a cut to the width, and arguments other than "content"
// are not shown.
void render_task_list_request(const ToolOutput& out, const pt::ToolRequest& request, bool /*debug*/) {
  if (!request.tool_call) return;
  const auto& call = *request.tool_call;
  print_tool_header(out, call.name);
  if (call.arguments) {
    if (const std::string* content = text_member(*call.arguments, "content")) {
      out.write("    " + dim(out, "content") + " " + dim(out, *content) + "\n");
    }
  }
  out.write("\n");
}

// As the second node, tool "a" with description "b" and depends_on [0] prints "2. a b (uses 1)". A
// missing tool shows as "unknown", a missing description as nothing.
void print_tool_graph_nodes(const ToolOutput& out, const Json& graph) {
  if (!graph.is_array()) return;
  std::size_t number = 0;
  for (const auto& node : graph) {
    if (!node.is_object()) continue;
    ++number;
    const std::string* tool = text_member(node, "tool");
    const std::string* description = text_member(node, "description");
    out.write("    " + dim(out, std::to_string(number)) + ". " + dim(out, tool ? *tool : "unknown") + " " +
              dim(out, description ? *description : "") + dim(out, graph_uses(node)) + "\n");
  }
}

// Works in two steps: the home directory is replaced first, and the length is tested on the
// result, so a path that fits once it starts with "~" keeps its folder names.
std::string display_tool_path(std::string_view path, const std::optional<std::string>& home, bool debug) {
  if (debug) return std::string(path);
  std::string form(path);
  if (home) {
    // Trailing slashes are dropped from this view, so that "/home/al/" and "/home/al" match the
    // same paths.
    std::string_view base = *home;
    while (base.size() > 1 && base.ends_with('/')) base.remove_suffix(1);
    // The character after the base must be a slash, so "/home/al" matches "/home/al/x" but not
    // "/home/alice/x". The length test keeps that index in range and leaves the home directory
    // itself as it is.
    if (!base.empty() && base != "/" && path.size() > base.size() + 1 && path.starts_with(base) &&
        path[base.size()] == '/') {
      form = "~/" + std::string(path.substr(base.size() + 1));
    }
  }
  if (form.size() <= kShortenedPathBytes) return form;
  // The parts are views into form, which must not change until the shortened path is built. An
  // absolute path begins with an empty part, and that brings back its leading slash.
  std::vector<std::string_view> parts;
  for (std::string_view rest = form;;) {
    const auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // With three parts or fewer there is no middle: the first part and the last two are kept anyway.
  if (parts.size() <= 3) return form;
  std::string shortened(parts.front());
  // Covers the parts between the first and the last two: "~/projects/app/src/main.cpp", were it
  // long enough, would become "~/p/a/src/main.cpp". Empty parts from doubled slashes are dropped,
  // and char_prefix_size keeps a first character of several bytes whole.
  for (std::size_t k = 1; k + 2 < parts.size(); ++k) {
    if (parts[k].empty()) continue;
    shortened += '/';
    shortened += parts[k].substr(0, zelvo_common::char_prefix_size(parts[k], 1));
  }
  shortened += '/';
  shortened += parts[parts.size() - 2];
  shortened += '/';
  shortened += parts.back();
  return shortened;
}

// --- tool results --------------------------------------------------------------------------------

void render_tool_response(const pt::ToolResponse& response, bool debug) {
  render_tool_response(stdout_tool_output(), response, debug);
}

// Audience and priority are tested in debug mode too. Items that are not text appear only in the
// debug dump and are otherwise skipped.
void render_tool_response(const ToolOutput& out, const pt::ToolResponse& response, bool debug) {
  if (!response.tool_result) {
    out.write("    " + styled(out, tool_error_text(response.tool_result.error()), kDimRed) + "\n");
    return;
  }
  for (const auto& item : response.tool_result->content) {
    if (!for_user(item)) continue;
    const auto& annotations = annotations_of(item);
    // An item without a priority counts as 0, and so does an unset minimum: such items show by
    // default, and a minimum above 0 hides them. The test of out.min_priority guards against an
    // empty std::function, which throws when called.
    const double priority = annotations && annotations->priority ? *annotations->priority : 0.0;
    const float min_priority = out.min_priority ? out.min_priority().value_or(0.0F) : 0.0F;
    // The setting is a 32-bit number: compared at that width, 0.3 reaches 0.3.
    if (min_priority > static_cast<float>(priority)) continue;
    if (debug) {
      out.write(zelvo_common::to_pretty_json(item) + "\n");
      continue;
    }
    const auto* text = std::get_if<pt::mcp::TextContent>(&item);
    if (!text || text->text.empty()) continue;
    print_result_text(out, text->text);
  }
}

// Cleaning has to happen before dim, or it would take away the style codes as well.
void print_output_line(const ToolOutput& out, std::string_view line) {
  out.write("    " + dim(out, strip_terminal_controls(line)) + "\n");
}

// No space stands before the data: code 5, message "bad" and data [1] give "5: bad([1])".
std::string tool_error_text(const pt::mcp::ErrorData& error) {
  std::string text = std::to_string(error.code) + ": " + error.message;
  if (error.data) text += "(" + zelvo_common::compact_json_text(*error.data) + ")";
  return text;
}

// --- text ----------------------------------------------------------------------------------------

std::vector<std::string_view> split_output_lines(std::string_view text) {
  // The lines are views into the given text, which must outlive them. "a\r\nb\n" gives "a" and
  // "b", "\n" gives one empty line, and an empty text gives none.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A "\r" that ends the last line with no "\n" after it is kept, since it belongs to no line
    // break.
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return lines;
}

// Escape sequences have to go first, as whole units: if control characters went first, the escape
// character would be lost and its remainder, such as "[31m", would stay as visible text. Line
// breaks count as controls here, so callers that need lines must split beforehand.
std::string strip_terminal_controls(std::string_view text) {
  const std::string plain = platform::strip_escape_sequences(text);
  std::string out;
  out.reserve(plain.size());
  for (std::size_t i = 0; i < plain.size();) {
    const auto c = zelvo_common::decode_char_at(plain, i);
    const std::int32_t cp = c.code_point;
    // A negative code point does not count as a control, so its bytes are copied unchanged.
    const bool control = cp >= 0 && ((cp <= 0x1F && cp != '\t') || (cp >= 0x7F && cp <= 0x9F));
    if (!control) out.append(plain, i, c.size);
    i += c.size;
  }
  return out;
}

std::string terminal_safe_text(std::string_view text) {
  const std::string clean = strip_terminal_controls(text);
  std::string out;
  out.reserve(clean.size());
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < clean.size();) {
    const auto c = zelvo_common::decode_char_at(clean, i);
    if (is_direction_mark(c.code_point)) {
      const auto cp = static_cast<unsigned>(c.code_point);
      out += "\\u";
      // Takes four bits at a time from the top: 0x202E gives 2, 0, 2, e. Four digits are enough,
      // as the highest mark is 0x2069.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
    } else {
      out.append(clean, i, c.size);
    }
    i += c.size;
  }
  return out;
}

}  // namespace zelvo_cli::output
