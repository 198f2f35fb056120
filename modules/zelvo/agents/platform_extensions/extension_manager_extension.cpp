/*
 * Offers the model tools to search for, enable and disable extensions, and declares two for
 * resources. list_tools picks the tools to show by the type of the session, and call_tool routes a
 * call by name to the matching method. Enabling or disabling is not carried out here:
 * manage_extensions checks the request and attaches an ExtensionMutation to its result. The search
 * sets the extensions in the config beside those stored as enabled in the session. Problems with a
 * call come back as tool results marked as errors, so the model can read them.
 */
#include "zelvo/agents/platform_extensions/extension_manager_extension.hpp"

#include <utility>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/record_table.hpp"
#include "zelvo-mcp/tool_schema.hpp"
#include "zelvo/agents/extension_lookup.hpp"
#include "zelvo/agents/extension_manager/extension_mutation.hpp"
#include "zelvo/agents/platform_extensions/platform_extension_registry.hpp"
#include "zelvo/agents/tool_execution.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/extensions_section.hpp"
#include "zelvo/session/enabled_extensions.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::agents {

namespace {

using Json = nlohmann::ordered_json;
using Action = ExtensionMutation::Action;

// The same constants name the tools in the listing and in call_tool, which keeps the two in step.
constexpr std::string_view kListResourcesTool = "list_resources";
constexpr std::string_view kReadResourceTool = "read_resource";

// The tool names are written out in this text and do not follow the constants, so a renamed tool
// has to be changed here too.
constexpr std::string_view kInstructions =
    "Extension Management\n\nUse these tools to discover, enable, and disable extensions, as well as review "
    "resources.\n\nAvailable tools:\n- search_available_extensions: Find extensions available to enable/disable\n- "
    "manage_extensions: Enable or disable extensions\n- list_resources: List resources from extensions\n- "
    "read_resource: Read specific resources from extensions\n\nWhen you lack the tools needed to complete a task, use "
    "search_available_extensions first\nto discover what extensions can help.\n\nUse manage_extensions to enable or "
    "disable specific extensions by name.\nUse list_resources and read_resource to work with extension data and "
    "resources.\n";

// The descriptions are sent as they stand, including the line breaks and the indentation inside
// the literals.
constexpr std::string_view kSearchDescription =
    "Searches for additional extensions available to help complete tasks.\n"
    "        Use this tool when you're unable to find a specific feature or functionality you need to complete your "
    "task, or when standard approaches aren't working.\n"
    "        These extensions might provide the exact tools needed to solve your problem.\n"
    "        If you find a relevant one, consider using your tools to enable it.";
constexpr std::string_view kManageDescription =
    "Tool to manage extensions and tools in zelvo context.\n"
    "            Enable or disable extensions to help complete tasks.\n"
    "            Enable or disable an extension by providing the extension name.\n"
    "            ";
constexpr std::string_view kListResourcesDescription =
    "List resources from an extension(s).\n\n"
    "Resources allow extensions to share data that provide context to LLMs, such as\n"
    "files, database schemas, or application-specific information. This tool lists resources\n"
    "in the provided extension, and returns a list for the user to browse. If no extension\n"
    "is provided, the tool will search all extensions for the resource.\n";
constexpr std::string_view kReadResourceDescription =
    "Read a resource from a specific extension.\n\n"
    "Resources allow extensions to share data that provide context to LLMs, such as\n"
    "files, database schemas, or application-specific information. You must pass the\n"
    "owning extension as `extension_name`; if you don't know which extension owns a\n"
    "URI, call `list_resources` first \u2014 its output labels each resource with its\n"
    "extension.\n";

// The arguments of manage_extensions.
struct ManageExtensionsParams {
  // Both fields are declared as required in describe, so this default is just the value held until
  // reading sets it.
  Action action = Action::Enable;
  std::string extension_name;
};

// "enable" or "disable", as a string or as a map whose one key is the word.
zelvo_common::ReadResult<Action> read_manage_action(const zelvo_common::JsonNode& node) {
  std::string_view word;
  if (node.is_string()) {
    word = node.as_string();
  } else if (node.is_object() && node.as_object().size() == 1) {
    // Only the key counts and its value is ignored, so {"enable": null} reads as "enable".
    word = node.as_object()[0].key;
  } else if (node.is_object()) {
    return std::unexpected(zelvo_common::invalid_value(node, "map with a single key"));
  } else {
    return std::unexpected(zelvo_common::invalid_type(node, "string or map"));
  }
  // The position in kActionNames is cast straight to Action, so the names must stand in the order
  // of the enumerators, with values counted from 0. The comparison is exact, so "Enable" is
  // refused.
  for (std::size_t i = 0; i < ExtensionMutation::kActionNames.size(); ++i)
    if (word == ExtensionMutation::kActionNames[i]) return static_cast<Action>(i);
  return std::unexpected(zelvo_common::unknown_variant(word, ExtensionMutation::kActionNames));
}

constexpr auto describe(zelvo_common::Described<ManageExtensionsParams>) {
  using namespace zelvo_common::table;
  // The action goes through read_manage_action because it accepts two JSON forms. The name is read
  // as a plain string field.
  return record<ManageExtensionsParams>(
      "struct ManageExtensionsParams",
      required("action", &ManageExtensionsParams::action).read_with(read_manage_action).never_written(),
      required("extension_name", &ManageExtensionsParams::extension_name));
}

mcp::CallToolResult text_result(std::string_view text, bool is_error) {
  return zelvo_mcp::text_tool_result(std::string(text), is_error);
}

// Gives the failures of an operation a common prefix and the error flag. Missing or malformed
// arguments and unknown tools use text_result directly and so lack the prefix.
mcp::CallToolResult operation_failed(std::string_view message) {
  return text_result("Extension operation failed: " + std::string(message), true);
}

mcp::Tool make_tool(std::string_view name, std::string_view title, std::string_view description, bool read_only,
                    Json schema) {
  mcp::Tool tool;
  tool.name = std::string(name);
  tool.description = std::string(description);
  tool.input_schema = std::move(schema);
  // Only the title and the read-only hint differ between tools; the last three flags are false for
  // all of them. The values are positional and must keep the order of the fields in
  // ToolAnnotations.
  tool.annotations = mcp::ToolAnnotations{std::string(title), read_only, false, false, false};
  return tool;
}


// The schemas here only tell the model what to send. The arguments of manage_extensions are
// checked separately by read_manage_action and describe, so a change to a field has to be made in
// both places.
std::vector<mcp::Tool> extension_manager_tools(bool with_manage) {
  std::vector<mcp::Tool> tools;
  // This tool takes no arguments, which the empty properties and the empty list of required names
  // express.
  tools.push_back(make_tool(kSearchAvailableExtensionsTool, "Discover extensions", kSearchDescription, true,
                            Json{{"type", "object"}, {"required", Json::array()}, {"properties", Json::object()}}));
  if (with_manage) {
    auto schema = zelvo_mcp::record_schema(
        "ManageExtensionsParams",
        Json{{"action", {{"$ref", "#/$defs/ManageExtensionAction"}}}, {"extension_name", {{"type", "string"}}}},
        Json::array({"action", "extension_name"}));
    // The "$ref" above points to this entry by name, so both spellings must match. The two enum
    // words must also stay among those that read_manage_action accepts.
    schema["$defs"] = Json{{"ManageExtensionAction", {{"type", "string"}, {"enum", Json::array({"enable", "disable"})}}}};
    tools.push_back(make_tool(kManageExtensionsTool, "Enable or disable an extension", kManageDescription, false,
                              std::move(schema)));
  }
  // The name may be left out or be null here, while read_resource below requires both of its
  // arguments.
  tools.push_back(make_tool(kListResourcesTool, "List resources", kListResourcesDescription, true,
                            zelvo_mcp::record_schema("ListResourcesParams",
                                             Json{{"extension_name", {{"type", Json::array({"string", "null"})}}}},
                                             Json::array())));
  tools.push_back(make_tool(
      kReadResourceTool, "Read a resource", kReadResourceDescription, true,
      zelvo_mcp::record_schema("ReadResourceParams", Json{{"uri", {{"type", "string"}}}, {"extension_name", {{"type", "string"}}}},
                       Json::array({"uri", "extension_name"}))));
  return tools;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    // The separator goes before each line but the first, so the result has no line feed at its end
    // and the caller adds one. An empty list gives an empty string.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string offered_description(const config::ExtensionConfig& config) {
  // A built-in extension without a description falls back to its display name, and without that to
  // a fixed phrase, so its line in the search result does not end after the dash. Other kinds
  // return their description even when it is empty.
  if (const auto* builtin = std::get_if<config::ExtensionConfig::Builtin>(&config.variant());
      builtin && builtin->description.empty())
    return builtin->display_name.value_or("Built-in extension");
  return config.description();
}

// A platform extension whose registry entry keeps it out of the lists shown to the model.
bool is_unlisted(const config::ExtensionConfig& config) {
  // The kind is tested before the registry is asked, because the lookup goes by name alone. An
  // extension of another kind that shares its name with an unlisted entry therefore stays visible.
  if (!std::holds_alternative<config::ExtensionConfig::Platform>(config.variant()) &&
      !std::holds_alternative<config::ExtensionConfig::Builtin>(config.variant()))
    return false;
  const auto* entry = find_platform_extension(config.name());
  // An extension without a registry entry counts as listed.
  return entry && entry->unlisted;
}

}  // namespace


