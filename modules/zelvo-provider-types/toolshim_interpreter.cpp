/*
 * Supplies what a tool-call interpreter needs around its model call: the backend choice, prompts,
 * request text, answer schema, server address and local model name, and the reading of the answer.
 * Settings come from environment variables and the configuration, and a bad backend name, a bad
 * address or a missing local model is returned as an error. A malformed model answer is not an
 * error: parse_toolshim_tool_calls then gives fewer calls or none. The functions keep no state
 * beyond two prompts built on first use.
 */
#include "zelvo-provider-types/toolshim_interpreter.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <charconv>
#include <optional>

#include "platform/environment.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_provider_types {
namespace {

using mcp::Json;

constexpr std::string_view kLogTarget = "zelvo::providers::toolshim";

// The doubled braces are literal characters here, as no formatting step runs over this text before
// it is handed out.
constexpr std::string_view kOllamaPrompt =
    "If there is detectable JSON-formatted tool requests, write them into valid JSON tool calls in the following "
    "format:\n"
    "{{\n"
    "  \"tool_calls\": [\n"
    "    {{\n"
    "      \"name\": \"tool_name\",\n"
    "      \"arguments\": {{\n"
    "        \"param1\": \"value1\",\n"
    "        \"param2\": \"value2\"\n"
    "      }}\n"
    "    }}\n"
    "  ]\n"
    "}}\n"
    "\n"
    "Otherwise, if no JSON tool requests are provided, use the no-op tool:\n"
    "{{\n"
    "  \"tool_calls\": [\n"
    "    {{\n"
    "    \"name\": \"noop\",\n"
    "      \"arguments\": {{\n"
    "      }}\n"
    "    }}]\n"
    "}}\n";

// dump throws on strings that are not valid UTF-8; the empty result keeps a log line from failing
// the reading of an answer.
std::string indented(const Json& value) {
  try {
    return value.dump(2);
  } catch (const Json::exception&) {
    return {};
  }
}

// A variable that is set, valid UTF-8 and not blank, trimmed.
std::optional<std::string> trimmed_env(std::string_view name) {
  auto value = platform::get_env(name);
  if (!value || !zelvo_common::is_valid_utf8(*value)) return std::nullopt;
  const auto trimmed = zelvo_common::trim_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

const std::string& toolshim_ollama_prompt() {
  static const std::string prompt(kOllamaPrompt);
  return prompt;
}

// Same wording as the other prompt with the leading spaces of each line doubled: a line indented
// by 4 comes out indented by 8, because the line is appended with its own indentation after the
// extra spaces. Built once, so the returned reference stays valid.
const std::string& toolshim_local_prompt() {
  static const std::string prompt = [] {
    std::string out;
    std::string_view rest = kOllamaPrompt;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      const auto spaces = line.find_first_not_of(' ');
      // A line of spaces alone, or an empty one, has no first non-space, so its whole length
      // counts as indentation.
      const std::size_t lead = spaces == std::string_view::npos ? line.size() : spaces;
      out.append(lead, ' ');
      out.append(line);
      out += '\n';
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    return out;
  }();
  return prompt;
}

std::string toolshim_interpreter_request_text(std::string_view prompt, std::string_view reply_text) {
  std::string text(prompt);
  text += "\nRequest: ";
  text += reply_text;
  text += "\n\n";
  return text;
}

// Describes the shape that parse_toolshim_tool_calls reads: an object whose tool_calls array holds
// objects with both name and arguments. The two must change together.
Json toolshim_structured_output_schema() {
  Json name = Json::object();
  name["type"] = "string";
  name["description"] = "The name of the tool to call";
  Json arguments = Json::object();
  arguments["type"] = "object";
  arguments["description"] = "The arguments to pass to the tool";
  Json item_properties = Json::object();
  item_properties["name"] = std::move(name);
  item_properties["arguments"] = std::move(arguments);
  Json items = Json::object();
  items["type"] = "object";
  items["properties"] = std::move(item_properties);
  items["required"] = Json::array({"name", "arguments"});
  Json tool_calls = Json::object();
  tool_calls["type"] = "array";
  tool_calls["items"] = std::move(items);
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  schema["properties"]["tool_calls"] = std::move(tool_calls);
  schema["required"] = Json::array({"tool_calls"});
  return schema;
}

// The calls sit in JSON that is itself a string, at message.content of the answer, so two levels
// are parsed. An empty result can mean that no tool was asked for or that the answer had another
// shape; the caller cannot tell which.
std::vector<mcp::CallToolRequestParams> parse_toolshim_tool_calls(const Json& answer) {
  zelvo_common::log_target(kLogTarget)->info("Tool interpreter response is {}", indented(answer));
  std::vector<mcp::CallToolRequestParams> calls;
  if (!answer.is_object()) return calls;
  const auto message = answer.find("message");
  if (message == answer.end() || !message->is_object()) return calls;
  const auto content = message->find("content");
  if (content == message->end()) return calls;
  const std::string text = content->is_string() ? content->get<std::string>() : std::string();
  // With exceptions turned off, bad JSON yields a discarded value. Content that was missing a
  // string type arrives here as empty text and ends the same way.
  const Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return calls;
  const auto list = parsed.find("tool_calls");
  if (list == parsed.end() || !list->is_array()) return calls;
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    const auto name = element.find("name");
    const auto arguments = element.find("arguments");
    // A missing key drops the element, while a value of the wrong type is replaced: a name "x"
    // with arguments "y" becomes a call to x with an empty object.
    if (name == element.end() || arguments == element.end()) continue;
    mcp::CallToolRequestParams call;
    call.name = name->is_string() ? name->get<std::string>() : std::string();
    call.arguments = arguments->is_object() ? *arguments : Json::object();
    calls.push_back(std::move(call));
  }
  return calls;
}

// Unlike the settings read through trimmed_env, the value is passed on untrimmed.
std::string toolshim_ollama_model_name() {
  auto value = platform::get_env("ZELVO_TOOLSHIM_OLLAMA_MODEL");
  if (!value || !zelvo_common::is_valid_utf8(*value)) return "mistral-nemo";
  return std::move(*value);
}

std::expected<std::string, ProviderError> toolshim_ollama_base_url(std::string_view host) {
  std::string base(host);
  if (!host.starts_with("http://") && !host.starts_with("https://")) base = "http://" + base;
  auto invalid = [](std::string_view why) {
    return std::unexpected(ProviderError::request_failed("Invalid base URL: " + std::string(why)));
  };
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return invalid(parsed.error().message());
  boost::urls::url url(*parsed);
  // Boost parses by RFC 3986; the rules of the web's URL standard that matter for a server
  // address are applied here: a non-empty host, a port within 16 bits, lower-case scheme and
  // name, default ports dropped and an empty path written as "/".
  if (url.encoded_host().empty()) return invalid("empty host");
  // Boost reads "h:port" as host "h", an empty port and the path "port".
  if (!url.encoded_path().empty() && !url.encoded_path().starts_with('/')) return invalid("invalid port number");
  const std::string scheme = zelvo_common::to_lower(url.scheme());
  const std::uint16_t default_port = scheme == "https" ? 443 : 80;
  std::optional<std::uint16_t> port;
  // A colon with no digits after it counts as no port.
  if (url.has_port() && !url.port().empty()) {
    const std::string_view digits = url.port();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars reports a number too large for unsigned through ec; the comparison with 65535
    // catches those that fit unsigned but not a port.
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
      return invalid("invalid port number");
    }
    if (value != default_port) port = static_cast<std::uint16_t>(value);
  }
  const bool names_default_port = host.ends_with(":80") || host.ends_with(":443");
  if (!port && !names_default_port && scheme != "https") port = 11434;

