/*
 * Fits the tool requests of a reply item to the advertised tools. The name is settled first,
 * because the schema and the meta are looked up by it; then string arguments are converted to the
 * schema's types and the tool's meta is merged in. A name without a single clear match, or a text
 * that does not read as the wanted type, goes on as it came.
 */
#include "zelvo/agents/model_call/tool_request_repair.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>

#include "zelvo-common/text.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;

namespace {

// A decimal number with optional sign, fraction and exponent, or inf, infinity or nan in any
// case; nothing around it.
std::optional<double> parse_number_text(std::string_view text) {
  std::string_view body = text;
  // from_chars takes no leading plus, so it is removed here. The second check keeps "+-5" from
  // then reading as -5.
  if (body.starts_with('+')) {
    body.remove_prefix(1);
    if (body.starts_with('+') || body.starts_with('-')) return std::nullopt;
  }
  // from_chars would accept the "nan(...)" form, which the parenthesis test rules out.
  if (body.empty() || body.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // The whole text must be used up, so "12px" and "5 " are not numbers.
  if (end != body.data() + body.size()) return std::nullopt;
  // Beyond the range of a double the text still reads, as an infinity or (almost) zero.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(body).c_str(), nullptr);
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

bool is_boolean_word(std::string_view text) {
  const auto lower = zelvo_common::to_lower(text);
  return lower == "true" || lower == "false";
}

// In a list of types the first entry that fits the text wins, and "string" entries are passed
// over. So "5" under ["string", "integer"] becomes the number 5, while "abc" stays text. A single
// "integer" is treated like "number", so "2.5" becomes 2.5.
Json coerce_by_type(const std::string& text, const Json& type) {
  if (type.is_string()) {
    const auto& name = type.get_ref<const std::string&>();
    if (name == "number" || name == "integer") return coerce_number_text(text);
    if (name == "boolean") return coerce_boolean_text(text);
    return text;
  }
  if (type.is_array()) {
    for (const auto& entry : type) {
      if (!entry.is_string()) continue;
      const auto& name = entry.get_ref<const std::string&>();
      if ((name == "integer" || name == "number") && parse_number_text(text)) return coerce_number_text(text);
      if (name == "boolean" && is_boolean_word(text)) return coerce_boolean_text(text);
    }
  }
  return text;
}

// On a shared key the tool's value replaces the request's. Request meta that is not an object is
// left as it is.
void merge_meta(pt::ToolRequest& request, const std::optional<Json>& tool_meta) {
  if (!tool_meta || !tool_meta->is_object()) return;
  if (!request.meta) {
    request.meta = *tool_meta;
  } else if (request.meta->is_object()) {
    for (const auto& [key, value] : tool_meta->items()) (*request.meta)[key] = value;
  }
}

// Returns a pointer into `tools`, valid while that list is unchanged; with duplicate names the
// first wins.
const ToolDefinition* find_tool(const std::vector<ToolDefinition>& tools, std::string_view name) {
  for (const auto& tool : tools)
    if (tool.name == name) return &tool;
  return nullptr;
}

}  // namespace

std::vector<AdvertisedToolName> advertised_tool_names(const std::vector<ToolDefinition>& tools) {
  std::vector<AdvertisedToolName> out;
  out.reserve(tools.size());
  for (const auto& tool : tools) {
    std::optional<std::string> extension;
    if (tool.meta && tool.meta->is_object()) {
      const auto found = tool.meta->find("zelvo_extension");
      if (found != tool.meta->end() && found->is_string()) extension = found->get<std::string>();
    }
    out.emplace_back(tool.name, std::move(extension));
  }
  return out;
}

// For a tool "files__read", the request "functions.files.read" loses its prefix and matches as
// "files.read". A tool "read" of extension "files" matches "files.read" and "files__read". If both
// tools are advertised, "files.read" fits two names and nothing is chosen.
std::optional<std::string> resolve_tool_name(std::string_view requested, const std::vector<AdvertisedToolName>& tools) {
  auto wanted = zelvo_common::trim_whitespace(requested);
  if (wanted.starts_with("functions.")) wanted.remove_prefix(std::string_view("functions.").size());
  std::optional<std::string> chosen;
  for (const auto& [name, extension] : tools) {
    bool selected = wanted == name;
    if (const auto split = name.find("__"); !selected && split != std::string::npos)
      selected = wanted == name.substr(0, split) + "." + name.substr(split + 2);
    if (!selected && extension) selected = wanted == *extension + "." + name || wanted == *extension + "__" + name;
    // A name equal to the request needs no replacement, so it is not a candidate.
    if (!selected || name == requested) continue;
    // The same name listed twice is not a conflict; two different names are.
    if (chosen && *chosen != name) return std::nullopt;
    chosen = name;
  }
  return chosen;
}

// "3.0" gives 3, "1e3" gives 1000 and "2.5" stays 2.5. Infinities and nan become null, as JSON has
// no such numbers.
Json coerce_number_text(std::string_view text) {
  const auto value = parse_number_text(text);
  if (!value) return std::string(text);
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isfinite(*value) && std::trunc(*value) == *value && std::fabs(*value) <= kTwo63) {
    // 2^63 is one past the largest int64, so casting it would be undefined; it becomes the maximum
    // instead. -2^63 fits and is cast below. Whole numbers beyond these bounds stay doubles.
    if (*value >= kTwo63) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(*value);
  }
  if (std::isfinite(*value)) return *value;
  return nullptr;
}

Json coerce_boolean_text(std::string_view text) {
  const auto lower = zelvo_common::to_lower(text);
  if (lower == "true") return true;
  if (lower == "false") return false;
  return std::string(text);
}

// Converts only top-level string values whose property declares a type; strings inside nested
// objects or arrays are copied as they are. Absent arguments stay absent, and a schema without a
// properties object changes nothing.
std::optional<Json> coerce_arguments_to_schema(const std::optional<Json>& arguments, const Json& input_schema) {
  if (!arguments) return std::nullopt;
  const auto properties = input_schema.is_object() ? input_schema.find("properties") : input_schema.end();
  if (!input_schema.is_object() || properties == input_schema.end() || !properties->is_object() ||
      !arguments->is_object()) {
    return arguments;
  }
  Json out = Json::object();
  for (const auto& [key, value] : arguments->items()) {
    const auto property = properties->find(key);
    if (!value.is_string() || property == properties->end()) {
      out[key] = value;
      continue;
    }
    const auto type = property->is_object() ? property->find("type") : property->end();
    out[key] = (property->is_object() && type != property->end())
                   ? coerce_by_type(value.get_ref<const std::string&>(), *type)
                   : value;
  }
  return out;
}

ReplyItem repair_tool_requests(ReplyItem item, const std::vector<ToolDefinition>& tools, const Json& advertised) {
  if (!item || !item->message) return item;
  auto& message = *item->message;
  // Built at the first name that is not advertised exactly, then reused for the rest of the
  // message.
  std::optional<std::vector<AdvertisedToolName>> names;
  for (auto& content : message.content) {
    auto* request = std::get_if<pt::ToolRequest>(&content);
    if (request == nullptr || !request->tool_call) continue;
    auto& call = *request->tool_call;
    if (find_tool(tools, call.name) == nullptr) {
      if (!names) names = advertised_tool_names(tools);
      if (auto resolved = resolve_tool_name(call.name, *names)) call.name = std::move(*resolved);
    }
    // Looked up again because the name may just have changed. A tool still unknown keeps its
    // arguments and meta untouched.
    const auto* tool = find_tool(tools, call.name);
    if (tool == nullptr) continue;
    call.arguments = coerce_arguments_to_schema(call.arguments, tool->input_schema);
    merge_meta(*request, tool->meta);
  }
  // Every assistant message gets this state, including one without tool requests.
  if (message.role == pt::Role::Assistant) set_operation_state(message.metadata, "llm", "advertised_tools", advertised);
  return item;
}

}  // namespace zelvo::agents