ExtensionManagerExtension::ExtensionManagerExtension(Options options) : options_(std::move(options)) {}

std::optional<zelvo_mcp::InitializeResult> ExtensionManagerExtension::get_info() const {
  return zelvo_mcp::in_process_server_info("Extension Manager", "Extension Manager", "1.0.0", std::string(kInstructions));
}

boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::ListToolsResult>> ExtensionManagerExtension::list_tools(
    std::string session_id, std::optional<std::string>, zelvo_common::CancellationToken) {
  // The manage tool is shown only once the session is known not to be a subagent's. Without a
  // store, or when the session cannot be loaded, it stays hidden and the other three tools are
  // still listed.
  bool with_manage = false;
  if (options_.store) {
    auto session = co_await session::get_session(*options_.store, std::move(session_id), false);
    with_manage = session && session->session_type != session::SessionType::SubAgent;
  }
  zelvo_mcp::ListToolsResult page;
  page.tools = extension_manager_tools(with_manage);
  co_return page;
}

// A call is routed by name whether or not list_tools showed that tool to the session, so any limit
// on who may use a tool has to be checked in the method that runs it.
boost::asio::awaitable<zelvo_mcp::RequestResult<mcp::CallToolResult>> ExtensionManagerExtension::call_tool(
    const zelvo_mcp::ToolCallContext& context, std::string name, std::optional<Json> arguments,
    zelvo_common::CancellationToken) {
  if (name == kManageExtensionsTool) {
    // The arguments are moved and not used again here. The search ignores whatever arguments came
    // with its call.
    auto result = co_await manage_extensions(context, std::move(arguments));
    co_return result;
  }
  if (name == kSearchAvailableExtensionsTool) {
    auto result = co_await search_available_extensions(context);
    co_return result;
  }
  // Both names are matched here so that they get this explanation and not the answer for an
  // unknown tool.
  if (name == kListResourcesTool || name == kReadResourceTool)
    co_return operation_failed("reading the resources of other extensions is not available in this build");
  co_return text_result("Unknown tool: " + name, true);
}

