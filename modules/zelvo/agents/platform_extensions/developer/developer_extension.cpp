/*
 * Offers the shell, file, tree and image tools as an extension that runs inside the process.
 * developer_tools tells the model each tool's name and input schema; call_tool picks a branch by
 * that name, reads the arguments into the tool's record and awaits the work. The schemas and the
 * describe tables are written separately, so a changed parameter must be changed in both. Bad
 * arguments and unknown names come back as error results that the model can read. Only the shell
 * state lives as long as the extension; the file and image tools get a fresh state on each call.
 */
#include "zelvo/agents/platform_extensions/developer/developer_extension.hpp"

#include <utility>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/record_table.hpp"
#include "zelvo-mcp/tool_schema.hpp"
#include "zelvo/agents/platform_extensions/developer/edit.hpp"
#include "zelvo/agents/platform_extensions/developer/image.hpp"
#include "zelvo/agents/platform_extensions/developer/shell.hpp"
#include "zelvo/agents/platform_extensions/developer/tool_path.hpp"
#include "zelvo/agents/platform_extensions/developer/tree.hpp"

namespace zelvo::developer {

namespace mcp = zelvo_provider_types::mcp;
using Json = nlohmann::ordered_json;

// --- argument records ---------------------------------------------------------------------------

constexpr auto describe(zelvo_common::Described<ShellParams>) {
  using namespace zelvo_common::table;
  // These key names must match the ones in shell_schema, where `command` is likewise the only
  // required member.
  return record<ShellParams>("struct ShellParams", required("command", &ShellParams::command),
                             optional("timeout_secs", &ShellParams::timeout_secs));
}
constexpr auto describe(zelvo_common::Described<FileWriteParams>) {
  using namespace zelvo_common::table;
  // Both members are required, as in the schema that developer_tools builds with two_strings.
  return record<FileWriteParams>("struct FileWriteParams", required("path", &FileWriteParams::path),
                                 required("content", &FileWriteParams::content));
}
constexpr auto describe(zelvo_common::Described<FileEditParams>) {
  using namespace zelvo_common::table;
  // `after` must be present even for a deletion, which is asked for with an empty string and not
  // by leaving it out.
  return record<FileEditParams>("struct FileEditParams", required("path", &FileEditParams::path),
                                required("before", &FileEditParams::before), required("after", &FileEditParams::after));
}
constexpr auto describe(zelvo_common::Described<TreeParams>) {
  using namespace zelvo_common::table;
  // `depth` may be left out. developer_tools advertises 2 as its default, so the default in
  // TreeParams and that number have to be kept equal.
  return record<TreeParams>("struct TreeParams", required("path", &TreeParams::path),
                            defaulted("depth", &TreeParams::depth));
}
constexpr auto describe(zelvo_common::Described<CropParams>) {
  using namespace zelvo_common::table;
  // A crop needs all four members, just as the "CropParams" definition in image_schema lists them
  // as required.
  return record<CropParams>("struct CropParams", required("x", &CropParams::x), required("y", &CropParams::y),
                            required("width", &CropParams::width), required("height", &CropParams::height));
}
constexpr auto describe(zelvo_common::Described<ImageReadParams>) {
  using namespace zelvo_common::table;
  // `crop` is a nested record with its own table above; leaving it out means the image is not
  // cropped.
  return record<ImageReadParams>("struct ImageReadParams", required("source", &ImageReadParams::source),
                                 optional("crop", &ImageReadParams::crop));
}

namespace {

// One entry per line of text, without line ends; developer_instructions adds those, so an empty
// entry becomes a blank line.
constexpr std::string_view kInstructionLines[] = {
    "Use the developer extension to build software and operate a terminal.",
    "",
    "Make sure to use the tools *efficiently* - reading all the content you need in as few",
    "iterations as possible and then making the requested edits or running commands. You are",
    "responsible for managing your context window, and to minimize unnecessary turns which",
    "cost the user money.",
    "",
    "For editing software, prefer the flow of using tree to understand the codebase structure",
    "and file sizes. When you need to search, prefer rg or grep (via shell).",
    "Then use cat, head or sed -n to gather the context you need, always reading before",
    "editing. Use write and edit to efficiently make changes. Test and verify as appropriate.",
};

// ordered_json keeps keys in the order they are added, so the description comes before the type in
// the written schema. Without a description the key is left out, not set to null.
Json string_property(std::optional<std::string_view> description = std::nullopt) {
  Json p = Json::object();
  if (description) p["description"] = *description;
  p["type"] = "string";
  return p;
}

// `format` names the integer width for the reader of the schema, while the minimum of 0 is what
// rules out negative numbers.
Json unsigned_property(std::string_view format, std::optional<std::string_view> description = std::nullopt) {
  Json p = Json::object();
  if (description) p["description"] = *description;
  p["type"] = "integer";
  p["format"] = format;
  p["minimum"] = 0;
  return p;
}

Json shell_schema() {
  auto timeout = unsigned_property("uint64",
                                   "Maximum time in seconds to allow the command to run before it is killed.\n"
                                   "If omitted, defaults to DEFAULT_EXTENSION_TIMEOUT.");
  // Replaces the plain "integer" set by unsigned_property, so that a model may send null as well
  // as leave the member out. The key keeps its place in the object.
  timeout["type"] = Json::array({"integer", "null"});
  timeout["default"] = nullptr;
  return zelvo_mcp::record_schema("ShellParams", {{"command", string_property()}, {"timeout_secs", timeout}},
                                  Json::array({"command"}));
}

Json image_schema() {
  // The JSON library turns a braced list into an object only when each element is a pair that
  // starts with a string. An element of another shape would make the whole value an array.
  Json crop_properties = {
      {"x", unsigned_property("uint32", "Left edge of the crop rectangle in pixels.")},
      {"y", unsigned_property("uint32", "Top edge of the crop rectangle in pixels.")},
      {"width", unsigned_property("uint32", "Width of the crop rectangle in pixels.")},
      {"height", unsigned_property("uint32", "Height of the crop rectangle in pixels.")},
  };
  Json crop_definition = {{"type", "object"},
                          {"properties", std::move(crop_properties)},
                          {"required", Json::array({"x", "y", "width", "height"})}};
  // Either a crop object or null is accepted. The "$ref" points at "#/$defs/CropParams", so it
  // resolves only because that definition is added at the root of the schema below, under the same
  // name.
  Json crop = {{"description",
                "Optional crop rectangle in pixels. Coordinates are measured from the top-left corner.\n"
                "use to zoom in and get more details."},
               {"anyOf", Json::array({Json{{"$ref", "#/$defs/CropParams"}}, Json{{"type", "null"}}})},
               {"default", nullptr}};
  auto schema = zelvo_mcp::record_schema(
      "ImageReadParams",
      {{"source", string_property("Local file path or http(s) URL of the image to load.")}, {"crop", std::move(crop)}},
      Json::array({"source"}));
  // Added after record_schema has built the root object, because a "$defs" placed inside the crop
  // property would not be found by the reference.
  schema["$defs"] = Json{{"CropParams", std::move(crop_definition)}};
  return schema;
}

// Overwrites the title in `hints`, which is why callers leave that first member as {} and fill in
// only the four flags after it.
mcp::Tool make_tool(std::string_view name, std::string_view title, std::string description, Json schema,
                    mcp::ToolAnnotations hints) {
  mcp::Tool tool;
  tool.name = std::string(name);
  tool.description = std::move(description);
  tool.input_schema = std::move(schema);
  hints.title = std::string(title);
  tool.annotations = std::move(hints);
  return tool;
}

// Adds the "Error: " prefix itself, so callers pass the bare message. The result is flagged as an
// error but is still an ordinary tool result.
mcp::CallToolResult error_result(std::string message) {
  return zelvo_mcp::text_tool_result("Error: " + std::move(message), true);
}

// The call's arguments as the tool's record, or the message that says why they are not.
template <class P>
std::expected<P, std::string> read_arguments(const std::optional<Json>& arguments) {
  // Absent arguments get their own message. Each tool here has at least one required member, so a
  // call without arguments can't be valid.
  if (!arguments) return std::unexpected(std::string("Missing arguments"));
  auto document = zelvo_common::JsonNode::from_json(*arguments);
  auto params = zelvo_common::read_described<P>(document);
  if (!params) return std::unexpected("Failed to parse arguments: " + params.error().message);
  return std::move(*params);
}

}  // namespace

// Each line ends with a newline, the last one included.
std::string developer_instructions() {
  std::string text;
  for (const auto line : kInstructionLines) {
    text += line;
    text += '\n';
  }
  return text;
}

// The order of the pushes is the order in which the tools are listed. A tool added here also needs
// a branch in call_tool, or calls to it end in "Unknown tool".
std::vector<mcp::Tool> developer_tools() {
  // Builds the schema for a record of two required strings; only the write tool has that shape.
  const auto two_strings = [](std::string_view title, std::string_view a, std::string_view b) {
    return zelvo_mcp::record_schema(title, {{a, string_property()}, {b, string_property()}}, Json::array({a, b}));
  };
  std::vector<mcp::Tool> tools;
  tools.push_back(make_tool(kWriteTool, "Write",
                            "Create a new file or overwrite an existing file. Creates parent directories if needed.",
                            two_strings("FileWriteParams", "path", "content"), {{}, false, true, false, false}));
  tools.push_back(make_tool(
      kEditTool, "Edit",
      "Edit a file by finding and replacing text. The before text must match exactly and uniquely. Use empty after "
      "text to delete.",
      zelvo_mcp::record_schema(
          "FileEditParams",
          {{"path", string_property()}, {"before", string_property()}, {"after", string_property()}},
          Json::array({"path", "before", "after"})),
      {{}, false, true, false, false}));
  // Built in a variable of its own because it is the one tool here that also gets an output
  // schema, which make_tool does not take.
  auto shell = make_tool(kShellTool, "Shell", shell_tool_description(), shell_schema(), {{}, false, true, false, true});
  shell.output_schema = shell_output_schema();
  tools.push_back(std::move(shell));
  auto depth = unsigned_property("uint32");
  // Shown to the model only; the value used when `depth` is missing comes from reading TreeParams.
  depth["default"] = 2;
  tools.push_back(make_tool(kTreeTool, "Tree",
                            "List a directory tree with line counts. Traversal respects .gitignore rules.",
                            zelvo_mcp::record_schema("TreeParams", {{"path", string_property()}, {"depth", depth}},
                                                     Json::array({"path"})),
                            {{}, true, false, true, false}));
  tools.push_back(make_tool(kReadImageTool, "Read Image",
                            "Read an image from a local file path or http(s) URL and return it as image content for "
                            "the model to inspect. Supports png, jpeg, gif, and webp.",
                            image_schema(), {{}, false, false, true, true}));
  return tools;
}

// Setting up the shell state can fail. Doing it here, before the object exists, lets the caller
// receive an error code and means an extension made this way starts with its shell state ready.
std::expected<std::shared_ptr<DeveloperExtension>, std::error_code> DeveloperExtension::create() {
  auto shell = ShellToolState::create();
  if (!shell) return std::unexpected(shell.error());
  return std::make_shared<DeveloperExtension>(std::move(*shell));
}

DeveloperExtension::DeveloperExtension(std::shared_ptr<ShellToolState> shell) : shell_(std::move(shell)) {}

std::optional<zelvo_mcp::InitializeResult> DeveloperExtension::get_info() const {
  return zelvo_mcp::in_process_server_info("developer", "Developer", "1.0.0", developer_instructions());
}

// The unnamed parameters are ignored: all tools come in a single page, whatever cursor is passed.
boost::asio::awaitable<zelvo_mcp::RequestResult<zelvo_mcp::ListToolsResult>> DeveloperExtension::list_tools(
    std::string, std::optional<std::string>, zelvo_common::CancellationToken) {
  zelvo_mcp::ListToolsResult page;
  page.tools = developer_tools();
  co_return page;
}

// `context` is a reference that is still read while the call runs, so the caller must keep it
// alive until the result is there.
boost::asio::awaitable<zelvo_mcp::RequestResult<mcp::CallToolResult>> DeveloperExtension::call_tool(
    const zelvo_mcp::ToolCallContext& context, std::string name, std::optional<Json> arguments,
    zelvo_common::CancellationToken cancel) {
  const auto working_dir = context.working_dir;
  if (name == kShellTool) {
    auto params = read_arguments<ShellParams>(arguments);
    // The shell tool has its own error form. shell_error_result is handed the "Error: " prefix
    // here, while the other branches leave the prefix to error_result.
    if (!params) co_return shell_error_result("Error: " + params.error(), std::nullopt);
    std::optional<std::string> session_id;
    // An empty id stands for no session and is passed on as nullopt, so the shell tool needn't
    // treat "" as a special case.
    if (!context.session_id.empty()) session_id = context.session_id;
    // This is the only branch that passes the cancellation token on; the work of the other tools
    // is not given it.
    auto result = co_await run_shell_tool(shell_, std::move(cancel), std::move(*params), working_dir,
                                          std::move(session_id), context.notifier);
    co_return result;
  }
  if (name == kWriteTool) {
    auto params = read_arguments<FileWriteParams>(arguments);
    if (!params) co_return error_result(std::move(params.error()));
    // The closure owns the parameters and the working directory, so it depends on no local of this
    // coroutine. run_blocking takes the file work off the coroutine's own path, which would
    // otherwise be held up by the disk.
    auto work = [p = std::move(*params), working_dir] { return write_file_tool(FileToolsState{}, p, working_dir); };
    auto result = co_await zelvo_common::run_blocking(std::move(work));
    co_return result;
  }
  if (name == kEditTool) {
    auto params = read_arguments<FileEditParams>(arguments);
    if (!params) co_return error_result(std::move(params.error()));
    // Handled like the write above. A `before` text that is missing from the file or found twice
    // is for edit_file_tool to report, as only the shape of the arguments has been checked here.
    auto work = [p = std::move(*params), working_dir] { return edit_file_tool(FileToolsState{}, p, working_dir); };
    auto result = co_await zelvo_common::run_blocking(std::move(work));
    co_return result;
  }
  if (name == kTreeTool) {
    auto params = read_arguments<TreeParams>(arguments);
    if (!params) co_return error_result(std::move(params.error()));
    // The path is resolved against the working directory first, so the closure needs only the
    // finished path and the depth.
    auto dir = resolve_tool_path(params->path, working_dir);
    auto work = [dir = std::move(dir), depth = params->depth] { return list_tree(dir, depth); };
    auto result = co_await zelvo_common::run_blocking(std::move(work));
    co_return result;
  }
  if (name == kReadImageTool) {
    auto params = read_arguments<ImageReadParams>(arguments);
    if (!params) co_return error_result(std::move(params.error()));
    // Awaited directly and not through run_blocking, because read_image_tool is itself awaitable.
    auto result = co_await read_image_tool(ImageToolState{}, std::move(*params), working_dir);
    co_return result;
  }
  // Reached only when no name above matched. The unknown name goes back as a tool result, so the
  // model sees it and can choose another tool.
  co_return error_result("Unknown tool: " + name);
}

}  // namespace zelvo::developer