  std::string out = scheme + "://";
  if (url.has_userinfo()) {
    out += url.encoded_userinfo();
    out += '@';
  }
  // Userinfo, host, path, query and fragment are copied in encoded form, so percent escapes
  // survive the rebuilding.
  out += zelvo_common::to_lower(url.encoded_host());
  if (port) out += ":" + std::to_string(*port);
  out += url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
  if (url.has_query()) out += "?" + std::string(url.encoded_query());
  if (url.has_fragment()) out += "#" + std::string(url.encoded_fragment());
  return out;
}

std::expected<std::string, ProviderError> toolshim_ollama_base_url(const zelvo::config::Config& config) {
  auto host = config.get_param<std::string>("OLLAMA_HOST");
  return toolshim_ollama_base_url(host ? std::string_view(*host) : std::string_view("localhost"));
}

std::string toolshim_ollama_chat_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/api/chat";
}

// An unset, blank or non-UTF-8 variable means Ollama; any other unknown name is an error, so a
// typing mistake does not silently pick a backend. Case and surrounding blanks are ignored.
std::expected<ToolshimBackend, ProviderError> toolshim_backend() {
  constexpr std::string_view kVariable = "ZELVO_TOOLSHIM_BACKEND";
  const auto value = trimmed_env(kVariable);
  if (!value) return ToolshimBackend::Ollama;
  const auto lower = zelvo_common::ascii_lower(*value);
  if (lower == "ollama") return ToolshimBackend::Ollama;
  if (lower == "local" || lower == "llama.cpp" || lower == "llama_cpp") return ToolshimBackend::Local;
  return std::unexpected(ProviderError::request_failed("Invalid " + std::string(kVariable) + " value '" + lower +
                                                       "'. Expected one of: ollama, local, llama.cpp"));
}

// ZELVO_TOOLSHIM_MODEL wins over LOCAL_LLM_MODEL. Blank values count as unset in both, and a
// configuration read that gives no value is passed over, so the error appears when neither source
// names a model.
std::expected<LocalInterpreter, ProviderError> local_interpreter(const zelvo::config::Config& config) {
  // The setting is read even when the variable decides, so that both are always consulted alike.
  std::optional<std::string> configured;
  if (auto value = config.get_param<std::string>("LOCAL_LLM_MODEL")) {
    const auto trimmed = zelvo_common::trim_whitespace(*value);
    if (!trimmed.empty()) configured = std::string(trimmed);
  }
  if (auto from_env = trimmed_env("ZELVO_TOOLSHIM_MODEL")) return LocalInterpreter{std::move(*from_env)};
  if (configured) return LocalInterpreter{std::move(*configured)};
  return std::unexpected(ProviderError::request_failed(
      "Local toolshim backend requires ZELVO_TOOLSHIM_MODEL or LOCAL_LLM_MODEL to be set"));
}

std::expected<LocalInterpreter, ProviderError> local_interpreter() {
  return local_interpreter(zelvo::config::Config::global());
}

}  // namespace zelvo_provider_types