boost::asio::awaitable<mcp::CallToolResult> ExtensionManagerExtension::manage_extensions(
    const zelvo_mcp::ToolCallContext& context, std::optional<Json> arguments) {
  // A call without an arguments object gets its own message; one with an empty object goes on and
  // fails in the reading step for its missing fields.
  if (!arguments) co_return text_result("Missing required parameter: arguments", true);
  auto document = zelvo_common::JsonNode::from_json(*arguments);
  auto params = zelvo_common::read_described<ManageExtensionsParams>(document);
  if (!params) co_return text_result("Failed to deserialize parameters: " + params.error().message, true);

  // The caller's session must be known before anything is allowed, so a missing store and a failed
  // lookup both end the call. In list_tools the same two cases merely hide the tool.
  if (!options_.store) co_return operation_failed("Failed to get caller session: no session store");
  auto session = co_await session::get_session(*options_.store, context.session_id, false);
  if (!session) co_return operation_failed("Failed to get caller session: " + session.error().display());
  // Hiding the tool in list_tools does not stop a subagent from naming it, so the refusal is
  // repeated here.
  if (session->session_type == session::SessionType::SubAgent)
    co_return operation_failed("Subagents cannot manage extensions");

  const auto& requested = params->extension_name;
  std::string text;
  if (params->action == Action::Disable) {
    // The comparison uses the key made from the name, so another spelling that gives the same key
    // is caught as well. Without this test the model could switch off the tool it needs to turn
    // extensions on again.
    if (config::name_to_key(requested) == kExtensionManagerKey)
      co_return operation_failed(
          "The Extension Manager cannot disable itself. Ask the user to disable it from Pelloran settings instead.");
    text = "The extension '" + requested + "' has been disabled successfully";
  } else {
    // The config found only proves that the name can be resolved. It is not passed on, as the
    // mutation below carries the name as it was requested.
    const auto found = lookup_extension_config(options_.config, requested, options_.builtin_names,
                                               config::PlatformExtensionRegistry::global());
    if (!found)
      co_return operation_failed("Extension '" + requested +
                                 "' not found. Please check the extension name and try again.");
    text = "The extension '" + requested + "' has been installed successfully";
  }
  // The action travels with the result for the code that receives it. Every refusal above returns
  // before this point, so a result with an error never carries a mutation.
  co_return with_extension_mutation(ExtensionMutation{params->action, requested}, text_result(text, false));
}

boost::asio::awaitable<mcp::CallToolResult> ExtensionManagerExtension::search_available_extensions(
    const zelvo_mcp::ToolCallContext& context) {
  // What the session runs: its stored enabled set, which every lease of the session is built from.
  std::vector<std::string> disable_lines;
  // A missing store or a session that cannot be loaded is not an error here. The list stays empty
  // and the answer says that nothing can be disabled.
  if (options_.store) {
    auto session = co_await session::get_session(*options_.store, context.session_id, false);
    // These lines show the key of each extension, while those for enabling show its name and
    // description.
    if (session)
      for (const auto& config : session::enabled_extensions_of(*session)) disable_lines.push_back("- " + config.key());
  }
  std::vector<std::string> available_lines;
  // Without a config the list stays empty. The enabled flag tested here is the one in the config,
  // whereas the list above comes from the session, so an extension enabled only in the session can
  // appear in both.
  if (options_.config)
    for (const auto& [key, entry] : config::get_extension_entries(*options_.config))
      if (!entry.enabled && !is_unlisted(entry.config))
        available_lines.push_back("- " + entry.config.name() + " - " + offered_description(entry.config));

  // An extension "demo" described as "Shows charts" gives the line "- demo - Shows charts" under
  // the heading.
  std::string text = available_lines.empty()
                         ? std::string("No extensions available to enable.\n")
                         : "Extensions available to enable:\n" + joined_lines(available_lines) + "\n";
  // This line feed and the two that open the second heading leave three blank lines between two
  // filled lists. The sentence for an empty second list follows after one.
  text += "\n";
  text += disable_lines.empty() ? std::string("No extensions that can be disabled.\n")
                                : "\n\nExtensions available to disable:\n" + joined_lines(disable_lines) + "\n";
  co_return text_result(text, false);
}

}  // namespace zelvo::agents
